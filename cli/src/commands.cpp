// The camera commands of `ostrel`: each drives the kit through one open
// camera and prints what the camera answered, as text or as JSON.
#include "cli.h"
#include "devices.h"
#include "progress.h"

#include <ostrel_documents/format.h>
#include <ostrel_model/fields.h>
#include <ostrel_protocol/protocol.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>


namespace ostrel::cli {

namespace {

using documents::Value;
using documents::FormatBytes;
using documents::HexDump;
using documents::Printable;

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

// The text forms of the documents: each reads the document that --json
// prints, so both show the same data.

void TextGroup(TextStream& t, const char* title, const Value& group) {
    t.Print("%s: fields sent 0x%04X\n", title, static_cast<unsigned>(group["mask"].number()));
    for (const Value& f : group["fields"].items())
        t.Print("  %2u  %-28s %s\n", static_cast<unsigned>(f["number"].number()), f["name"].text().c_str(),
                f["present"].boolean() ? f["value"].text().c_str() : "(not sent)");
}

void TextInfo(TextStream& t, const Value& info) {
    TextGroup(t, "Data group 5 (shooting state)", info["data_group5"]);
    TextGroup(t, "Data group 4 (lens and picture)", info["data_group4"]);
    for (const Value& page : info["status"].items()) {
        t.Print("Status page %u (%s): block of %u bytes, check byte at %u, reported count %u\n",
                static_cast<unsigned>(page["page"].number()), page["name"].text().c_str(),
                static_cast<unsigned>(page["length"].number()), static_cast<unsigned>(page["check_byte_at"].number()),
                static_cast<unsigned>(page["reported_count"].number()));
        if (page["fields"].items().empty()) {
            // Not the page's known layout: its bytes, 16 a line.
            const std::string& hex = page["bytes"].text();
            for (size_t at = 0; at < hex.size(); at += 48) t.Print("      %s\n", hex.substr(at, 47).c_str());
            continue;
        }
        for (const Value& f : page["fields"].items())
            t.Print("      %-28s %s\n", f["name"].text().c_str(), f["value"].text().c_str());
    }
}

void TextSettings(TextStream& t, const Value& document) {
    const std::vector<Value>& list = document["settings"].items();
    t.Print("Settable values: %zu settings\n", list.size());
    t.Print("  %-6s  %-30s %-6s %5s  %s\n", "code", "setting", "type", "count", "values");
    for (const Value& item : list) {
        std::string values;
        for (const Value& shown : item["display"].items()) values += (values.empty() ? "" : " ") + shown.text();
        if (item["count"].number() == 0) values = "(no values now)";
        const std::string& name = item["name"].text();
        t.Print("  0x%04X  %-30s %-6s %5u  %s\n", static_cast<unsigned>(item["code"].number()),
                name.empty() ? "(unknown setting)" : name.c_str(), item["type_name"].text().c_str(),
                static_cast<unsigned>(item["count"].number()), values.c_str());
    }
}

}  // namespace

void TextFiles(TextStream& t, const Value& document) {
    t.Print("Files on the camera: %lld\n", static_cast<long long>(document["count"].signed_number()));
    TextFileRows(t, document);
}

void TextFileRows(TextStream& t, const Value& document) {
    t.Print("  %6s  %-16s %-4s %-6s %10s  %-11s %s\n", "handle", "name", "type", "format", "size", "pixels",
            "captured");
    for (const Value& f : document["files"].items()) {
        char pixels[24];
        std::snprintf(pixels, sizeof pixels, "%ux%u", static_cast<unsigned>(f["width"].number()),
                      static_cast<unsigned>(f["height"].number()));
        const Value& captured = f["captured"];
        t.Print("  %6u  %-16s %-4s %-6s %10u  %-11s %s\n", static_cast<unsigned>(f["handle"].number()),
                Printable(f["name"].text()).c_str(), Printable(f["type"].text()).c_str(),
                f["jpeg"].boolean() ? "JPEG" : "-", static_cast<unsigned>(f["size"].number()), pixels,
                captured.is_null() ? "-" : Printable(captured.text()).c_str());
    }
}

std::string Shown(const std::string& path) { return path == "-" ? "standard output" : Printable(path); }

namespace {

void TextFrame(TextStream& t, const Value& frame, uint32_t number) {
    t.Print("Saved view frame %u: %llu bytes, JPEG %ux%u, to %s\n", number,
            static_cast<unsigned long long>(frame["bytes"].number()), static_cast<unsigned>(frame["width"].number()),
            static_cast<unsigned>(frame["height"].number()), Shown(frame["path"].text()).c_str());
}

void TextMovie(TextStream& t, const Value& d) {
    const double seconds = d["seconds"].real();
    const uint64_t bytes = d["bytes"].number();
    t.Print("Downloaded %s (handle %u): %llu bytes in %u slices, %.2f s, %s/s, to %s\n",
            Printable(d["name"].text()).c_str(), static_cast<unsigned>(d["handle"].number()),
            static_cast<unsigned long long>(bytes), static_cast<unsigned>(d["slices"].number()), seconds,
            FormatBytes(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(bytes) / seconds) : bytes).c_str(),
            Shown(d["path"].text()).c_str());
}

void TextCleared(TextStream& t, const Value& d) {
    t.Print("Cleared file handle %u from the camera's image database\n",
            static_cast<unsigned>(d["cleared"].number()));
}



bool HasLowerCase(const std::string& key) {
    return std::any_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

int NoFile(uint32_t handle) {
    ReportProblem("the camera has no file with handle " + std::to_string(handle) + " (see `ostrel files`)");
    return kExitNoFile;
}

// ------------------------------------------------------------ the session

int Session::Open() {
    std::error_code ec;
    const std::string& key = options_.key;
    const std::string shownKey = Printable(key);
    if (key.empty()) return OpenOnly();
    camera_.emplace(ostrel::Camera::Open(*api_, key, ec));
    if (options_.verbosity == Verbosity::Verbose)
        std::fprintf(stderr, "ostrel: osl_CamOpen(%s): %s\n", shownKey.c_str(),
                     ostrel::ResultMessage(ec.value()).c_str());
    if (ec.value() == OSL_S_NO_CAMERA) {
        const std::string why = WhyNotOpened(*api_, key);
        if (!why.empty()) {
            ReportProblem("no camera opened for key " + key + ": " + why, "no_camera", ec.value());
        } else {
            ReportProblem("no camera found for key " + key + " (" + ostrel::ResultMessage(ec.value()) + ")" +
                              (HasLowerCase(key) ? "; keys are compared with the upper-cased PnP id, so a key "
                                                   "with lower-case letters matches nothing"
                                                 : "") +
                              "; `ostrel devices` lists what discovery sees",
                          "no_camera", ec.value());
        }
        return kExitNoCamera;
    }
    // The C++ layer tells a held key from the other causes of E_INVALIDARG.
    if (ec == ostrel::Errc::held) {
        ReportProblem("the camera with key " + key + " is open in another program", "held", ec.value());
        return kExitHeld;
    }
    if (ec) {
        ReportFailure("osl_CamOpen", ec.value());
        return kExitKitFailed;
    }
    ObserveCamera();
    return kExitOk;
}

void Session::ObserveCamera() {
    if (options_.verbosity != Verbosity::Verbose && !options_.raw) return;
    camera_->ObserveCalls(&Session::Observed, this);
    observed_ = true;
}

void Session::Observed(void* context, const char* call, OSL_RESULT result) {
    auto* session = static_cast<Session*>(context);
    if (session->options_.verbosity == Verbosity::Verbose)
        std::fprintf(stderr, "ostrel: %s: %s\n", call, ostrel::ResultMessage(result).c_str());
    if (session->options_.raw) session->DumpLastCommand(call);
}

int Session::OpenOnly() {
    if (!listingProblem_.empty()) {
        ReportProblem("without a key the only camera is opened from the camera listing, which is missing (" +
                          listingProblem_ + "): give --key KEY",
                      "load");
        return kExitLoad;
    }
    std::error_code ec;
    camera_.emplace(ostrel::Camera::OpenOnly(*api_, ec));
    if (!ec) {
        ObserveCamera();
        return kExitOk;
    }
    if (ec == ostrel::Errc::several_cameras) {
        std::string keys;
        std::error_code ignored;
        for (const ostrel::CameraInfo& c : ostrel::ListCameras(*api_, ignored))
            keys += (keys.empty() ? "" : ", ") + c.key;
        ReportProblem("several cameras are connected: give --key KEY (" + keys + ")", "usage", ec.value());
        return kExitUsage;
    }
    if (ec == ostrel::Errc::no_camera_listed) {
        ReportProblem("no camera is connected; `ostrel devices` lists what discovery sees", "no_camera", ec.value());
        return kExitNoCamera;
    }
    if (ec == ostrel::Errc::held) {
        ReportProblem("the only camera is open in another program", "held", ec.value());
        return kExitHeld;
    }
    if (ec.value() == OSL_S_NO_CAMERA) {
        ReportProblem("the only camera connected has no key that selects it alone", "no_camera", ec.value());
        return kExitNoCamera;
    }
    ReportFailure(ec == ostrel::Errc::not_loaded ? "ostrel_list_cameras" : "osl_CamOpen", ec.value());
    return kExitKitFailed;
}

bool Session::Report(const char* call, const std::error_code& ec) {
    // The camera's observer has shown the calls of the eight operations
    // (osl_...) already; others are shown here.
    const bool shown = observed_ && std::strncmp(call, "osl_", 4) == 0;
    if (!shown && options_.verbosity == Verbosity::Verbose)
        std::fprintf(stderr, "ostrel: %s: %s\n", call, ostrel::ResultMessage(ec.value()).c_str());
    if (!shown && options_.raw) DumpLastCommand(call);
    if (!ec) return true;
    ReportFailure(call, ec.value());
    return false;
}

void Session::Show(const Value& document, TextForm text) {
    if (options_.json) text_.Put(document.Json() + "\n");
    else text(text_, document);
}

void Session::DumpLastCommand(const char* call) {
    // Printed at once, so a long download holds no dumps back. Standard
    // output carries the dumps unless it carries data or JSON.
    std::FILE* out = options_.json || text_.stream() != stdout ? stderr : stdout;
    if (request_.empty()) {
        request_.resize(OSL_LARGE_REQUEST_SIZE);
        response_.resize(OSL_LARGE_RESPONSE_SIZE);
    }
    auto requestLength = static_cast<uint32_t>(request_.size());
    auto responseLength = static_cast<uint32_t>(response_.size());
    const CamHandle& h = camera_->handle();
    const int32_t r = api_->GetLastCommandData(&h, request_.data(), &requestLength, response_.data(), &responseLength);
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
    std::error_code ec;
    *table = camera_->GetFiles(ec);  // the whole table, however many files there are
    return Report("osl_GetPictFileInfo2", ec);
}

// ------------------------------------------------------------ commands

int DevicesCommand(Session& s) {
    if (!s.listingProblem().empty()) {
        ReportProblem("devices needs the camera listing, which is missing (" + s.listingProblem() + ")", "load");
        return kExitLoad;
    }
    return Devices(*s.api(), s.options().key, s.text().stream(), s.options().json);
}

int Info(Session& s) {
    std::error_code ec;
    const ostrel::DataGroup5 g5 = s.camera().GetDataGroup5(ec);
    if (!s.Report("osl_GetCamDataGrp5", ec)) return kExitKitFailed;
    const ostrel::DataGroup4 g4 = s.camera().GetDataGroup4(ec);
    if (!s.Report("osl_GetCamDataGrp4", ec)) return kExitKitFailed;
    std::vector<ostrel::StatusBlock> pages;
    for (uint32_t page = 0; page < documents::kStatusPages; ++page) {
        pages.push_back(s.camera().GetStatus(page, 0, 0, 256, ec));
        if (!s.Report("osl_GetCamStatus2", ec)) return kExitKitFailed;
    }
    s.Show(documents::InfoDocument(g5, g4, pages), TextInfo);
    return kExitOk;
}

int Settings(Session& s) {
    std::error_code ec;
    const ostrel::Settings list = s.camera().GetSettings(ec);  // released with osl_FreeArrayMemory when it goes
    if (!s.Report("osl_GetCamCanSetInfo5", ec)) return kExitKitFailed;
    s.Show(documents::SettingsDocument(list), TextSettings);
    return kExitOk;
}

int Files(Session& s) {
    ostrel::FileTable table;
    if (!s.ReadFiles(&table)) return kExitKitFailed;
    s.Show(documents::FilesDocument(table), TextFiles);
    return kExitOk;
}

int Frame(Session& s, const std::string& output, uint32_t count) {
    std::vector<documents::SavedFrame> saved;
    for (uint32_t i = 1; i <= count; ++i) {
        std::error_code ec;
        const ostrel::ByteView frame = s.camera().GetViewFrame(ec);
        if (!s.Report("osl_GetCamViewFrame", ec)) return kExitKitFailed;
        const std::string path = count == 1 ? output : NumberedName(output, i, count);
        unsigned width = 0, height = 0;
        // Checked before anything is written: a broken frame leaves no file.
        if (!JpegSize(frame.data, frame.size, &width, &height)) {
            ReportProblem("view frame " + std::to_string(i) + " (" + std::to_string(frame.size) +
                          " bytes) is not a complete JPEG image; nothing written to " + Shown(path));
            return kExitCheck;
        }
        OutputFile file;
        if (!file.Create(path)) return kExitCheck;
        if (!file.Write(frame.data, frame.size) || !file.Commit()) {
            ReportProblem("view frame " + std::to_string(i) + ": " + file.Loss());
            return kExitCheck;
        }
        s.MarkDone("view frame " + std::to_string(i) + " was saved to " + Shown(path));
        saved.push_back({path, frame.size, width, height});
        // Each line as its frame is saved; the document once all are.
        if (!s.options().json && !s.quiet())
            TextFrame(s.text(), documents::FramesDocument({saved.back()})["frames"].items()[0], i);
    }
    if (s.options().json) s.Show(documents::FramesDocument(saved), nullptr);
    return kExitOk;
}

int FrameCommand(Session& s) { return Frame(s, s.options().output, s.options().count); }

int Movie(Session& s, uint32_t handle, const std::string& output) {
    // The C++ layer's download: the size from the file table, slices, the
    // probe past the end. The output is created with the first bytes (a
    // handle the table lacks leaves nothing behind) and kept only whole.
    OutputFile out;
    bool created = false, opened = false, outputFailed = false;
    const auto create = [&] {
        created = true;
        opened = out.Create(output);
        outputFailed = !opened;
    };
    const auto sink = [&](const ostrel::ByteView& bytes) {
        if (!created) create();
        outputFailed = outputFailed || !out.Write(bytes.data, bytes.size);
        return !outputFailed;
    };
    Progress progress("movie " + std::to_string(handle), s.options().verbosity);
    unsigned slices = 0;
    const auto advance = [&](uint64_t done, uint64_t total) { progress.Update(done, total, ++slices); };
    std::error_code ec;
    const ostrel::MovieDownload d = s.camera().DownloadMovie(handle, sink, advance, s.options().slice, ec);
    progress.Finish();
    const std::string name = d.file.name.empty() ? std::to_string(handle) : d.file.name;
    if (ec == ostrel::Errc::no_file) return NoFile(handle);
    if (!ec && !created) create();  // a movie of no bytes: an empty file
    if (!ec && !outputFailed && out.Commit()) {
        s.MarkDone("movie " + name + " was saved to " + Shown(output));
        const Value document = documents::MovieDocument({handle, name, output, d.bytes, d.slices, progress.Seconds()});
        if (!s.quiet() || s.options().json) s.Show(document, TextMovie);
        return kExitOk;
    }
    // What failed, and what it left in the output.
    int exit = kExitCheck;
    if (ec == ostrel::Errc::movie_cut_short || ec == ostrel::Errc::movie_too_long) {
        ReportProblem("movie " + name + ": " + ec.message() + " (" + std::to_string(d.bytes) + " of " +
                          std::to_string(d.file.size) + " bytes received)",
                      nullptr, ec.value());
    } else if (ec && ec != ostrel::Errc::sink_stopped) {
        // The call that failed is the last one sent: a slice on the large
        // pair, the file table on the small one.
        s.Report(s.camera().handle().lastPairLarge ? "osl_GetPartialMovieFile" : "osl_GetPictFileInfo2", ec);
        exit = kExitKitFailed;
    }
    if (opened) ReportProblem("movie " + name + ": " + out.Loss());
    return exit;
}

int MovieCommand(Session& s) { return Movie(s, s.options().handle, s.options().output); }

int Clear(Session& s) {
    const uint32_t handle = s.options().handle;
    // The same check as movie: an unknown handle is the same fault for both.
    ostrel::FileTable table;
    if (!s.ReadFiles(&table)) return kExitKitFailed;
    if (table.Find(handle) == nullptr) return NoFile(handle);
    std::error_code ec;
    s.camera().Clear(handle, ec);
    if (!s.Report("osl_ClearImageDBSignle", ec)) return kExitKitFailed;
    s.MarkDone("file " + std::to_string(handle) + " was cleared");
    if (!s.quiet() || s.options().json) s.Show(documents::ClearedDocument(handle), TextCleared);
    return kExitOk;
}

static void TextResults(TextStream& t, const Value& d) {
    for (const Value& r : d["results"].items()) t.Put(r["message"].text() + "\n");
}

// A result code as a user gives it: 0x and up to eight hexadecimal digits,
// or a decimal number from -2^31 to 2^32 - 1.
static std::optional<int32_t> ParseResultCode(const std::string& text) {
    uint64_t value = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (text.size() > 10) return std::nullopt;
        for (std::size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<uint64_t>(digit);
        }
        return static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    const bool negative = !text.empty() && text[0] == '-';
    const std::size_t first = negative ? 1 : 0;
    if (text.size() == first || text.size() - first > 10) return std::nullopt;
    for (std::size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (negative ? value > 0x80000000u : value > 0xFFFFFFFFu) return std::nullopt;
    const uint32_t bits = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
    return static_cast<int32_t>(bits);
}

int ResultCommand(Session& s) {
    const std::vector<std::string>& words = s.options().words;
    std::vector<int32_t> codes;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "--json") continue;
        const std::optional<int32_t> code = ParseResultCode(words[i]);
        if (!code) {
            ReportProblem("result: '" + words[i] + "' is not a result code (0x80004002, 2147500034 or -2147467262)",
                          "usage");
            return kExitUsage;
        }
        codes.push_back(*code);
    }
    if (codes.empty()) codes = ostrel::NamedResults();
    s.Show(documents::ResultsDocument(codes), TextResults);
    return kExitOk;
}

// The caller-owned record as open left it.
static void PrintHandle(TextStream& t, const CamHandle& h) {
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

int Demo(Session& s) {
    const std::string& directory = s.options().directory;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        ReportProblem("cannot create " + directory + ": " + error.message());
        return kExitCheck;
    }
    TextStream& t = s.text();
    t.Print("Demo session into %s\n\n== devices\n", Printable(directory).c_str());
    std::fflush(t.stream());
    if (int e = Devices(*s.api(), s.options().key, t.stream(), false); e != kExitOk) return e;
    t.Print("\n== open\n");
    if (int e = s.Open(); e != kExitOk) return e;
    t.Print("Opened the camera of key %s\n", Printable(s.options().key).c_str());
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
