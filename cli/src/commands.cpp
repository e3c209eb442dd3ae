// The camera commands of `ostrel`: each drives the kit through one open
// handle and prints what the camera answered.
#include "cli.h"
#include "devices.h"

#include <ostrel_cli/format.h>
#include <ostrel_cli/results.h>
#include <ostrel_protocol/fields.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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

constexpr uint32_t kHeader = OSL_RESPONSE_HEADER_SIZE;
constexpr size_t kRawLimit = 512;  // response bytes shown by --raw

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Writes a whole file; false (with a message) on any failure.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        ReportProblem("cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    if (std::fwrite(data, 1, size, f.get()) != size || std::fflush(f.get()) != 0) {
        ReportProblem("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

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

void PrintField(unsigned number, const protocol::FieldInfo& field, const uint8_t* bytes, size_t size, bool present) {
    std::printf("  %2u  %-28s %s\n", number, field.name,
                present ? FormatField(field.format, field.names, bytes, size).c_str() : "(not sent)");
}

// Field i has sizes[i] bytes; the size table runs on past the last field.
template <size_t N, size_t M>
void PrintGroup(const char* title, uint16_t mask, const uint8_t* record, const protocol::FieldInfo (&fields)[N],
                const std::array<int8_t, M>& sizes) {
    static_assert(M > N);
    std::printf("%s: fields sent 0x%04X\n", title, mask);
    size_t offset = 2;
    for (unsigned i = 0; i < N; ++i) {
        const auto size = static_cast<size_t>(sizes[i]);
        PrintField(i, fields[i], record + offset, size, (mask >> i) & 1u);
        offset += size;
    }
}

bool ReadFiles(Session& s, std::vector<PictFileInfo2>* files, int32_t* count) {
    int32_t capacity = 32;
    for (;;) {
        files->assign(static_cast<size_t>(capacity), PictFileInfo2{});
        uint8_t* raw = nullptr;
        uint32_t rawLength = 0;
        *count = 0;
        if (!s.Check("osl_GetPictFileInfo2", s.kit().GetPictFileInfo2(s.handle(), files->data(), capacity, count,
                                                                     &raw, &rawLength)))
            return false;
        if (*count <= capacity) {
            files->resize(static_cast<size_t>(*count < 0 ? 0 : *count));
            return true;
        }
        capacity = *count;
    }
}

std::string Text(const char* field, size_t room) { return std::string(field, strnlen(field, room)); }

// Progress of a download on a terminal: a bar redrawn in place.
class Progress {
public:
    Progress(uint64_t total, const std::string& label)
        : total_(total), label_(label), tty_(OSTREL_ISATTY(stderr) != 0), start_(Clock::now()) {
        // Progress goes to stderr: let what the session printed so far come first.
        std::fflush(stdout);
    }

    void Update(uint64_t done, unsigned slices) {
        const double seconds = Seconds();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        if (!tty_) {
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
    }
    void Finish() {
        if (tty_) std::fputc('\n', stderr);
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    uint64_t total_;
    std::string label_;
    bool tty_;
    Clock::time_point start_;
};

}  // namespace

// ------------------------------------------------------------ the session

Session::~Session() {
    if (open_) kit_.CamClose(&handle_);
}

int Session::Open() {
    const int32_t r = kit_.CamOpen(options_.key.c_str(), &handle_);
    if (r == OSL_S_NO_CAMERA) {
        const std::string why = WhyNotOpened(options_.key);
        if (!why.empty()) {
            ReportProblem("no camera opened for key " + options_.key + ": " + why);
        } else {
            ReportProblem("no camera found for key " + options_.key + " (" + ResultMessage(r) +
                          "); `ostrel devices` lists what discovery sees");
        }
        return kExitNoCamera;
    }
    if (r != OSL_S_OK) {
        ReportFailure("osl_CamOpen", r);
        return kExitKitFailed;
    }
    open_ = true;
    return kExitOk;
}

bool Session::Check(const char* call, int32_t result) {
    if (options_.raw) DumpLastCommand(call);
    if (result == OSL_S_OK) return true;
    ReportFailure(call, result);
    return false;
}

void Session::DumpLastCommand(const char* call) {
    if (request_.empty()) {
        request_.resize(OSL_LARGE_REQUEST_SIZE);
        response_.resize(OSL_LARGE_RESPONSE_SIZE);
    }
    auto requestLength = static_cast<uint32_t>(request_.size());
    auto responseLength = static_cast<uint32_t>(response_.size());
    const int32_t r = kit_.GetLastCommandData(&handle_, request_.data(), &requestLength, response_.data(),
                                              &responseLength);
    const std::string label = std::string("[raw] ") + call;
    if (r != OSL_S_OK) {
        raw_ += label + ": no command data (" + ResultMessage(r) + ")\n";
        return;
    }
    raw_ += label + ": request block, " + std::to_string(requestLength) + " bytes (" +
            (handle_.lastPairLarge ? "large" : "small") + " pair)\n" + HexDump(request_.data(), requestLength);
    raw_ += label + ": response block, " + std::to_string(responseLength) + " bytes\n" +
            HexDump(response_.data(), responseLength, kRawLimit);
}

void Session::FlushRaw() {
    std::fputs(raw_.c_str(), stdout);
    raw_.clear();
}

// ------------------------------------------------------------ commands

int Info(Session& s) {
    CamDataGrp5 g5{};
    if (!s.Check("osl_GetCamDataGrp5", s.kit().GetCamDataGrp5(s.handle(), &g5))) return kExitKitFailed;
    PrintGroup("Data group 5 (shooting state)", g5.fieldMask, reinterpret_cast<const uint8_t*>(&g5),
               protocol::kGroup5Fields, protocol::kGroup5FieldSizes);

    CamDataGrp4 g4{};
    if (!s.Check("osl_GetCamDataGrp4", s.kit().GetCamDataGrp4(s.handle(), &g4))) return kExitKitFailed;
    PrintGroup("Data group 4 (lens and picture)", g4.fieldMask, reinterpret_cast<const uint8_t*>(&g4),
               protocol::kGroup4Fields, protocol::kGroup4FieldSizes);

    for (uint32_t page = 0; page < protocol::kStatusPageCount; ++page) {
        uint8_t block[256] = {};
        uint32_t length = 0;
        if (!s.Check("osl_GetCamStatus2",
                     s.kit().GetCamStatus2(s.handle(), page, 0, 0, block, sizeof block, &length)))
            return kExitKitFailed;
        const uint32_t n = static_cast<uint32_t>(LoadLE(block + protocol::kStatusLength, 4));
        const uint32_t k = static_cast<uint32_t>(LoadLE(block + protocol::kStatusSummed, 4));
        std::printf("Status page %u (%s): block of %u bytes, check byte at %u, reported count %u\n", page,
                    protocol::kStatusPageNames[page], n, k, length);
        const protocol::StatusPageInfo& info = protocol::kStatusPages[page];
        if (n != info.length || n > sizeof block) {
            std::printf("%s", HexDump(block, n < sizeof block ? n : sizeof block).c_str());
            continue;
        }
        for (size_t i = 0; i < info.count; ++i) {
            const protocol::StatusField& f = info.fields[i];
            std::printf("      %-28s %s\n", f.name,
                        FormatField(f.format, f.names, block + f.offset, f.size).c_str());
        }
    }
    return kExitOk;
}

int Settings(Session& s) {
    CamCanSetInfo5 list{};
    if (!s.Check("osl_GetCamCanSetInfo5", s.kit().GetCamCanSetInfo5(s.handle(), &list))) return kExitKitFailed;
    std::printf("Settable values: %u settings\n", list.itemCount);
    std::printf("  %-6s  %-30s %-6s %5s  %s\n", "code", "setting", "type", "count", "values");
    for (uint32_t i = 0; i < list.itemCount; ++i) {
        const CanSetItem& item = list.items[i];
        const protocol::SettingInfo* info = protocol::FindSetting(item.code);
        const char* typeName =
            item.dataType < protocol::kSettingTypeCount ? protocol::kValueTypeNames[item.dataType] : "?";
        std::string values;
        const auto* bytes = static_cast<const uint8_t*>(item.values);
        const size_t size =
            item.dataType < protocol::kSettingTypeCount ? protocol::kSettingElementSize[item.dataType] : 0;
        for (uint32_t v = 0; v < item.valueCount && bytes != nullptr && size != 0; ++v) {
            if (v != 0) values += ' ';
            values += FormatSettingValue(item.dataType, bytes + v * size, info ? info->names : nullptr);
        }
        if (item.valueCount == 0) values = "(no values now)";
        std::printf("  0x%04X  %-30s %-6s %5u  %s\n", item.code, info ? info->name : "(unknown setting)", typeName,
                    item.valueCount, values.c_str());
    }
    s.Check("osl_FreeArrayMemory", s.kit().FreeArrayMemory(&list));
    return kExitOk;
}

int Files(Session& s) {
    std::vector<PictFileInfo2> files;
    int32_t count = 0;
    if (!ReadFiles(s, &files, &count)) return kExitKitFailed;
    std::printf("Files on the camera: %d\n", count);
    std::printf("  %6s  %-16s %-4s %-6s %10s  %-11s %s\n", "handle", "name", "type", "format", "size", "pixels",
                "captured");
    for (const PictFileInfo2& f : files) {
        char pixels[24];
        std::snprintf(pixels, sizeof pixels, "%ux%u", f.numberA, f.numberB);
        const std::string captured = Text(f.textB, sizeof f.textB);
        std::printf("  %6u  %-16s %-4s %-6s %10u  %-11s %s\n", f.valueB, Text(f.textA, sizeof f.textA).c_str(),
                    Text(f.fileType, sizeof f.fileType).c_str(),
                    f.objectFormat == OSL_OBJECT_FORMAT_EXIF_JPEG ? "JPEG" : "-", f.valueA, pixels,
                    captured.empty() ? "-" : captured.c_str());
    }
    return kExitOk;
}

int Frame(Session& s, const std::string& output, uint32_t count) {
    for (uint32_t i = 1; i <= count; ++i) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!s.Check("osl_GetCamViewFrame", s.kit().GetCamViewFrame(s.handle(), &data, &length)))
            return kExitKitFailed;
        const uint32_t bytes = length - kHeader;  // the kit's count includes the 30-byte header
        const std::string path = count == 1 ? output : Numbered(output, i);
        if (!WriteFile(path, data, bytes)) return kExitCheck;
        unsigned width = 0, height = 0;
        if (!JpegSize(data, bytes, &width, &height)) {
            ReportProblem("view frame saved to " + path + " (" + std::to_string(bytes) +
                          " bytes) is not a complete JPEG image");
            return kExitCheck;
        }
        std::printf("Saved view frame %u: %u bytes, JPEG %ux%u, to %s\n", i, bytes, width, height, path.c_str());
    }
    return kExitOk;
}

int Movie(Session& s, uint32_t handle, const std::string& output) {
    std::vector<PictFileInfo2> files;
    int32_t count = 0;
    if (!ReadFiles(s, &files, &count)) return kExitKitFailed;
    const PictFileInfo2* file = nullptr;
    for (const PictFileInfo2& f : files)
        if (f.valueB == handle) file = &f;
    if (file == nullptr) {
        ReportProblem("no file with handle " + std::to_string(handle) + " on the camera (see `ostrel files`)");
        return kExitCheck;
    }
    const uint64_t total = file->valueA;
    const std::string name = Text(file->textA, sizeof file->textA);

    FilePtr out(std::fopen(output.c_str(), "wb"));
    if (!out) {
        ReportProblem("cannot create " + output + ": " + std::strerror(errno));
        return kExitCheck;
    }
    Progress progress(total, name);
    uint64_t done = 0;
    unsigned slices = 0;
    while (done < total) {
        const uint64_t want = std::min<uint64_t>(s.options().slice, total - done);
        uint8_t* data = nullptr;
        uint32_t length = 0;
        if (!s.Check("osl_GetPartialMovieFile",
                     s.kit().GetPartialMovieFile(s.handle(), handle, done, want, &data, &length))) {
            progress.Finish();
            return kExitKitFailed;
        }
        if (length == 0 || length > want) {
            progress.Finish();
            ReportProblem("the camera sent " + std::to_string(length) + " bytes at offset " + std::to_string(done) +
                          " where " + std::to_string(want) + " were asked for");
            return kExitCheck;
        }
        if (std::fwrite(data, 1, length, out.get()) != length) {
            progress.Finish();
            ReportProblem("cannot write " + output + ": " + std::strerror(errno));
            return kExitCheck;
        }
        done += length;
        ++slices;
        progress.Update(done, slices);
    }
    progress.Finish();
    if (std::fflush(out.get()) != 0) {
        ReportProblem("cannot write " + output + ": " + std::strerror(errno));
        return kExitCheck;
    }
    // The camera may have more than the table said: ask for what follows.
    uint8_t* data = nullptr;
    uint32_t extra = 0;
    const int32_t r = s.kit().GetPartialMovieFile(s.handle(), handle, done, 1, &data, &extra);
    if (r == OSL_S_OK && extra != 0) {
        ReportProblem("movie " + name + " is longer than the " + std::to_string(total) +
                      " bytes the file table gives");
        return kExitCheck;
    }
    const double seconds = progress.Seconds();
    std::printf("Downloaded %s (handle %u): %llu bytes in %u slices, %.2f s, %s/s, to %s\n", name.c_str(), handle,
                static_cast<unsigned long long>(done), slices, seconds,
                FormatBytes(seconds > 0 ? static_cast<uint64_t>(static_cast<double>(done) / seconds) : done)
                    .c_str(),
                output.c_str());
    return kExitOk;
}

int Clear(Session& s, uint32_t handle) {
    if (!s.Check("osl_ClearImageDBSignle", s.kit().ClearImageDBSignle(s.handle(), handle))) return kExitKitFailed;
    std::printf("Cleared file handle %u from the camera's image database\n", handle);
    return kExitOk;
}

// The caller-owned record as open left it.
static void PrintHandle(const CamHandle& h) {
    const auto present = [](const void* p) { return p != nullptr ? "held" : "none"; };
    std::printf("  handle: camera interface %s, key mutex %s\n", present(h.extras), present(h.mutex));
    std::printf("  small pair %s: request %u bytes, response %u bytes\n",
                h.smallRequest != nullptr && h.smallResponse != nullptr ? "allocated" : "missing", h.smallRequestSize,
                h.smallResponseSize);
    std::printf("  large pair %s: request %u bytes, response %u bytes\n",
                h.largeRequest != nullptr && h.largeResponse != nullptr ? "allocated" : "missing", h.largeRequestSize,
                h.largeResponseSize);
    std::printf("  last command: %s\n", h.lastCommandValid != 0 ? "sent" : "none yet");
}

int Demo(Session& s, const std::string& key, const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        ReportProblem("cannot create " + directory + ": " + error.message());
        return kExitCheck;
    }
    std::printf("== devices\n");
    if (int e = Devices(key); e != kExitOk) return e;
    std::printf("\n== open\n");
    if (int e = s.Open(); e != kExitOk) return e;
    std::printf("Opened the camera of key %s\n", key.c_str());
    PrintHandle(*s.handle());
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
        std::printf("\n== %s\n", step.name);
        const int e = step.run(s, directory);
        s.FlushRaw();
        if (e != kExitOk) return e;
    }

    std::vector<PictFileInfo2> files;
    int32_t count = 0;
    if (!ReadFiles(s, &files, &count)) return kExitKitFailed;
    for (const PictFileInfo2& f : files) {
        if (Text(f.fileType, sizeof f.fileType) != "MOV") continue;
        std::printf("\n== movie\n");
        const int e = Movie(s, f.valueB, directory + "/movie-" + std::to_string(f.valueB) + ".bin");
        s.FlushRaw();
        return e;
    }
    std::printf("\n(no movie on the camera)\n");
    return kExitOk;
}

}  // namespace ostrel::cli
