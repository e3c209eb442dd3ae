#include "persist.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::sim::detail {

namespace {

constexpr const char* kMagic = "ostrel virtual camera state 1";
constexpr size_t kMaxStateBytes = 4u << 20;
constexpr size_t kMaxFiles = 100000;
constexpr size_t kMaxValueBytes = 16;

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        const size_t end = std::min(line.find(' ', i), line.size());
        words.push_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

bool Number(std::string_view text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

bool Hex(std::string_view text, std::vector<uint8_t>* out) {
    if (text.empty() || text.size() % 2 != 0 || text.size() > 2 * kMaxValueBytes) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else return false;
            byte = byte * 16 + d;
        }
        out->push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

bool Digits(std::string_view s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "YYYY-MM-DD" and "hh:mm:ss".
bool IsDate(std::string_view d) {
    return d.size() == 10 && Digits(d, 0, 4) && d[4] == '-' && Digits(d, 5, 2) && d[7] == '-' && Digits(d, 8, 2);
}
bool IsTime(std::string_view t) {
    return t.size() == 8 && Digits(t, 0, 2) && t[2] == ':' && Digits(t, 3, 2) && t[5] == ':' && Digits(t, 6, 2);
}

std::string Errno(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Creates the missing folders of an absolute path, mode 0700.
void MakeFolders(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
        if (at == std::string::npos) return;
    }
}

// The folder, opened without following a link, checked to be this user's
// own directory that no one else may write: its descriptor, or -1.
int OpenFolder(const std::string& folder, bool create, std::string* problem) {
    if (folder.empty() || folder[0] != '/') {
        *problem = "state folder '" + folder + "' is not an absolute path";
        return -1;
    }
    if (create) MakeFolders(folder);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (!create && errno == ENOENT) return -1;  // nothing saved yet
        *problem = Errno("cannot open state folder", folder);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        *problem = "state folder " + folder + " is not a directory of this user's that only this user may write";
        return -1;
    }
    return fd;
}

std::string FileName(const std::string& serial) { return serial + ".state"; }

}  // namespace

}  // namespace ostrel::sim::detail

namespace ostrel::sim {

std::string StateFolderFromEnvironment(std::string* problem) {
    if (const char* v = std::getenv("OSTREL_VIRTUAL_CAMERA_STATE")) {
        const std::string value = v;
        if (value.empty() || value == "off") return "";
        if (value[0] != '/') {
            *problem = "OSTREL_VIRTUAL_CAMERA_STATE='" + value + "' is not an absolute path: state not kept";
            return "";
        }
        return value;
    }
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/ostrel/virtual-cameras";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/' && home[1] != '\0') return std::string(home) + "/.local/state/ostrel/virtual-cameras";
    return "";
}

bool ParseStateText(std::string_view text, std::string* why, std::string* canonical) {
    detail::Saved saved;
    std::string reason;
    if (!detail::DecodeState(text, &saved, &reason)) {
        if (why != nullptr) *why = reason;
        return false;
    }
    if (canonical != nullptr) *canonical = detail::EncodeState(saved);
    return true;
}

}  // namespace ostrel::sim

namespace ostrel::sim::detail {

std::string EncodeState(const Saved& saved) {
    std::string text = std::string(kMagic) + "\n";
    text += "next " + std::to_string(saved.nextHandle) + "\n";
    for (uint32_t h : saved.cleared) text += "cleared " + std::to_string(h) + "\n";
    for (const auto& [code, value] : saved.values) {
        char head[32];
        std::snprintf(head, sizeof head, "value %04x ", code);
        text += head;
        for (uint8_t b : value) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", b);
            text += hex;
        }
        text += "\n";
    }
    for (const File& f : saved.captured) {
        text += "file " + std::to_string(f.handle) + " " + f.type + " " + std::to_string(f.size) + " " +
                std::to_string(f.width) + " " + std::to_string(f.height) + " " + std::to_string(f.jpegQuality) + " " +
                std::to_string(f.frame) + " " + f.captured + "\n";
    }
    return text;
}

bool DecodeState(std::string_view text, Saved* out, std::string* why) {
    Saved saved;
    bool haveNext = false;
    std::set<uint32_t> handles;
    size_t lineNumber = 0;
    const auto fail = [&](const std::string& reason) {
        *why = "line " + std::to_string(lineNumber) + ": " + reason;
        return false;
    };
    if (text.size() > kMaxStateBytes) return fail("longer than 4 MiB");
    if (text.empty() || text.back() != '\n') return fail("the text does not end with a line end");
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                return fail("a character that is not printable ASCII");
        if (lineNumber == 1) {
            if (line != kMagic) return fail("not '" + std::string(kMagic) + "'");
            continue;
        }
        const std::vector<std::string_view> w = Words(line);
        if (w.empty()) return fail("an empty line");
        uint64_t n = 0;
        if (w[0] == "next") {
            if (haveNext || w.size() != 2 || !Number(w[1], 0xFFFFFFFEull, &n) || n == 0)
                return fail("not 'next HANDLE' (once, 1 to 4294967294)");
            saved.nextHandle = static_cast<uint32_t>(n);
            haveNext = true;
        } else if (w[0] == "cleared") {
            if (w.size() != 2 || !Number(w[1], 0xFFFFFFFFull, &n)) return fail("not 'cleared HANDLE'");
            if (saved.cleared.size() >= kMaxFiles) return fail("too many files");
            saved.cleared.push_back(static_cast<uint32_t>(n));
        } else if (w[0] == "value") {
            std::vector<uint8_t> value;
            if (w.size() != 3 || w[1].size() != 4 || !Hex(w[1], &value) || !Hex(w[2], &value))
                return fail("not 'value CODE HEXBYTES' (lower-case hex, up to 16 bytes)");
            std::vector<uint8_t> code;
            Hex(w[1], &code);
            const auto key = static_cast<uint16_t>(code[0] << 8 | code[1]);
            if (saved.values.count(key) != 0) return fail("a second value of one property");
            saved.values[key] = value;
        } else if (w[0] == "file") {
            uint64_t handle, size, width, height, quality, frame;
            if (w.size() != 10 || !Number(w[1], 0xFFFFFFFEull, &handle) || handle == 0 || w[2].empty() ||
                w[2].size() > 3 || !std::all_of(w[2].begin(), w[2].end(), [](char c) { return c >= 'A' && c <= 'Z'; }) ||
                !Number(w[3], 0xFFFFFFFFull, &size) || !Number(w[4], 0xFFFF, &width) ||
                !Number(w[5], 0xFFFF, &height) || !Number(w[6], 100, &quality) || quality == 0 ||
                !Number(w[7], 0xFFFFFFFFull, &frame) || !IsDate(w[8]) || !IsTime(w[9]))
                return fail("not 'file HANDLE TYPE SIZE WIDTH HEIGHT QUALITY FRAME YYYY-MM-DD hh:mm:ss'");
            if (!handles.insert(static_cast<uint32_t>(handle)).second) return fail("a second file of one handle");
            if (saved.captured.size() >= kMaxFiles) return fail("too many files");
            File f;
            f.handle = static_cast<uint32_t>(handle);
            f.type = std::string(w[2]);
            char name[32];
            std::snprintf(name, sizeof name, "OST_%04u.", f.handle);
            f.name = name + f.type;
            f.size = static_cast<uint32_t>(size);
            f.width = static_cast<uint16_t>(width);
            f.height = static_cast<uint16_t>(height);
            f.jpegQuality = static_cast<uint8_t>(quality);
            f.frame = static_cast<uint32_t>(frame);
            f.captured = std::string(w[8]) + " " + std::string(w[9]);
            saved.captured.push_back(std::move(f));
        } else {
            return fail("unknown entry '" + std::string(w[0]).substr(0, 20) + "'");
        }
    }
    lineNumber = 0;
    if (!haveNext) return fail("no 'next' entry");
    for (uint32_t h : handles)
        if (h >= saved.nextHandle) return fail("a file's handle is not below the next handle");
    *out = std::move(saved);
    return true;
}

bool LoadState(const std::string& folder, const std::string& serial, Saved* saved, std::string* problem) {
    problem->clear();
    const int dir = OpenFolder(folder, false, problem);
    if (dir < 0) return false;
    const std::string path = folder + "/" + FileName(serial);
    const int fd = ::openat(dir, FileName(serial).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) {
        if (errno != ENOENT) *problem = Errno("cannot open state file", path);
        return false;
    }
    struct stat st;
    std::string text;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              static_cast<uint64_t>(st.st_size) <= kMaxStateBytes;
    if (!ok) {
        *problem = "state file " + path + " is not a regular file of this user's of at most 4 MiB";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *problem = Errno("cannot read state file", path);
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > kMaxStateBytes) {
                *problem = "state file " + path + " is longer than 4 MiB";
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (!ok) return false;
    std::string why;
    if (!DecodeState(text, saved, &why)) {
        *problem = "state file " + path + " refused (" + why + ")";
        return false;
    }
    return true;
}

StateStamp StampState(const std::string& folder, const std::string& serial) {
    StateStamp stamp;
    struct stat st;
    const std::string path = folder + "/" + FileName(serial);
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return stamp;
    stamp.exists = true;
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    stamp.nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return stamp;
}

bool SaveState(const std::string& folder, const std::string& serial, const Saved& saved, std::string* problem) {
    const int dir = OpenFolder(folder, true, problem);
    if (dir < 0) return false;
    static std::atomic<unsigned> counter{0};
    const std::string temporary = FileName(serial) + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(++counter) + ".tmp";
    const std::string text = EncodeState(saved);
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (!ok) *problem = Errno("cannot create", folder + "/" + temporary);
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *problem = Errno("cannot write", folder + "/" + temporary);
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) {
        *problem = Errno("cannot sync", folder + "/" + temporary);
        ok = false;
    }
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        *problem = Errno("cannot close", folder + "/" + temporary);
        ok = false;
    }
    if (ok && ::renameat(dir, temporary.c_str(), dir, FileName(serial).c_str()) != 0) {
        *problem = Errno("cannot replace", folder + "/" + FileName(serial));
        ok = false;
    }
    if (!ok && fd >= 0) ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    return ok;
}

}  // namespace ostrel::sim::detail
