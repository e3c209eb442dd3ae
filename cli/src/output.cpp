// Output of the program: reports of failures, text streams, checks of
// standard output, and files that are written whole or not at all.
#include "cli.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define OSTREL_GETPID _getpid
#else
#include <dirent.h>
#include <unistd.h>
#define OSTREL_GETPID getpid
#endif
#include <set>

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

// Every signal whose default action ends the program and that arrives from
// outside (faults of the program itself are left alone).
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#if defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};

void WatchSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int number : kEndingSignals) {
        struct sigaction old {};
        if (sigaction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup, background jobs
        struct sigaction handler {};
        handler.sa_handler = RemoveTemporaryAndDie;
        sigemptyset(&handler.sa_mask);
        sigaction(number, &handler, nullptr);
    }
}

// Holds the ending signals back while it lives: a temporary file is created
// and named to the handler as one step, so no signal finds it unnamed.
class HoldSignals {
public:
    HoldSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (const int number : kEndingSignals) sigaddset(&set, number);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~HoldSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    HoldSignals(const HoldSignals&) = delete;
    HoldSignals& operator=(const HoldSignals&) = delete;

private:
    sigset_t old_;
};
#else
// A console interrupt runs on a thread of its own while the file is open,
// and an open file cannot be removed there: nothing to do.
void WatchSignals() {}
struct HoldSignals {
    HoldSignals() {}
};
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

namespace {
std::optional<documents::Failure> g_firstFailure;

void Remember(documents::Failure failure) {
    if (!g_firstFailure) g_firstFailure = std::move(failure);
}
}  // namespace

void ReportFailure(const char* call, int32_t result) {
    documents::Failure failure = documents::KitFailure(call, result, kExitKitFailed);
    std::fprintf(stderr, "ostrel: %s\n", failure.message.c_str());
    Remember(std::move(failure));
}

void ReportProblem(const std::string& text, const char* name, int32_t code) {
    const std::string shown = documents::Printable(text);
    std::fprintf(stderr, "ostrel: %s\n", shown.c_str());
    Remember({code, name != nullptr ? name : "", text, 0});
}

const std::optional<documents::Failure>& FirstFailure() { return g_firstFailure; }

// ------------------------------------------------------------------- text

void TextStream::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stream_, format, args);
    va_end(args);
}

void TextStream::Put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream_); }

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

namespace {

// A target name with its links followed: the path it comes to, whether it
// is written as a stream, or why it cannot be written at all (an errno).
struct Resolved {
    std::string path;
    bool stream = false;
    int error = 0;
};

#if !defined(_WIN32)
// The descriptors the program was started with (noted before the kit opens
// any file of its own): a descriptor name (/dev/fd/N) reaches only these.
std::set<int>& InheritedDescriptors() {
    static std::set<int> fds;
    return fds;
}

void NoteInheritedDescriptors() {
    std::set<int>& fds = InheritedDescriptors();
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own && fd >= 0 && fd <= INT_MAX)
                fds.insert(static_cast<int>(fd));
        }
        closedir(dir);
        return;
    }
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) fds.insert(fd);
}

std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// For a name in this process's descriptor folder (/proc/PID/fd/N, also
// reached as /proc/self/fd/N, /dev/fd/N or /dev/stdout): true, with N.
bool OwnDescriptorName(const std::string& folder, const std::string& path, int* fd) {
    const std::string own = "/proc/" + std::to_string(OSTREL_GETPID()) + "/";
    if (folder.rfind(own, 0) != 0) return false;
    const std::string rest = folder.substr(own.size());
    if (rest != "fd" && !(rest.rfind("task/", 0) == 0 && rest.size() > 8 && rest.compare(rest.size() - 3, 3, "/fd") == 0))
        return false;
    const std::string leaf = path.substr(path.find_last_of('/') + 1);
    char* end = nullptr;
    const long n = std::strtol(leaf.c_str(), &end, 10);
    if (leaf.empty() || *end != '\0' || n < 0 || n > INT_MAX) return false;
    *fd = static_cast<int>(n);
    return true;
}

// Follows the links of `target` one by one. A name in /proc (/proc/self/fd/1,
// reached from /dev/stdout or /dev/fd/1) names a descriptor, which only
// opening it reaches: a stream, and one of this process only when it was
// given to the program (a descriptor the kit opened, or none, is refused with
// EBADF); nothing is ever created in /proc. So is anything that exists and is
// no regular file. A regular file, or a name that does not exist yet, is the
// path to create. A loop of links is refused with ELOOP.
Resolved Resolve(const std::string& target) {
    std::string path = target;
    for (int hops = 0; hops < 40; ++hops) {
        char folder[PATH_MAX];
        const bool inProc = realpath(Parent(path).c_str(), folder) != nullptr &&
                            (std::strncmp(folder, "/proc/", 6) == 0 || std::strcmp(folder, "/proc") == 0);
        if (inProc) {
            int fd = -1;
            if (OwnDescriptorName(folder, path, &fd) && InheritedDescriptors().count(fd) == 0)
                return {path, true, EBADF};
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) return {path, true, errno == ENOENT ? EBADF : errno};
            return {path, true};
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return {path, false};
        if (!S_ISLNK(st.st_mode)) return {path, !S_ISREG(st.st_mode)};
        char link[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) return {path, false};
        const std::string to(link, static_cast<size_t>(n));
        path = to[0] == '/' ? to : Parent(path) + "/" + to;
    }
    return {path, false, ELOOP};
}
#else
void NoteInheritedDescriptors() {}

Resolved Resolve(const std::string& target) {
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    return {target, !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)};
}
#endif

}  // namespace

bool IsStreamTarget(const std::string& path) { return path == "-" || Resolve(path).stream; }

bool IsStandardOutput(const std::string& path) {
    if (path == "-") return true;
#if !defined(_WIN32)
    struct stat target {}, out {};
    return stat(path.c_str(), &target) == 0 && fstat(STDOUT_FILENO, &out) == 0 && target.st_dev == out.st_dev &&
           target.st_ino == out.st_ino;
#else
    return false;
#endif
}

void OpenStandardDescriptors() {
#if !defined(_WIN32)
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Read-only: what the program writes to a closed output fails, as it did.
        const int opened = open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
#endif
    NoteInheritedDescriptors();
}

namespace {

// The temporary beside `path`: its name with ".part-PID" (and "-N" for the
// n-th try) appended, the name cut short where the whole would pass the
// longest file name, so that a target of the longest name gets one too.
std::string TemporaryName(const std::string& path, int n) {
    std::string suffix = ".part-" + std::to_string(OSTREL_GETPID());
    if (n != 0) suffix += "-" + std::to_string(n);
    const size_t slash = path.find_last_of("/\\");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    constexpr size_t kLongestName = 255;
    std::string leaf = path.substr(start);
    if (leaf.size() + suffix.size() > kLongestName) leaf.resize(kLongestName - suffix.size());
    return path.substr(0, start) + leaf + suffix;
}

}  // namespace

std::string PartialName(const std::string& path, const std::string& identity) {
    const std::string suffix = "." + identity + ".partial";
    const size_t slash = path.find_last_of("/\\");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    constexpr size_t kLongestName = 255;
    std::string leaf = path.substr(start);
    if (leaf.size() + suffix.size() > kLongestName) leaf.resize(kLongestName - suffix.size());
    return path.substr(0, start) + leaf + suffix;
}

namespace {

// An existing partial file to continue: a regular file of this user with no
// other names, opened without following a link, of at most `limit` bytes.
std::FILE* OpenPartial(const std::string& path, uint64_t limit, uint64_t* size) {
#if defined(_WIN32)
    const int fd = _open(path.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) return nullptr;
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFREG) == 0 || static_cast<uint64_t>(st.st_size) > limit) {
        _close(fd);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "ab");
    if (file == nullptr) _close(fd);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        static_cast<uint64_t>(st.st_size) > limit) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "ab");
    if (file == nullptr) close(fd);
#endif
    if (file != nullptr) *size = static_cast<uint64_t>(st.st_size);
    return file;
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::CreateResumable(const std::string& target, const std::string& identity, bool resume,
                                 uint64_t limit, uint64_t* kept) {
    *kept = 0;
    const Resolved resolved = IsStandardOutput(target) ? Resolved{target, true} : Resolve(target);
    if (resolved.stream || resolved.error != 0) return Create(target);
    target_ = target;
    shown_ = target;
    written_ = 0;
    stream_ = false;
    final_ = resolved.path;
    temporary_ = PartialName(final_, identity);
    partial_ = true;
    // No signal handler removes a partial file: an interrupted download is
    // continued by the next one.
    if (resume) file_ = OpenPartial(temporary_, limit, kept);
    if (file_ == nullptr) {
        *kept = 0;
        std::remove(temporary_.c_str());  // a name, never what a link there names
        file_ = CreateNew(temporary_);
    }
    if (file_ == nullptr) {
        ReportProblem("cannot create " + temporary_ + ": " + std::strerror(errno));
        temporary_.clear();
        partial_ = false;
        return false;
    }
    written_ = *kept;
    return true;
}

bool OutputFile::Create(const std::string& target) {
    target_ = target;
    written_ = 0;
    if (IsStandardOutput(target)) {
        file_ = stdout;
        stream_ = true;
        shown_ = "standard output";
        std::fflush(stdout);  // nothing pending when it is unbuffered
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        return true;
    }
    shown_ = target;
    const Resolved resolved = Resolve(target);
    if (resolved.error != 0) {
        ReportProblem("cannot write " + target + ": " + std::strerror(resolved.error));
        return false;
    }
    stream_ = resolved.stream;
    if (stream_) {
        temporary_.clear();
        file_ = std::fopen(target.c_str(), "wb");
    } else {
        WatchSignals();
        const HoldSignals held;
        // Beside what the name comes to, in its own folder:
        // PATH.part-PID, or PATH.part-PID-N when that name is taken.
        final_ = resolved.path;
        for (int n = 0; n < 100; ++n) {
            temporary_ = TemporaryName(final_, n);
            file_ = CreateNew(temporary_);
            if (file_ != nullptr || errno != EEXIST) break;
        }
        if (file_ != nullptr) g_temporary.store(temporary_.c_str());
    }
    if (file_ == nullptr) {
        ReportProblem("cannot create " + (stream_ ? target : temporary_) + ": " + std::strerror(errno));
        temporary_.clear();
        return false;
    }
    // A stream unbuffered: the bytes counted as written are the bytes that
    // went out, which is what a failure then reports.
    if (stream_) std::setvbuf(file_, nullptr, _IONBF, 0);
    return true;
}

bool OutputFile::Write(const uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    const size_t put = std::fwrite(data, 1, size, file_);
    written_ += put;
    if (put != size) {
        if (file_ == stdout) ReportStandardOutputLost();
        else ReportProblem("cannot write " + target_ + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

std::string OutputFile::Loss() const {
    if (partial_ && written_ != 0)
        return "nothing written to " + shown_ + "; the " + std::to_string(written_) + " bytes received are kept in " +
               temporary_ + " (--resume continues)";
    if (stream_ && written_ != 0)
        return "the output to " + shown_ + " is incomplete (" + std::to_string(written_) + " bytes written)";
    return "nothing written to " + shown_;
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
    if (stream_) return true;
    std::error_code ec;
    std::filesystem::rename(temporary_, final_, ec);
    if (ec) {
        ReportProblem("cannot rename " + temporary_ + " to " + final_ + ": " + ec.message());
        Discard();
        return false;
    }
    if (!partial_) g_temporary.store(nullptr);
    temporary_.clear();
    partial_ = false;
    return true;
}

void OutputFile::Discard() {
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    file_ = nullptr;
    if (partial_) {
        // Kept for --resume when it holds anything.
        if (written_ == 0 && !temporary_.empty()) std::remove(temporary_.c_str());
        return;  // the name stays, for Loss()
    }
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    g_temporary.store(nullptr);
    temporary_.clear();
}

std::string NumberedName(const std::string& path, uint32_t n, uint32_t count) {
    int width = 4;
    for (uint32_t c = count / 10000; c != 0; c /= 10) ++width;
    char number[16];
    std::snprintf(number, sizeof number, "-%0*u", width, static_cast<unsigned>(n));
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

}  // namespace ostrel::cli
