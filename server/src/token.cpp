/*
 * Loads the server's token from a file, making the file first when asked. LoadToken tries Create,
 * which succeeds only if it makes the file itself; if the file already exists, LoadToken opens and
 * reads it instead. On POSIX systems the checks of type, owner and mode use the open descriptor,
 * so they apply to the same file that is read. Only a first line that passes TokenText is
 * returned.
 */
#include "token.h"

#include "request.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ostrel::server {

namespace {

constexpr size_t kMinToken = 32;
constexpr size_t kMaxToken = 256;

// Spelled-out ASCII ranges keep the test independent of the locale. An empty string fails on
// length.
bool TokenText(const std::string& t) {
    if (t.size() < kMinToken || t.size() > kMaxToken) return false;
    for (const char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    return true;
}

// Adds the text of the current errno, so it suits failures of system calls only.
std::string Why(const std::string& path, const char* what) {
    return "token file " + path + ": " + what + " (" + std::strerror(errno) + ")";
}

// Makes the file with a new token; false with errno set when it exists.
bool Create(const std::string& path, std::string* token, std::string* problem) {
#ifdef _WIN32
    const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // O_EXCL makes the check for an existing file and its creation one step, so two starting
    // processes cannot both make it. Mode 0600 applies from the first moment.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
#endif
    if (fd < 0) {
        // An existing file leaves *problem empty, which tells LoadToken to go on and read it.
        if (errno != EEXIST) *problem = Why(path, "cannot be made");
        return false;
    }
    const std::string fresh = NewToken();
    const std::string line = fresh + "\n";
#ifdef _WIN32
    const bool written = ::_write(fd, line.data(), static_cast<unsigned>(line.size())) == static_cast<int>(line.size());
    const bool closed = ::_close(fd) == 0;
#else
    // A short write counts as failure, and fsync must succeed before the token is handed out.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
#endif
    if (!written || !closed) {
        *problem = Why(path, "cannot be written");
        std::remove(path.c_str());  // no half-written token left to be read at the next start
        return false;
    }
    *token = fresh;
    return true;
}

}  // namespace

bool LoadToken(const std::string& path, bool create, std::string* token, std::string* problem) {
    // Cleared first, since an empty text after Create means "exists already".
    problem->clear();
    if (create) {
        if (Create(path, token, problem)) return true;
        if (!problem->empty()) return false;
    }
#ifdef _WIN32
    const int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the file type check
    // then refuses it. O_NOFOLLOW refuses a symbolic link as the last part of the path.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
#endif
    if (fd < 0) {
        *problem = Why(path, "cannot be opened");
        return false;
    }
    // Room for 256 characters and "\r\n". A line of 257 still shows its excess and is refused
    // rather than cut to fit.
    std::string text(kMaxToken + 2, '\0');
    bool ok = true;
#ifdef _WIN32
    const int got = ::_read(fd, text.data(), static_cast<unsigned>(text.size()));
#else
    // The file as opened, not as named: it must be a plain file of this
    // user's that nobody else may read or change.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *problem = Why(path, "cannot be examined");
        ok = false;
    } else if (!S_ISREG(st.st_mode)) {
        *problem = "token file " + path + ": not a plain file";
        ok = false;
    } else if (st.st_uid != ::geteuid()) {
        *problem = "token file " + path + ": belongs to another user";
        ok = false;
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *problem = "token file " + path + ": others may read or change it (mode " + mode +
                   "); chmod 600 it, or remove it to get a new token";
        ok = false;
    }
    // A refused file is not read, but its descriptor is still closed below.
    const ssize_t got = ok ? ::read(fd, text.data(), text.size()) : 0;
#endif
#ifdef _WIN32
    ::_close(fd);
#else
    ::close(fd);
#endif
    if (!ok) return false;
    if (got < 0) {
        *problem = Why(path, "cannot be read");
        return false;
    }
    text.resize(static_cast<size_t>(got));
    // Without a line end this is npos and the whole text is taken; an empty file gives an empty
    // string, which TokenText refuses.
    const size_t end = text.find_first_of("\r\n");
    const std::string first = text.substr(0, end);
    if (!TokenText(first)) {
        *problem = "token file " + path + ": its first line is no token (32 to 256 letters, digits, '-' or '_')";
        return false;
    }
    *token = first;
    return true;
}

}  // namespace ostrel::server
