// The camera commands of `ostrel`: each drives the kit through one open
// camera and prints what the camera answered, as text or as JSON.
#include "cli.h"
#include "devices.h"

#include "format.h"
#include <ostrel_model/fields.h>
#include <ostrel_protocol/protocol.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define OSTREL_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define OSTREL_ISATTY(f) isatty(fileno(f))
#endif

namespace ostrel::cli {

namespace {

constexpr size_t kRawLimit = 512;  // response bytes shown by --raw

// The picture size from a JPEG's start-of-frame marker; false when the
// bytes are no complete JPEG (no start or end marker, no frame header).
bool JpegSize(const uint8_t* p, size_t n, unsigned* width, unsigned* height) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return false;
    size_t i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF) return false;
        const uint8_t marker = p[i + 1];
        const size_t length = static_cast<size_t>(p[i + 2]) << 8 | p[i + 3];
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (i + 9 > n) return false;
            *height = static_cast<unsigned>(p[i + 5]) << 8 | p[i + 6];
            *width = static_cast<unsigned>(p[i + 7]) << 8 | p[i + 8];
            return true;
        }
        if (marker == 0xDA || length < 2) return false;  // scan data before any frame header
        i += 2 + length;
    }
    return false;
}

// "frame.jpg", 3 -> "frame-0003.jpg"
std::string Numbered(const std::string& path, uint32_t n) {
    char number[16];
    std::snprintf(number, sizeof number, "-%04u", n);
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

// One data group as text lines or as a JSON object.
template <class Group, size_t N>
void ShowGroup(Session& s, Json* json, const char* key, const char* title, const Group& g,
               const model::FieldInfo (&fields)[N]) {
    static_assert(N == Group::kFieldCount);
    if (json != nullptr) {
        json->Key(key).Begin('{').Key("mask").Number(g.mask()).Key("fields").Begin('[');
        for (int i = 0; i < static_cast<int>(N); ++i) {
            const ostrel::ByteView f = g.field(i);
            json->Begin('{').Key("number").Number(static_cast<uint64_t>(i)).Key("name").String(fields[i].name);
            json->Key("present").Bool(g.has(i));
            if (g.has(i)) {
                json->Key("value").String(FormatField(fields[i].format, fields[i].names, f.data, f.size));
                json->Key("bytes").String(HexBytes(f.data, f.size));
            }
            json->End('{');
        }
        json->End('[').End('{');
        return;
    }
    s.text().Print("%s: fields sent 0x%04X\n", title, g.mask());
    for (int i = 0; i < static_cast<int>(N); ++i) {
        const ostrel::ByteView f = g.field(i);
        s.text().Print("  %2d  %-28s %s\n", i, fields[i].name,
                       g.has(i) ? FormatField(fields[i].format, fields[i].names, f.data, f.size).c_str()
                                : "(not sent)");
    }
}

// Progress of a download: a bar redrawn in place on a terminal; with -v one
// line per slice elsewhere; nothing with -q.
class Progress {
public:
    Progress(uint64_t total, const std::string& label, Verbosity verbosity)
        : total_(total), label_(label), tty_(OSTREL_ISATTY(stderr) != 0), verbosity_(verbosity),
          start_(Clock::now()) {
        // Progress goes to stderr: let what the session printed so far come first.
        std::fflush(stdout);
    }

    void Update(uint64_t done, unsigned slices) {
        if (verbosity_ == Verbosity::Quiet) return;
        const double seconds = Seconds();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        if (!tty_) {
            if (verbosity_ == Verbosity::Verbose)
                std::fprintf(stderr, "%s: slice %u, %llu of %llu bytes\n", label_.c_str(), slices,
                             static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_));
            return;
        }
        constexpr int kWidth = 30;
        const double part = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
        const int filled = static_cast<int>(part * kWidth);
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
        bar[kWidth] = 0;
        const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
        const auto leftSeconds = static_cast<unsigned>(left + 0.5);
        std::fprintf(stderr, "\r%s [%s] %3d%%  %s / %s  %s/s  %u:%02u left ", label_.c_str(), bar,
                     static_cast<int>(part * 100), FormatBytes(done).c_str(), FormatBytes(total_).c_str(),
                     FormatBytes(static_cast<uint64_t>(rate)).c_str(), leftSeconds / 60, leftSeconds % 60);
        std::fflush(stderr);
        drawn_ = true;
    }
    void Finish() {
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    uint64_t total_;
    std::string label_;
    bool tty_;
    Verbosity verbosity_;
    bool drawn_ = false;
    Clock::time_point start_;
};

void PrintJson(Session& s, const Json& json) { s.text().Put(json.str() + "\n"); }

const ostrel::FileInfo* FindFile(const ostrel::FileTable& table, uint32_t handle) {
    for (const ostrel::FileInfo& f : table.files)
        if (f.handle == handle) return &f;
    return nullptr;
}

int NoFile(uint32_t handle) {
    ReportProblem("the camera has no file with handle " + std::to_string(handle) + " (see `ostrel files`)");
    return kExitNoFile;
}

}  // namespace

// ------------------------------------------------------------ the session

int Session::Open() {
    std::error_code ec;
    camera_.emplace(ostrel::Camera::Open(api_, options_.key, ec));
    if (options_.verbosity == Verbosity::Verbose)
        std::fprintf(stderr, "ostrel: osl_CamOpen(%s): %s\n", options_.key.c_str(),
                     ostrel::ResultMessage(ec.value()).c_str());
    if (ec.value() == OSL_S_NO_CAMERA) {
        const std::string why = WhyNotOpened(options_.key);
        if (!why.empty()) {
            ReportProblem("no camera opened for key " + options_.key + ": " + why);
        } else {
            ReportProblem("no camera found for key " + options_.key + " (" + ostrel::ResultMessage(ec.value()) +
                          "); `ostrel devices` lists what discovery sees");
        }
        return kExitNoCamera;
    }
    if (ec) {
        ReportFailure("osl_CamOpen", ec.value());
        return kExitKitFailed;
    }
    return kExitOk;
}

bool Session::Check(const char* call, const std::error_code& ec) {
    if (options_.verbosity == Verbosity::Verbose)
        std::fprintf(stderr, "ostrel: %s: %s\n", call, ostrel::ResultMessage(ec.value()).c_str());
    if (options_.raw) DumpLastCommand(call);
    if (!ec) return true;
    ReportFailure(call, ec.value());
    return false;
}

void Session::DumpLastCommand(const char* call) {
    // Printed at once, so a long download holds no dumps back. Standard
    // output carries the dumps unless it carries data or JSON.
    std::FILE* out = options_.json || options_.output == "-" ? stderr : text_.stream();
    if (request_.empty()) {
        request_.resize(OSL_LARGE_REQUEST_SIZE);
        response_.resize(OSL_LARGE_RESPONSE_SIZE);
    }
    auto requestLength = static_cast<uint32_t>(request_.size());
    auto responseLength = static_cast<uint32_t>(response_.size());
    const CamHandle& h = camera_->handle();
    const int32_t r = api_.GetLastCommandData(&h, request_.data(), &requestLength, response_.data(), &responseLength);
    if (r != OSL_S_OK) {
        std::fprintf(out, "[raw] %s: no command data (%s)\n", call, ostrel::ResultMessage(r).c_str());
        return;
    }
    const std::string text = std::string("[raw] ") + call + ": request block, " + std::to_string(requestLength) +
                             " bytes (" + (h.lastPairLarge ? "large" : "small") + " pair)\n" +
                             HexDump(request_.data(), requestLength) + "[raw] " + call + ": response block, " +
                             std::to_string(responseLength) + " bytes\n" +
                             HexDump(response_.data(), responseLength, kRawLimit);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

bool Session::ReadFiles(ostrel::FileTable* table) {
    int32_t capacity = 32;
    for (;;) {
        std::error_code ec;
        *table = camera_->GetFiles(capacity, ec);
        if (!Check("osl_GetPictFileInfo2", ec)) return false;
        if (table->reportedCount <= capacity) return true;
        capacity = table->reportedCount;
    }
}

// ------------------------------------------------------------ commands

int Info(Session& s) {
    std::error_code ec;
    const ostrel::DataGroup5 g5 = s.camera().GetDataGroup5(ec);
    if (!s.Check("osl_GetCamDataGrp5", ec)) return kExitKitFailed;
    const ostrel::DataGroup4 g4 = s.camera().GetDataGroup4(ec);
    if (!s.Check("osl_GetCamDataGrp4", ec)) return kExitKitFailed;

    Json json;
    Json* j = s.options().json ? &json : nullptr;
    if (j != nullptr) j->Begin('{');
    ShowGroup(s, j, "data_group5", "Data group 5 (shooting state)", g5, model::kGroup5Fields);
    ShowGroup(s, j, "data_group4", "Data group 4 (lens and picture)", g4, model::kGroup4Fields);
    if (j != nullptr) j->Key("status").Begin('[');
    for (uint32_t page = 0; page < model::kStatusPageCount; ++page) {
        const ostrel::StatusBlock block = s.camera().GetStatus(page, 0, 0, 256, ec);
        if (!s.Check("osl_GetCamStatus2", ec)) return kExitKitFailed;
        const auto n = static_cast<uint32_t>(block.bytes.size());
        const uint32_t k = block.u32(model::kStatusSummed);
        const model::StatusPageInfo& info = model::kStatusPages[page];
        const bool known = n == info.length;
        if (j != nullptr) {
            j->Begin('{').Key("page").Number(page).Key("name").String(model::kStatusPageNames[page]);
            j->Key("length").Number(n).Key("check_byte_at").Number(k).Key("reported_count").Number(block.reportedCount);
            j->Key("fields").Begin('[');
            for (size_t i = 0; known && i < info.count; ++i) {
                const model::StatusField& f = info.fields[i];
                j->Begin('{').Key("name").String(f.name);
                j->Key("value").String(FormatField(f.format, f.names, block.bytes.data() + f.offset, f.size)).End('{');
            }
            j->End('[').Key("bytes").String(HexBytes(block.bytes.data(), block.bytes.size())).End('{');
            continue;
        }
        s.text().Print("Status page %u (%s): block of %u bytes, check byte at %u, reported count %u\n", page,
                       model::kStatusPageNames[page], n, k, block.reportedCount);
        if (!known) {
            s.text().Put(HexDump(block.bytes.data(), block.bytes.size()));
            continue;
        }
        for (size_t i = 0; i < info.count; ++i) {
            const model::StatusField& f = info.fields[i];
            s.text().Print("      %-28s %s\n", f.name,
                           FormatField(f.format, f.names, block.bytes.data() + f.offset, f.size).c_str());
        }
    }
    if (j != nullptr) {
        j->End('[').End('{');
        PrintJson(s, json);
    }
    return kExitOk;
}

int Settings(Session& s) {
    std::error_code ec;
    const ostrel::Settings list = s.camera().GetSettings(ec);  // released with osl_FreeArrayMemory when it goes
    if (!s.Check("osl_GetCamCanSetInfo5", ec)) return kExitKitFailed;
    Json json;
    if (s.options().json) json.Begin('{').Key("settings").Begin('[');
    else {
        s.text().Print("Settable values: %zu settings\n", list.size());
        s.text().Print("  %-6s  %-30s %-6s %5s  %s\n", "code", "setting", "type", "count", "values");
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const ostrel::Setting item = list[i];
        const model::SettingInfo* info = model::FindSetting(item.code());
        const char* typeName =
            item.type() < protocol::kSettingTypeCount ? model::kValueTypeNames[item.type()] : "?";
        const ostrel::ByteView bytes = item.bytes();
        const unsigned size = item.element_size();
        std::vector<std::string> shown;
        for (uint32_t v = 0; v < item.count() && bytes.data != nullptr && size != 0; ++v)
            shown.push_back(FormatSettingValue(item.type(), bytes.data + v * size, info ? info->names : nullptr));
        if (s.options().json) {
            json.Begin('{').Key("code").Number(item.code()).Key("name").String(info ? info->name : "");
            json.Key("type").Number(item.type()).Key("type_name").String(typeName).Key("count").Number(item.count());
            json.Key("values").Begin('[');
            for (uint32_t v = 0; v < item.count() && size != 0; ++v) json.Number(item.value(v));
            json.End('[').Key("display").Begin('[');
            for (const std::string& t : shown) json.String(t);
            json.End('[').End('{');
            continue;
        }
        std::string values;
        for (const std::string& t : shown) values += (values.empty() ? "" : " ") + t;
        if (item.count() == 0) values = "(no values now)";
        s.text().Print("  0x%04X  %-30s %-6s %5u  %s\n", item.code(), info ? info->name : "(unknown setting)",
                       typeName, item.count(), values.c_str());
    }
    if (s.options().json) {
        json.End('[').End('{');
        PrintJson(s, json);
    }
    return kExitOk;
}

int Files(Session& s) {
    ostrel::FileTable table;
    if (!s.ReadFiles(&table)) return kExitKitFailed;
    if (s.options().json) {
        Json json;
        json.Begin('{').Key("count").Signed(table.reportedCount).Key("files").Begin('[');
        for (const ostrel::FileInfo& f : table.files) {
            json.Begin('{').Key("handle").Number(f.handle).Key("name").String(f.name).Key("type").String(f.type);
            json.Key("jpeg").Bool(f.jpeg).Key("size").Number(f.size).Key("width").Number(f.width);
            json.Key("height").Number(f.height).Key("captured");
            if (f.captured.empty()) json.Null();
            else json.String(f.captured);
            json.End('{');
        }
        json.End('[').End('{');
        PrintJson(s, json);
        return kExitOk;
    }
    s.text().Print("Files on the camera: %d\n", table.reportedCount);
    s.text().Print("  %6s  %-16s %-4s %-6s %10s  %-11s %s\n", "handle", "name", "type", "format", "size", "pixels",
                   "captured");
    for (const ostrel::FileInfo& f : table.files) {
        char pixels[24];
        std::snprintf(pixels, sizeof pixels, "%ux%u", f.width, f.height);
        s.text().Print("  %6u  %-16s %-4s %-6s %10u  %-11s %s\n", f.handle, f.name.c_str(), f.type.c_str(),
                       f.jpeg ? "JPEG" : "-", f.size, pixels, f.captured.empty() ? "-" : f.captured.c_str());
    }
    return kExitOk;
}

int Frame(Session& s, const std::string& output, uint32_t count) {
    Json json;
    if (s.options().json) json.Begin('{').Key("frames").Begin('[');
    for (uint32_t i = 1; i <= count; ++i) {
        std::error_code ec;
        const ostrel::ByteView frame = s.camera().GetViewFrame(ec);
        if (!s.Check("osl_GetCamViewFrame", ec)) return kExitKitFailed;
        const std::string path = count == 1 ? output : Numbered(output, i);
        const std::string shown = path == "-" ? "standard output" : path;
        unsigned width = 0, height = 0;
        // Checked before anything is written: a broken frame leaves no file.
        if (!JpegSize(frame.data, frame.size, &width, &height)) {
            ReportProblem("view frame " + std::to_string(i) + " (" + std::to_string(frame.size) +
                          " bytes) is not a complete JPEG image; nothing written to " + shown);
            return kExitCheck;
        }
        OutputFile file;
        if (!file.Create(path) || !file.Write(frame.data, frame.size) || !file.Commit()) return kExitCheck;
        if (s.options().json) {
            json.Begin('{').Key("path").String(path).Key("bytes").Number(frame.size).Key("width").Number(width);
            json.Key("height").Number(height).End('{');
        } else if (!s.quiet()) {
            s.text().Print("Saved view frame %u: %zu bytes, JPEG %ux%u, to %s\n", i, frame.size, width, height,
                           shown.c_str());
        }
    }
    if (s.options().json) {
        json.End('[').End('{');
        PrintJson(s, json);
    }
    return kExitOk;
}

int Movie(Session& s, uint32_t handle, const std::string& output) {
    ostrel::FileTable table;
    if (!s.ReadFiles(&table)) return kExitKitFailed;
    const ostrel::FileInfo* file = FindFile(table, handle);
    if (file == nullptr) return NoFile(handle);
    const uint64_t total = file->size;
    const std::string name = file->name;
    const std::string shown = output == "-" ? "standard output" : output;

    OutputFile out;
    if (!out.Create(output)) return kExitCheck;
    Progress progress(total, name, s.options().verbosity);
    uint64_t done = 0;
    unsigned slices = 0;
    while (done < total) {
        const uint64_t want = std::min<uint64_t>(s.options().slice, total - done);
        std::error_code ec;
        const ostrel::ByteView slice = s.camera().GetMovieSlice(handle, done, want, ec);
        if (!s.Check("osl_GetPartialMovieFile", ec)) {
            progress.Finish();
            return kExitKitFailed;
        }
        if (slice.size == 0 || slice.size > want) {
            progress.Finish();
            ReportProblem("the camera sent " + std::to_string(slice.size) + " bytes at offset " +
                          std::to_string(done) + " where " + std::to_string(want) + " were asked for");
            return kExitCheck;
        }
        if (!out.Write(slice.data, slice.size)) {
            progress.Finish();
            return kExitCheck;
        }
        done += slice.size;
        ++slices;
        progress.Update(done, slices);
    }
    progress.Finish();
    // The camera may have more than the table said: ask for what follows.
    std::error_code ec;
    const ostrel::ByteView extra = s.camera().GetMovieSlice(handle, done, 1, ec);
    if (!ec && extra.size != 0) {
        ReportProblem("movie " + name + " is longer than the " + std::to_string(total) +
                      " bytes the file table gives; nothing written to " + shown);
        return kExitCheck;
    }
    if (!out.Commit()) return kExitCheck;
    const double seconds = progress.Seconds();
    if (s.options().json) {
        Json json;
        json.Begin('{').Key("handle").Number(handle).Key("name").String(name).Key("path").String(output);
        json.Key("bytes").Number(done).Key("slices").Number(slices).Key("seconds").Real(seconds).End('{');
        PrintJson(s, json);
    } else if (!s.quiet()) {
        s.text().Print("Downloaded %s (handle %u): %llu bytes in %u slices, %.2f s, %s/s, to %s\n", name.c_str(),
                       handle, static_cast<unsigned long long>(done), slices, seconds,
                       FormatBytes(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(done) / seconds) : done)
                           .c_str(),
                       shown.c_str());
    }
    return kExitOk;
}

int Clear(Session& s, uint32_t handle) {
    // The same check as movie: an unknown handle is the same fault for both.
    ostrel::FileTable table;
    if (!s.ReadFiles(&table)) return kExitKitFailed;
    if (FindFile(table, handle) == nullptr) return NoFile(handle);
    std::error_code ec;
    s.camera().Clear(handle, ec);
    if (!s.Check("osl_ClearImageDBSignle", ec)) return kExitKitFailed;
    if (s.options().json) {
        Json json;
        json.Begin('{').Key("cleared").Number(handle).End('{');
        PrintJson(s, json);
    } else if (!s.quiet()) {
        s.text().Print("Cleared file handle %u from the camera's image database\n", handle);
    }
    return kExitOk;
}

// The caller-owned record as open left it.
static void PrintHandle(Text& t, const CamHandle& h) {
    const auto present = [](const void* p) { return p != nullptr ? "held" : "none"; };
    t.Print("  handle: camera interface %s, key mutex %s\n", present(h.extras), present(h.mutex));
    t.Print("  small pair %s: request %u bytes, response %u bytes\n",
            h.smallRequest != nullptr && h.smallResponse != nullptr ? "allocated" : "missing", h.smallRequestSize,
            h.smallResponseSize);
    t.Print("  large pair %s: request %u bytes, response %u bytes\n",
            h.largeRequest != nullptr && h.largeResponse != nullptr ? "allocated" : "missing", h.largeRequestSize,
            h.largeResponseSize);
    t.Print("  last command: %s\n", h.lastCommandValid != 0 ? "sent" : "none yet");
}

int Demo(Session& s, const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        ReportProblem("cannot create " + directory + ": " + error.message());
        return kExitCheck;
    }
    Text& t = s.text();
    t.Print("Demo session into %s\n\n== devices\n", directory.c_str());
    std::fflush(t.stream());
    if (int e = Devices(s.options().key, t.stream(), false); e != kExitOk) return e;
    t.Print("\n== open\n");
    if (int e = s.Open(); e != kExitOk) return e;
    t.Print("Opened the camera of key %s\n", s.options().key.c_str());
    PrintHandle(t, s.camera().handle());
    using Step = int (*)(Session&, const std::string&);
    const struct {
        const char* name;
        Step run;
    } steps[] = {
        {"info", [](Session& s, const std::string&) { return Info(s); }},
        {"settings", [](Session& s, const std::string&) { return Settings(s); }},
        {"files", [](Session& s, const std::string&) { return Files(s); }},
        {"frame", [](Session& s, const std::string& dir) { return Frame(s, dir + "/frame.jpg", 1); }},
    };
    for (const auto& step : steps) {
        t.Print("\n== %s\n", step.name);
        if (const int e = step.run(s, directory); e != kExitOk) return e;
    }

    ostrel::FileTable table;
    if (!s.ReadFiles(&table)) return kExitKitFailed;
    for (const ostrel::FileInfo& f : table.files) {
        if (f.type != "MOV") continue;
        t.Print("\n== movie\n");
        return Movie(s, f.handle, directory + "/movie-" + std::to_string(f.handle) + ".bin");
    }
    t.Print("\n(no movie on the camera)\n");
    return kExitOk;
}

}  // namespace ostrel::cli
