// The tethering commands of `ostrel`, on the camera's standard operations:
// get (any file, resumable), capture, set (a setting, checked against what
// the camera offers before anything is sent) and watch (its events, with
// downloads of every new file).
#include "cli.h"
#include "progress.h"

#include <ostrel_documents/format.h>
#include <ostrel_model/fields.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::cli {

namespace {

using documents::Printable;
using documents::Value;

constexpr auto kCaptureTimeout = std::chrono::seconds(30);
constexpr auto kWatchWait = std::chrono::milliseconds(200);  // how soon an interrupt is seen
constexpr uint16_t kFormatAssociation = 0x3001;              // a folder: nothing to download

// Seconds since 1970, with microseconds.
double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The object a partial file belongs to, as letters and digits for its name:
// a hash of the handle, the size and the capture time, so a partial file of
// another object (or of the same handle reused with other contents) is
// never continued.
std::string Identity(const ostrel::ObjectInfo& o) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
    const auto mix = [&](const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<const uint8_t*>(p)[i];
            h *= 1099511628211ull;
        }
    };
    mix(&o.handle, sizeof o.handle);
    mix(&o.size, sizeof o.size);
    mix(o.captured.data(), o.captured.size());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// A file row of `ostrel files` for an object: its type from the name's
// extension, as the camera's file table gives it.
ostrel::FileInfo AsFile(const ostrel::ObjectInfo& o) {
    ostrel::FileInfo f;
    f.handle = o.handle;
    f.name = o.filename;
    const size_t dot = o.filename.find_last_of('.');
    if (dot != std::string::npos) f.type = o.filename.substr(dot + 1, 3);
    for (char& c : f.type)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    f.captured = o.captured;
    f.size = o.size;
    f.width = static_cast<uint16_t>(o.width > 0xFFFF ? 0xFFFF : o.width);
    f.height = static_cast<uint16_t>(o.height > 0xFFFF ? 0xFFFF : o.height);
    f.jpeg = o.format == OSL_OBJECT_FORMAT_EXIF_JPEG;
    return f;
}

// Reports a failed standard operation; a handle the camera does not have is
// exit 6 like movie's.
int OperationFailed(Session& s, const char* call, const std::error_code& ec, uint32_t handle = 0) {
    if (ec.value() == ostrel::result::Camera(0x2009)) return NoFile(handle);  // Invalid_ObjectHandle
    s.Report(call, ec);
    return kExitKitFailed;
}

struct Fetched {
    int exit = kExitOk;
    documents::FileDownload download;
};

// Downloads object `o` to `output`, whole or not at all. With `resume` a
// partial file of the same object beside it is continued; a failure keeps
// what arrived in one.
Fetched Fetch(Session& s, const ostrel::ObjectInfo& o, const std::string& output, bool resume, bool progressShown) {
    Fetched result;
    documents::FileDownload& d = result.download;
    d.handle = o.handle;
    d.name = o.filename.empty() ? std::to_string(o.handle) : o.filename;
    d.path = output;
    d.size = o.size;
    OutputFile out;
    uint64_t kept = 0;
    if (!out.CreateResumable(output, Identity(o), resume, o.size, &kept)) {
        result.exit = kExitCheck;
        return result;
    }
    d.resumedFrom = kept;
    bool outputFailed = false;
    const auto sink = [&](const ostrel::ByteView& bytes) {
        outputFailed = outputFailed || !out.Write(bytes.data, bytes.size);
        return !outputFailed;
    };
    Progress progress("file " + std::to_string(o.handle), progressShown ? s.options().verbosity : Verbosity::Quiet);
    unsigned slices = 0;
    const auto advance = [&](uint64_t done, uint64_t total) {
        s.Report("ostrel_ptp_GetPartialObject", {});  // -v and --raw for each slice
        progress.Update(done, total, ++slices);
    };
    std::error_code ec;
    const ostrel::FileDownload got = s.camera().DownloadFile(o, sink, advance, kept, ostrel::kMovieSlice, ec);
    progress.Finish();
    d.bytes = got.bytes;
    d.slices = got.slices;
    d.seconds = progress.Seconds();
    if (!ec && !outputFailed && out.Commit()) return result;
    result.exit = kExitCheck;
    if (ec == ostrel::Errc::movie_cut_short || ec == ostrel::Errc::movie_too_long) {
        ReportProblem("file " + Printable(d.name) + ": " + ec.message() + " (" + std::to_string(kept + got.bytes) +
                          " of " + std::to_string(o.size) + " bytes received)",
                      nullptr, ec.value());
    } else if (ec && ec != ostrel::Errc::sink_stopped) {
        s.Report("ostrel_ptp_GetPartialObject", ec);
        result.exit = kExitKitFailed;
    }
    ReportProblem("file " + Printable(d.name) + ": " + out.Loss());
    return result;
}

void TextDownload(TextStream& t, const Value& d) {
    const double seconds = d["seconds"].real();
    const uint64_t bytes = d["bytes"].number(), from = d["resumed_from"].number();
    t.Print("Downloaded %s (handle %u): %llu bytes%s in %u slices, %.2f s, %s/s, to %s\n",
            Printable(d["name"].text()).c_str(), static_cast<unsigned>(d["handle"].number()),
            static_cast<unsigned long long>(from + bytes),
            from != 0 ? (" (" + std::to_string(from) + " of them kept from before)").c_str() : "",
            static_cast<unsigned>(d["slices"].number()), seconds,
            documents::FormatBytes(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(bytes) / seconds) : bytes)
                .c_str(),
            Shown(d["path"].text()).c_str());
}

// The object's info, or the exit code of why not.
int ReadObject(Session& s, uint32_t handle, ostrel::ObjectInfo* info) {
    std::error_code ec;
    *info = s.camera().GetObjectInfo(handle, ec);
    if (ec) return OperationFailed(s, "ostrel_ptp_GetObjectInfo", ec, handle);
    s.Report("ostrel_ptp_GetObjectInfo", ec);
    return kExitOk;
}

// --------------------------------------------------------------- settings

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A setting named as `settings` shows it: "0x500F", "white balance", or the
// name without its unit in brackets ("exposure time" for "exposure time (s)").
bool SettingCode(const std::string& word, const ostrel::Settings& list, uint16_t* code) {
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') && word.size() <= 6) {
        unsigned long v = 0;
        for (size_t i = 2; i < word.size(); ++i) {
            const char c = word[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            v = v * 16 + static_cast<unsigned long>(digit);
        }
        *code = static_cast<uint16_t>(v);
        return true;
    }
    const std::string wanted = Lower(word);
    for (size_t i = 0; i < list.size(); ++i) {
        const model::SettingInfo* info = model::FindSetting(list[i].code());
        if (info == nullptr) continue;
        const std::string name = Lower(info->name);
        const std::string bare = name.substr(0, name.find(" ("));
        if (wanted == name || wanted == bare) {
            *code = list[i].code();
            return true;
        }
    }
    return false;
}

void TextSet(TextStream& t, const Value& d) {
    t.Print("%s (0x%04X) is now %s\n", d["name"].text().c_str(), static_cast<unsigned>(d["code"].number()),
            d["value"].text().c_str());
}

// ------------------------------------------------------------------ watch

std::atomic<bool> g_stop{false};
extern "C" void StopWatching(int) { g_stop.store(true); }

void TextEvent(TextStream& t, const Value& e) {
    const double time = e["time"].real();
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::string parameters;
    for (const Value& p : e["parameters"].items()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, " 0x%08X", static_cast<unsigned>(p.number()));
        parameters += hex;
    }
    t.Print("%s.%03d  %-20s 0x%04X%s\n", clock, static_cast<int>((time - static_cast<double>(seconds)) * 1000),
            e["event"].text().c_str(), static_cast<unsigned>(e["code"].number()), parameters.c_str());
}

// A camera's file name made safe as a name in the download folder: no
// folder parts, no control characters, not empty, not "." or "..".
std::string SafeName(const ostrel::ObjectInfo& o) {
    std::string name;
    for (const char c : o.filename) {
        const auto u = static_cast<unsigned char>(c);
        name += (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':') ? '_' : c;
    }
    if (name.size() > 200) name.resize(200);
    if (name.empty() || name == "." || name == ".." || name[0] == '.') name = "object-" + std::to_string(o.handle) + name;
    return name;
}

// Where object `o` goes in `dir`: its camera name, or NAME-HANDLE.EXT when
// a file of another size has that name already (which is never replaced).
// False when a complete copy is there already.
bool DownloadPath(const std::string& dir, const ostrel::ObjectInfo& o, std::string* path) {
    namespace fs = std::filesystem;
    const std::string name = SafeName(o);
    const size_t dot = name.find_last_of('.');
    const std::string numbered = (dot == std::string::npos ? name : name.substr(0, dot)) + "-" +
                                 std::to_string(o.handle) + (dot == std::string::npos ? "" : name.substr(dot));
    for (const std::string& candidate : {name, numbered}) {
        const fs::path p = fs::path(dir) / candidate;
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !fs::exists(st)) {
            *path = p.string();
            return true;
        }
        if (fs::is_regular_file(st) && fs::file_size(p, ec) == o.size && !ec) return false;  // complete
    }
    *path = (fs::path(dir) / numbered).string();  // the numbered name of another size: replaced as a download of it
    return true;
}

class Watcher {
public:
    Watcher(Session& s) : s_(s), dir_(s.options().download) {}

    int Run() {
        std::signal(SIGINT, StopWatching);
        std::signal(SIGTERM, StopWatching);
        std::error_code ec;
        ostrel::EventWatcher events(s_.camera(), ec);
        if (ec) return OperationFailed(s_, "ostrel_ptp_GetObjectHandles", ec);
        if (!s_.quiet())  // on stderr, also beside JSON
            std::fprintf(stderr, "ostrel: watching the camera's events%s until interrupted\n",
                         events.polling() ? " (the platform reports none: polling its files)" : "");
        if (!dir_.empty()) {
            std::error_code made;
            std::filesystem::create_directories(dir_, made);
            if (made) {
                ReportProblem("cannot create " + dir_ + ": " + made.message());
                return kExitCheck;
            }
            // What arrived while nobody watched, and what a stopped watch left incomplete.
            if (const int e = CatchUp(); e != kExitOk) return e;
        }
        while (!g_stop.load()) {
            const std::optional<ostrel::Event> event = events.Next(s_.camera(), kWatchWait, ec);
            if (ec) return OperationFailed(s_, "ostrel_ptp_WaitEvent", ec);
            if (!event) continue;
            Print(*event);
            if (event->code == ostrel::event::kObjectAdded && !dir_.empty()) {
                if (const int e = Download(event->parameter(0)); e != kExitOk) return e;
            }
            if (events.lost() != lostShown_) {
                lostShown_ = events.lost();
                ReportProblem(std::to_string(lostShown_) + " events were lost (the queue overflowed)" +
                              (dir_.empty() ? "" : ": looking for new files"));
                if (s_.options().json) {
                    s_.text().Put(Value::Object()
                                      .Set("events_lost", Value::Number(lostShown_))
                                      .Set("time", Value::Real(Now()))
                                      .Json() +
                                  "\n");
                    std::fflush(s_.text().stream());
                }
                if (!dir_.empty())
                    if (const int e = CatchUp(); e != kExitOk) return e;
            }
        }
        return kExitOk;
    }

private:
    void Print(const ostrel::Event& e) {
        const Value document = documents::EventDocument(e, Now());
        s_.Show(document, TextEvent);
        std::fflush(s_.text().stream());
    }

    int CatchUp() {
        std::error_code ec;
        const std::vector<uint32_t> handles = s_.camera().GetObjectHandles(0xFFFFFFFFu, 0, 0, ec);
        if (ec) return OperationFailed(s_, "ostrel_ptp_GetObjectHandles", ec);
        for (const uint32_t h : handles)
            if (const int e = Download(h); e != kExitOk) return e;
        return kExitOk;
    }

    int Download(uint32_t handle) {
        if (done_.count(handle) != 0) return kExitOk;
        ostrel::ObjectInfo o;
        std::error_code ec;
        o = s_.camera().GetObjectInfo(handle, ec);
        if (ec.value() == ostrel::result::Camera(0x2009)) return kExitOk;  // gone again before we asked
        if (ec) return OperationFailed(s_, "ostrel_ptp_GetObjectInfo", ec, handle);
        if (o.format == kFormatAssociation) return kExitOk;
        std::string path;
        if (!DownloadPath(dir_, o, &path)) {
            done_.insert(handle);
            return kExitOk;
        }
        const Fetched f = Fetch(s_, o, path, true, false);
        if (f.exit != kExitOk) return f.exit;
        done_.insert(handle);
        if (s_.options().json) {
            s_.text().Put(Value::Object()
                              .Set("downloaded", documents::FileDownloadDocument(f.download))
                              .Set("time", Value::Real(Now()))
                              .Json() +
                          "\n");
        } else if (!s_.quiet()) {
            TextDownload(s_.text(), documents::FileDownloadDocument(f.download));
        }
        std::fflush(s_.text().stream());
        return kExitOk;
    }

    Session& s_;
    std::string dir_;
    std::set<uint32_t> done_;
    uint64_t lostShown_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- commands

int Get(Session& s) {
    ostrel::ObjectInfo o;
    if (const int e = ReadObject(s, s.options().handle, &o); e != kExitOk) return e;
    const Fetched f = Fetch(s, o, s.options().output, s.options().resume, true);
    if (f.exit != kExitOk) return f.exit;
    s.MarkDone("file " + Printable(f.download.name) + " was saved to " + Shown(s.options().output));
    if (!s.quiet() || s.options().json) s.Show(documents::FileDownloadDocument(f.download), TextDownload);
    return kExitOk;
}

int Capture(Session& s) {
    std::error_code ec;
    const ostrel::ObjectInfo o = s.camera().Capture(kCaptureTimeout, ec);
    if (!s.Report("ostrel_ptp_InitiateCapture", ec)) return kExitKitFailed;
    s.MarkDone("a picture was taken (handle " + std::to_string(o.handle) + ")");
    // The row `files` shows for it: the camera's file table where it has the
    // handle, else the standard dataset's fields.
    ostrel::FileInfo row = AsFile(o);
    ostrel::FileTable table = s.camera().GetFiles(ec);
    if (!ec)
        if (const ostrel::FileInfo* listed = table.Find(o.handle)) row = *listed;
    Value document = documents::FileDocument(row);
    if (!s.options().output.empty()) {
        const Fetched f = Fetch(s, o, s.options().output, false, true);
        if (f.exit != kExitOk) return f.exit;
        s.MarkDone("the picture was saved to " + Shown(s.options().output));
        document.Set("downloaded", documents::FileDownloadDocument(f.download));
    }
    if (s.options().json) {
        s.Show(document, nullptr);
    } else {
        ostrel::FileTable one;
        one.files.push_back(row);
        one.reportedCount = 1;
        TextFileRows(s.text(), documents::FilesDocument(one));
        if (!s.options().output.empty() && !s.quiet()) TextDownload(s.text(), document["downloaded"]);
    }
    return kExitOk;
}

int Set(Session& s) {
    const std::string& settingWord = s.options().words[1];
    const std::string& valueWord = s.options().words[2];
    std::error_code ec;
    const ostrel::Settings list = s.camera().GetSettings(ec);
    if (!s.Report("osl_GetCamCanSetInfo5", ec)) return kExitKitFailed;
    uint16_t code = 0;
    const ostrel::Setting* item = nullptr;
    std::vector<ostrel::Setting> items;
    for (size_t i = 0; i < list.size(); ++i) items.push_back(list[i]);
    if (SettingCode(settingWord, list, &code))
        for (const ostrel::Setting& i : items)
            if (i.code() == code) item = &i;
    if (item == nullptr) {
        std::string names;
        for (const ostrel::Setting& i : items) {
            if (i.element_size() == 0) continue;  // a setting with no value type takes none
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(i.code()));
            names += std::string(names.empty() ? "" : ", ") + hex + " (" + documents::SettingName(i.code()) + ")";
        }
        ReportProblem("the camera has no setting '" + Printable(settingWord) + "' to set (nothing was sent); its "
                      "settings: " + names,
                      "usage");
        return kExitUsage;
    }
    const std::vector<std::string> shown = documents::SettingValues(*item);
    uint32_t index = 0;
    while (index < shown.size() && shown[index] != valueWord) ++index;
    if (index == shown.size()) {
        std::string allowed;
        for (const std::string& v : shown) allowed += (allowed.empty() ? "" : " ") + v;
        ReportProblem(documents::SettingName(code) + " cannot be set to '" + Printable(valueWord) + "'; " +
                          (shown.empty() ? std::string("it offers no values now") : "its values now: " + allowed) +
                          " (nothing was sent)",
                      "usage");
        return kExitUsage;
    }
    ostrel::PropertyValue value;
    value.number = item->value(index);
    s.camera().SetPropertyValue(code, value, ec);
    if (!s.Report("ostrel_ptp_SetDevicePropValue", ec)) return kExitKitFailed;
    s.MarkDone(documents::SettingName(code) + " was set to " + valueWord);
    const ostrel::PropertyValue now = s.camera().GetPropertyValue(code, ec);
    if (!s.Report("ostrel_ptp_GetDevicePropValue", ec)) return kExitKitFailed;
    s.Show(documents::SetDocument(code, documents::SettingName(code), documents::SettingNumber(*item, now.number), now.number), TextSet);
    return kExitOk;
}

int Watch(Session& s) {
    Watcher watcher(s);
    return watcher.Run();
}

}  // namespace ostrel::cli
