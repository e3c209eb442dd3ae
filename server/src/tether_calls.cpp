/*
 * Builds the commands that a camera's thread runs for tethering: each factory captures its
 * arguments in a lambda that later gets the camera. Failures come back as an Outcome naming the
 * library call, while data that does not fit a body goes into a shared record kept alive by the
 * lambda. Captures and event calls share one EventSource, so an event read during a capture is
 * handed on in that capture's result rather than by a later event call.
 */
#include "tether_calls.h"

#include <ostrel_documents/documents.h>
#include <ostrel_documents/format.h>
#include <ostrel_model/fields.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace ostrel::server {

namespace {

constexpr auto kCaptureTimeout = std::chrono::seconds(30);
constexpr uint16_t kInvalidObjectHandle = 0x2009;  // the camera has no object with that handle
constexpr int kEventsPerCall = 64;                 // the rest waits for the next call

// Keeps the library's numeric code beside the fault class derived from it; call is the function
// name shown in the message.
Outcome Failed(const char* call, const std::error_code& ec) {
    return Failure(FaultOf(ec.value()), ec.value(), std::string(call) + " failed: " + ostrel::ResultMessage(ec.value()));
}

Outcome NoFile(uint32_t handle) {
    return Failure(Fault::kNoFile, static_cast<int32_t>(ostrel::Errc::no_file),
                   "the camera has no file with handle " + std::to_string(handle));
}

// Lets a missing object be told from other camera errors, so that it is reported as a missing file
// and not as a failed call.
bool IsNoObject(const std::error_code& ec) { return ec == ostrel::MakeErrorCode(OSL_E_CAMERA(kInvalidObjectHandle)); }

// The row `files` shows for a new object: the camera's file table where it
// has the handle, else the standard dataset's fields.
ostrel::FileInfo FileRow(ostrel::Camera& camera, const ostrel::ObjectInfo& o) {
    ostrel::FileInfo f;
    f.handle = o.handle;
    f.name = o.filename;
    const size_t dot = o.filename.find_last_of('.');
    // At most three characters are kept, so "a.jpeg" gives "JPE" after the upper-casing below.
    if (dot != std::string::npos) f.type = o.filename.substr(dot + 1, 3);
    for (char& c : f.type)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    f.captured = o.captured;
    f.size = o.size;
    // Clamped because a plain narrowing would wrap: 70000 would become 4464.
    f.width = static_cast<uint16_t>(o.width > 0xFFFF ? 0xFFFF : o.width);
    f.height = static_cast<uint16_t>(o.height > 0xFFFF ? 0xFFFF : o.height);
    f.jpeg = o.format == OSL_OBJECT_FORMAT_EXIF_JPEG;
    std::error_code ec;
    // An error here is not passed on: the row built from the object's own fields is returned
    // instead.
    const ostrel::FileTable table = camera.GetFiles(ec);
    if (!ec)
        for (const ostrel::FileInfo& row : table.files)
            if (row.handle == o.handle) return row;
    return f;
}

// The watcher of this camera's thread, made at its first use.
ostrel::EventWatcher* Watcher(ostrel::Camera& camera, EventSource& source, std::error_code& ec) {
    ec.clear();
    if (!source.watcher) {
        // Built aside and stored only on success, so after a failure the source stays empty and
        // the next call tries again.
        ostrel::EventWatcher w(camera, ec);
        if (ec) return nullptr;
        source.watcher.emplace(std::move(w));
    }
    return &*source.watcher;
}

// Every event waiting now, into `out`.
bool Drain(ostrel::Camera& camera, ostrel::EventWatcher& watcher, std::vector<SeenEvent>* out, std::error_code& ec) {
    // The bound keeps a camera that sends events without pause from holding its thread here.
    // Events read before an error remain in out.
    for (int i = 0; i < kEventsPerCall; ++i) {
        const std::optional<ostrel::Event> e = watcher.Next(camera, std::chrono::milliseconds(0), ec);
        if (ec) return false;
        if (!e) break;
        // The time is when the event was read here, so events that waited in the queue get a later
        // time than when they happened.
        out->push_back({*e, WallClock()});
    }
    return true;
}

}  // namespace

double WallClock() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

CameraWorker::Command ThumbnailCall(uint32_t handle) {
    return [handle](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::ByteView thumb = camera.GetThumbnail(handle, ec);
        if (IsNoObject(ec)) return NoFile(handle);
        if (ec) return Failed("ostrel_ptp_GetThumb", ec);
        Outcome o;
        // Copies the bytes, since the view does not own them and the outcome outlives this call.
        o.body.assign(reinterpret_cast<const char*>(thumb.data), thumb.size);
        return o;
    };
}

CameraWorker::Command CaptureCall(std::shared_ptr<EventSource> source, std::shared_ptr<CaptureResult> result) {
    // Two ways lead to the new file: polling leaves the wait to Capture, while with events the
    // command starts the capture and waits for an ObjectAdded itself. Both end with an ObjectInfo,
    // from which the result is filled. After a failure, result->events may still hold events
    // already taken from the watcher.
    return [source = std::move(source), result = std::move(result)](ostrel::Camera& camera) {
        std::error_code ec;
        ostrel::EventWatcher* watcher = Watcher(camera, *source, ec);
        if (ec) return Failed("ostrel_ptp_WaitEvent", ec);
        // What came before the capture goes to the event streams first.
        if (!Drain(camera, *watcher, &result->events, ec)) return Failed("ostrel_ptp_WaitEvent", ec);
        ostrel::ObjectInfo object;
        if (watcher->polling()) {
            // No events: the C++ layer's capture polls the handles, and the
            // watcher's next poll reports the new file.
            result->issued = WallClock();
            object = camera.Capture(kCaptureTimeout, ec);
            if (ec) return Failed("ostrel_ptp_InitiateCapture", ec);
        } else {
            // Events: the capture's own, read through the watcher so that
            // the event streams see every one of them.
            std::vector<uint32_t> before = camera.GetObjectHandles(0xFFFFFFFFu, 0, 0, ec);
            if (ec) return Failed("ostrel_ptp_GetObjectHandles", ec);
            // binary_search below needs the handles sorted.
            std::sort(before.begin(), before.end());
            result->issued = WallClock();
            camera.InitiateCapture(0, 0, ec);
            if (ec) return Failed("ostrel_ptp_InitiateCapture", ec);
            const auto deadline = Clock::now() + kCaptureTimeout;
            // The new file is known at its ObjectAdded; a CaptureComplete
            // that came with it goes out too, one that comes later reaches
            // the streams by their next call (a camera need not send one).
            std::optional<uint32_t> added;
            while (!added && Clock::now() < deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                const std::optional<ostrel::Event> e =
                    watcher->Next(camera, std::min(left, std::chrono::milliseconds(200)), ec);
                if (ec) return Failed("ostrel_ptp_WaitEvent", ec);
                if (!e) continue;
                // Recorded before it is examined, so events unrelated to this capture reach the
                // streams too.
                result->events.push_back({*e, WallClock()});
                if (e->code == ostrel::event::kObjectAdded && !added && e->parameterCount > 0 &&
                    !std::binary_search(before.begin(), before.end(), e->parameter(0)))
                    added = e->parameter(0);
            }
            // Picks up what arrived along with the ObjectAdded, without waiting for more.
            if (added && !Drain(camera, *watcher, &result->events, ec)) return Failed("ostrel_ptp_WaitEvent", ec);
            if (!added)
                return Failure(Fault::kCamera, static_cast<int32_t>(ostrel::Errc::capture_timed_out),
                               "the camera reported no new file within 30 s of the capture");
            object = camera.GetObjectInfo(*added, ec);
            if (ec) return Failed("ostrel_ptp_GetObjectInfo", ec);
        }
        result->handle = object.handle;
        result->file = documents::FileDocument(FileRow(camera, object));
        // Read after FileRow, so the span from issued to done includes the file table lookup.
        result->done = WallClock();
        return Outcome{};
    };
}

CameraWorker::Command SetCall(uint16_t code, std::string value, std::shared_ptr<SetResult> result) {
    // A refusal is not a failure: it returns an empty Outcome with the flags set in result, so the
    // caller must look at refused before using the body.
    return [code, value = std::move(value), result = std::move(result)](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::Settings list = camera.GetSettings(ec);
        if (ec) return Failed("osl_GetCamCanSetInfo5", ec);
        std::optional<ostrel::Setting> item;
        // Entries with an element size of 0 are passed over; if a code appears twice, the later
        // entry is used.
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].code() == code && list[i].element_size() != 0) item.emplace(list[i]);
        if (!item) {
            result->refused = result->unknown = true;
            return Outcome{};
        }
        result->allowed = documents::SettingValues(*item);
        // The text must match exactly. Its position is then the index of the raw value: with
        // "1/125", "1/250" allowed, "1/250" is at 1 and item->value(1) is sent. This relies on
        // SettingValues keeping the order and count of the item's values.
        const auto at = std::find(result->allowed.begin(), result->allowed.end(), value);
        if (at == result->allowed.end()) {
            result->refused = true;
            return Outcome{};
        }
        ostrel::PropertyValue v;
        v.number = item->value(static_cast<uint32_t>(at - result->allowed.begin()));
        camera.SetPropertyValue(code, v, ec);
        if (ec) return Failed("ostrel_ptp_SetDevicePropValue", ec);
        // Read back so that the body tells what the camera now holds, even if that differs from
        // the value sent.
        const ostrel::PropertyValue now = camera.GetPropertyValue(code, ec);
        if (ec) return Failed("ostrel_ptp_GetDevicePropValue", ec);
        Outcome o;
        o.body = documents::SetDocument(code, documents::SettingName(code), documents::SettingNumber(*item, now.number), now.number).Json();
        return o;
    };
}

CameraWorker::Command ValuesCall() {
    return [](ostrel::Camera& camera) {
        std::error_code ec;
        const ostrel::Settings list = camera.GetSettings(ec);
        if (ec) return Failed("osl_GetCamCanSetInfo5", ec);
        documents::Value values = documents::Value::Array();
        for (size_t i = 0; i < list.size(); ++i) {
            const ostrel::Setting item = list[i];
            if (item.element_size() == 0) continue;
            const ostrel::PropertyValue now = camera.GetPropertyValue(item.code(), ec);
            // An unplugged camera ends the whole call, since the remaining reads could not succeed
            // either. Other errors cost only the one setting, which is listed with nulls.
            if (FaultOf(ec.value()) == Fault::kUnplugged) return Failed("ostrel_ptp_GetDevicePropValue", ec);
            if (ec) {
                values.Add(documents::Value::Object()
                               .Set("code", documents::Value::Number(item.code()))
                               .Set("name", documents::Value::Text(documents::SettingName(item.code())))
                               .Set("value", documents::Value::Null())
                               .Set("number", documents::Value::Null()));
                continue;
            }
            values.Add(documents::SetDocument(item.code(), documents::SettingName(item.code()), documents::SettingNumber(item, now.number),
                                              now.number));
        }
        Outcome o;
        o.body = documents::Value::Object().Set("settings", std::move(values)).Json();
        return o;
    };
}

CameraWorker::Command EventsCall(std::shared_ptr<EventSource> source, std::shared_ptr<std::vector<SeenEvent>> out) {
    return [source = std::move(source), out = std::move(out)](ostrel::Camera& camera) {
        std::error_code ec;
        ostrel::EventWatcher* watcher = Watcher(camera, *source, ec);
        // The || skips the drain when there is no watcher. Events beyond the per-call bound stay
        // queued, so a caller that gets a full batch may find more at its next call.
        if (ec || !Drain(camera, *watcher, out.get(), ec)) return Failed("ostrel_ptp_WaitEvent", ec);
        return Outcome{};
    };
}

}  // namespace ostrel::server
