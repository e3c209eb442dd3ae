/*
 * Talks to a service manager through environment variables and sockets, and writes the log lines.
 * ListenSockets consumes the LISTEN_ variables, so a second call finds no handover; Notify reads
 * its variable on every call and opens a socket for that one datagram. Log asks StderrIsJournal,
 * whose answer is fixed at first use, whether a priority goes before the line. On Windows the
 * queries report nothing handed over, nothing sent and no journal, while Log is common to both
 * builds.
 */
#include "service.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace ostrel::server::service {

#ifndef _WIN32
namespace {

// The first descriptor a service manager hands over (after stdin, stdout
// and stderr), and as many as a server of two loopback addresses could use
// with room to spare.
constexpr int kFirstFd = 3;
constexpr long kMostFds = 64;

// Takes digits only, without sign or space, and writes *value only on success. With most = 64,
// "640" runs 6, 64, 640 and is refused at the third digit.
bool Decimal(const char* text, long most, long* value) {
    if (text == nullptr || *text == '\0') return false;
    long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > most) return false;
    }
    *value = v;
    return true;
}

}  // namespace
#endif

#ifdef _WIN32

bool ListenSockets(std::vector<int>* fds, std::string*) {
    fds->clear();
    return true;
}
bool Notify(const std::string&) { return false; }
bool StderrIsJournal() { return false; }

#else

bool ListenSockets(std::vector<int>* fds, std::string* problem) {
    fds->clear();
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    long pid = 0, count = 0;
    const bool named = pidText != nullptr && countText != nullptr;
    const bool ours = named && Decimal(pidText, 0x7fffffffL, &pid) && pid == static_cast<long>(getpid());
    // The count is parsed only when the pid matches, so a malformed count meant for another
    // process is no error here.
    const bool counted = ours && Decimal(countText, kMostFds, &count);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours) return true;  // none, or another process's
    if (!counted) {
        *problem = std::string("LISTEN_FDS is not a number of sockets from 0 to ") + std::to_string(kMostFds) +
                   " ('" + countText + "')";
        return false;
    }
    for (int fd = kFirstFd; fd < kFirstFd + count; ++fd) {
        int type = 0, listening = 0;
        socklen_t length = sizeof type;
        const bool stream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
        // getsockopt overwrites length with the size it returned, so it is set again for the
        // second query.
        length = sizeof listening;
        // A connected stream socket passes the type test above; only SO_ACCEPTCONN tells that
        // listen() was called on it.
        const bool accepts = stream && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening;
        if (!accepts) {
            *problem = "descriptor " + std::to_string(fd) + " of the " + std::to_string(count) +
                       " handed over is not a listening stream socket";
            fds->clear();
            return false;
        }
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        fds->push_back(fd);
    }
    return true;
}

bool Notify(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') return false;
    const size_t length = std::strlen(path);
    sockaddr_un address{};
    if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract name
    // An abstract name is delimited by this size, so it must not count the unused zero bytes of
    // sun_path, which would become part of the name.
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
    close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

bool StderrIsJournal() {
    static const bool journal = [] {
        // "DEVICE:INODE" of the stream the journal gave the service.
        const char* text = std::getenv("JOURNAL_STREAM");
        if (text == nullptr) return false;
        unsigned long long device = 0, inode = 0;
        char end = 0;
        // The %c catches trailing text: "8:123" converts two fields and passes, "8:123x" converts
        // three and is refused.
        if (std::sscanf(text, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
        struct stat st {};
        return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
               static_cast<unsigned long long>(st.st_ino) == inode;
    }();
    return journal;
}

#endif

void Log(Level level, const std::string& text) {
    std::string line;
    if (StderrIsJournal()) line = "<" + std::to_string(static_cast<int>(level)) + ">";
    line += "ostrel serve: ";
    // Bytes from 0x80 up pass unchanged, so UTF-8 survives; a newline becomes '?', so a text
    // cannot start a second line.
    for (const char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    line += '\n';
    // One write per line, so that lines of several threads never mix.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace ostrel::server::service
