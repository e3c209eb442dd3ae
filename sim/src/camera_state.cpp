// The camera's state over time: pictures taken, events raised, the state
// kept between processes.
#include "state.h"

#include "answers.h"
#include "persist.h"

#include <ostrel_model/fields.h>
#include <ostrel_protocol/bytes.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ostrel::sim {

namespace {

constexpr size_t kContentsKept = 4;

// Bytes a picture takes at this size and libjpeg quality: about a quarter
// of a byte per pixel at the finest quality.
uint32_t PictureSize(uint32_t width, uint32_t height, uint32_t quality) {
    return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(width) * height * quality / 360, UINT32_MAX));
}

std::string Now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace

std::shared_ptr<const detail::FileContent> VirtualCamera::State::Content(const File& f) const {
    for (size_t i = 0; i < contents.size(); ++i) {
        if (contents[i]->Describes(f)) {
            auto c = contents[i];
            contents.erase(contents.begin() + static_cast<std::ptrdiff_t>(i));
            contents.push_back(c);
            return c;
        }
    }
    auto c = detail::FileContent::Of(f);
    if (contents.size() >= kContentsKept) contents.erase(contents.begin());
    contents.push_back(c);
    return c;
}

std::vector<Setting> VirtualCamera::State::Settable() const {
    return detail::Settable(config.settings, shooting.exposureMode);
}

void VirtualCamera::State::Raise(uint16_t code, uint32_t tid, std::initializer_list<uint32_t> params) {
    if (events.size() >= config.eventCapacity) {
        ++dropped;
        return;
    }
    Event e;
    uint32_t n = 0;
    for (uint32_t p : params)
        if (n < 3) protocol::StoreU32(e.bytes + 12 + 4 * n++, p);
    e.length = 12 + 4 * n;
    protocol::StoreU32(e.bytes, e.length);
    protocol::StoreU16(e.bytes + 4, 4);  // event block
    protocol::StoreU16(e.bytes + 6, code);
    protocol::StoreU32(e.bytes + 8, tid);
    events.push_back(e);
    eventArrived.notify_all();
}

std::optional<VirtualCamera::Event> VirtualCamera::State::WaitEvent(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Tick();
        if (!events.empty()) {
            const Event e = events.front();
            events.pop_front();
            return e;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Wake for the next picture the shutter takes, if that comes first.
        auto until = deadline;
        if (config.shutterPeriodMs != 0 && nextShot < until) until = nextShot;
        eventArrived.wait_until(lock, until);
    }
}

void VirtualCamera::State::Tick() {
    if (config.shutterPeriodMs == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextShot) return;
    // One picture however many periods went by unasked; the next one
    // period after the last one due.
    const auto period = std::chrono::milliseconds(config.shutterPeriodMs);
    nextShot += period * ((now - nextShot) / period + 1);
    Capture(standard::kNoTransaction, true);
}

uint16_t VirtualCamera::State::Capture(uint32_t tid, bool byShutter) {
    File f;
    const auto size = values.find(model::kSetImageSize);
    if (size != values.end() && size->second.size() == 8) {
        f.width = static_cast<uint16_t>(std::min<uint32_t>(protocol::LoadU32(size->second.data()), 0xFFFF));
        f.height = static_cast<uint16_t>(std::min<uint32_t>(protocol::LoadU32(size->second.data() + 4), 0xFFFF));
    } else {
        f.width = config.frameWidth;
        f.height = config.frameHeight;
    }
    f.jpegQuality = detail::JpegQualityOf(shooting.quality);
    f.frame = frames == 0 ? 0 : frames - 1;  // the frame live view shows now
    f.size = std::max<uint32_t>(PictureSize(f.width, f.height, f.jpegQuality), 1);
    if (f.size > FreeBytes()) {
        Raise(standard::kStoreFull, tid, {standard::kStorageId});
        return standard::kStoreFullResponse;
    }
    if (nextHandle == 0xFFFFFFFFu) return protocol::response::kGeneralError;  // no handle left to give
    f.handle = nextHandle++;
    f.type = "JPG";
    char name[32];
    std::snprintf(name, sizeof name, "OST_%04u.JPG", f.handle);
    f.name = name;
    f.captured = Now();
    // The picture's content is what a file of this size and quality holds;
    // a table size too small for that makes it a larger one.
    if (!Content(f)->isPicture()) {
        const uint64_t minimum = detail::BlockJpegBody(f.frame, f.width, f.height, f.jpegQuality).size() + 65536;
        f.size = static_cast<uint32_t>(std::min<uint64_t>(minimum, UINT32_MAX));
    }
    // The vendor file table must still fit the small pair's answer: a card
    // whose table could not be read is full.
    files.push_back(f);
    if (detail::FileTable(files).data.size() > protocol::kSmallAnswerRoom) {
        files.pop_back();
        --nextHandle;
        Raise(standard::kStoreFull, tid, {standard::kStorageId});
        return standard::kStoreFullResponse;
    }
    captured.insert(f.handle);
    Save();
    Raise(standard::kObjectAdded, tid, {f.handle});
    if (!byShutter) Raise(standard::kCaptureComplete, tid, {tid});
    return protocol::response::kOk;
}

void VirtualCamera::State::Refresh() {
    if (config.stateFolder.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook < std::chrono::milliseconds(100)) return;
    lastLook = now;
    if (detail::StampState(config.stateFolder, config.serial) == known) return;
    // Back to the camera as configured; handles already given stay given.
    files = config.files;
    shooting = config.shooting;
    optics = config.optics;
    values = factory;
    cleared.clear();
    captured.clear();
    stateProblem.clear();
    Load();
}

void VirtualCamera::State::Load() {
    if (config.stateFolder.empty()) return;
    known = detail::StampState(config.stateFolder, config.serial);
    lastLook = std::chrono::steady_clock::now();
    detail::Saved saved;
    std::string problem;
    if (!detail::LoadState(config.stateFolder, config.serial, &saved, &problem)) {
        if (!problem.empty()) stateProblem = problem + "; a fresh state is used";
        return;
    }
    nextHandle = std::max(nextHandle, saved.nextHandle);
    for (uint32_t h : saved.cleared) {
        auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.handle == h; });
        if (it == files.end()) continue;
        files.erase(it);
        cleared.push_back(h);
    }
    for (const File& c : saved.captured) {
        // A captured picture keeps its handle; a configured file of the same
        // handle gives way.
        files.erase(std::remove_if(files.begin(), files.end(), [&](const File& f) { return f.handle == c.handle; }),
                    files.end());
        files.push_back(c);
        captured.insert(c.handle);
        nextHandle = std::max(nextHandle, c.handle + 1);
    }
    // Values the settings still offer; others keep the factory value.
    for (const auto& [code, value] : saved.values) {
        const auto current = values.find(code);
        if (current == values.end() || current->second.size() != value.size()) continue;
        const Setting* s = nullptr;
        for (const Setting& x : config.settings)
            if (x.code == code) s = &x;
        bool listed = false;
        for (uint32_t i = 0; s != nullptr && i < s->count && !listed; ++i)
            listed = std::equal(value.begin(), value.end(), s->values.begin() + i * value.size());
        if (!listed && !(s != nullptr && s->count == 0)) continue;
        current->second = value;
    }
    // The data groups follow the values, the exposure mode first so that it
    // does not undo the others.
    if (auto mode = values.find(model::kSetExposureMode); mode != values.end())
        detail::ApplyValue(mode->first, mode->second, config.settings, shooting, optics);
    for (const auto& [code, value] : values) detail::ApplyValue(code, value, config.settings, shooting, optics);
}

void VirtualCamera::State::Save() {
    if (config.stateFolder.empty()) return;
    detail::Saved saved;
    saved.nextHandle = nextHandle;
    saved.cleared = cleared;
    for (const File& f : files)
        if (captured.count(f.handle) != 0) saved.captured.push_back(f);
    for (const auto& [code, value] : values)
        if (factory[code] != value) saved.values[code] = value;
    std::string problem;
    if (!detail::SaveState(config.stateFolder, config.serial, saved, &problem)) stateProblem = problem;
    known = detail::StampState(config.stateFolder, config.serial);
}

}  // namespace ostrel::sim
