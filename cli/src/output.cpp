// Output of the program: text streams that notice write failures, JSON, and
// files that are written whole or not at all.
#include "cli.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define OSTREL_GETPID _getpid
#else
#include <unistd.h>
#define OSTREL_GETPID getpid
#endif

namespace ostrel::cli {

namespace {

// The temporary file being written now, if any: a signal that ends the
// program removes it, so an interrupted download leaves nothing behind.
std::atomic<const char*> g_temporary{nullptr};

#if !defined(_WIN32)
extern "C" void RemoveTemporaryAndDie(int number) {
    if (const char* path = g_temporary.load()) unlink(path);
    // The default action once the handler returns: the program ends as the
    // signal says (and its parent sees which signal it was).
    std::signal(number, SIG_DFL);
    std::raise(number);
}

void WatchSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        if (sigaction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup, background jobs
        struct sigaction handler {};
        handler.sa_handler = RemoveTemporaryAndDie;
        sigemptyset(&handler.sa_mask);
        sigaction(number, &handler, nullptr);
    }
}
#else
// A console interrupt runs on a thread of its own while the file is open,
// and an open file cannot be removed there: nothing to do.
void WatchSignals() {}
#endif

}  // namespace

// A new file, never one that exists already: what a name stands for in a
// folder that others can write to (a planted link or file) is not opened.
static std::FILE* CreateNew(const std::string& path) {
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* file = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && file == nullptr) _close(fd);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && file == nullptr) close(fd);
#endif
    return file;
}

// ---------------------------------------------------------------- reports

void ReportFailure(const char* call, int32_t result) {
    std::fprintf(stderr, "ostrel: %s failed: %s\n", call, ostrel::ResultMessage(result).c_str());
}

void ReportProblem(const std::string& text) { std::fprintf(stderr, "ostrel: %s\n", text.c_str()); }

// ------------------------------------------------------------------- text

void Text::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stream_, format, args);
    va_end(args);
}

void Text::Put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream_); }

// ------------------------------------------------------------------- json

void Json::Comma() {
    if (!first_) text_ += ',';
    first_ = false;
}

Json& Json::Begin(char bracket) {
    Comma();
    text_ += bracket;
    first_ = true;
    return *this;
}

Json& Json::End(char bracket) {
    text_ += bracket == '{' ? '}' : ']';
    first_ = false;
    return *this;
}

Json& Json::Key(const char* key) {
    String(key);
    text_ += ':';
    first_ = true;
    return *this;
}

Json& Json::String(const std::string& value) {
    Comma();
    text_ += '"';
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': text_ += "\\\""; break;
            case '\\': text_ += "\\\\"; break;
            case '\n': text_ += "\\n"; break;
            case '\r': text_ += "\\r"; break;
            case '\t': text_ += "\\t"; break;
            default:
                if (u < 0x20 || u >= 0x7F) {
                    // Camera texts are 8-bit: each byte outside ASCII stands
                    // for itself (as U+0080..U+00FF), so the JSON stays valid.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
                    text_ += escaped;
                } else {
                    text_ += c;
                }
        }
    }
    text_ += '"';
    return *this;
}

Json& Json::Number(uint64_t value) {
    Comma();
    text_ += std::to_string(value);
    return *this;
}

Json& Json::Signed(int64_t value) {
    Comma();
    text_ += std::to_string(value);
    return *this;
}

Json& Json::Real(double value) {
    Comma();
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    text_ += text;
    return *this;
}

Json& Json::Bool(bool value) {
    Comma();
    text_ += value ? "true" : "false";
    return *this;
}

Json& Json::Null() {
    Comma();
    text_ += "null";
    return *this;
}

// ------------------------------------------------------------ output file

namespace {

void ReportStandardOutputLost() {
    static bool reported = false;
    if (!reported) ReportProblem(std::string("cannot write standard output: ") + std::strerror(errno));
    reported = true;
}

}  // namespace

bool FlushStandardOutput() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    ReportStandardOutputLost();
    return false;
}

bool IsSpecialFile(const std::string& path) {
    if (path == "-") return true;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string& target) {
    target_ = target;
    if (target == "-") {
        file_ = stdout;
        direct_ = true;
        return true;
    }
    direct_ = IsSpecialFile(target);
    if (direct_) {
        temporary_.clear();
        file_ = std::fopen(target.c_str(), "wb");
    } else {
        WatchSignals();
        // target.part-PID, or target.part-PID-N when that name is taken.
        const std::string base = target + ".part-" + std::to_string(OSTREL_GETPID());
        for (int n = 0; n < 100; ++n) {
            temporary_ = n == 0 ? base : base + "-" + std::to_string(n);
            file_ = CreateNew(temporary_);
            if (file_ != nullptr || errno != EEXIST) break;
        }
        if (file_ != nullptr) g_temporary.store(temporary_.c_str());
    }
    if (file_ == nullptr) {
        ReportProblem("cannot create " + (direct_ ? target : temporary_) + ": " + std::strerror(errno));
        temporary_.clear();
        return false;
    }
    return true;
}

bool OutputFile::Write(const uint8_t* data, std::size_t size) {
    if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
        if (file_ == stdout) ReportStandardOutputLost();
        else ReportProblem("cannot write " + target_ + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool OutputFile::Commit() {
    if (file_ == nullptr) return false;
    if (file_ == stdout) {
        file_ = nullptr;
        return FlushStandardOutput();
    }
    const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
    const int savedErrno = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
        ReportProblem("cannot write " + target_ + ": " + std::strerror(flushed ? errno : savedErrno));
        Discard();
        return false;
    }
    if (direct_) return true;
    std::error_code ec;
    std::filesystem::rename(temporary_, target_, ec);
    if (ec) {
        ReportProblem("cannot rename " + temporary_ + " to " + target_ + ": " + ec.message());
        Discard();
        return false;
    }
    g_temporary.store(nullptr);
    temporary_.clear();
    return true;
}

void OutputFile::Discard() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    g_temporary.store(nullptr);
    temporary_.clear();
}

}  // namespace ostrel::cli
