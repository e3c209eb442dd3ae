// Kernel mutex handles. A named mutex is shared by every process of the user
// that created it (the session namespace of Windows, which other users cannot
// enter) and exists while any process holds a handle to it.
//
// Where names live. Each name is an empty file in a folder of the user's
// own (see Folder below), with a path that spells the name out byte for byte,
// so two names are two files whatever their length. Nothing but the file's
// locks tells anything: a process that holds handles to a name holds one
// open-file-description lock (F_OFD_SETLK) on that file, however many
// handles it has. The kernel drops the lock when the descriptor is closed,
// also when the process dies in any way; every lock request here is a
// non-blocking try, so nothing ever waits for another process, and a
// process stopped at any point holds up nobody. File locks belong to the
// file, not to a network namespace, so every process of the user that sees
// the folder shares the names. The last holder removes the file as it lets
// go (see Release); a killed holder leaves it for the next one.
//
// How a name is held. Byte 0 of the file is the name's main lock (a write
// lock: one process at a time) and byte 1 its join lock (read locks: any
// number of processes). The process that takes the main lock holds the
// mutex through it. A process that finds the main lock taken opens the
// existing mutex and holds it through a read lock on the join byte, so the
// mutex outlives its creator while joiners hold it. A creator takes the main
// lock only together with the join byte, in one request for a write lock on
// both, which the kernel grants only while no other process holds either:
// joiners that are there hold a mutex whose creator has gone, and the
// creator opens that mutex rather than making a new one, however close to
// the take they came. Having made the mutex, it lets go of the join byte for
// the joiners that follow. Of creators racing for a name nobody holds,
// exactly one makes it, and while it holds the name every other creator
// opens the existing mutex. Only a last holder
// that removes the file write-locks the join byte, so joining never fails
// for want of room. Every hold is checked to be on the file that the name
// leads to once it is taken: a file removed before that is no mutex.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using ostrel::standin::Call;
using ostrel::standin::MutexStep;
using ostrel::standin::detail::Global;

constexpr size_t kMaxName = 260;  // MAX_PATH
constexpr off_t kMainByte = 0;
constexpr off_t kJoinByte = 1;
// Bytes of a name's path per file name component: well under NAME_MAX even
// with the folder mark, and never splitting an escape.
constexpr size_t kComponent = 200;

// A named mutex as this process holds it: the locked descriptor of its file,
// shared by all of the process's handles to it, or -1 for a mutex whose last
// holder was removing its file when this process opened it (see CreateNamed).
struct NamedMutex {
    int file = -1;
    unsigned folder = 0;  // the generation of the user's folder that holds the file
    unsigned handles = 0;
    pid_t process = getpid();  // whose hold it is: a child of fork inherits it, as a copy
};

struct MutexObject {
    std::string name;  // the object name of a named mutex; empty for an unnamed one
    bool owned = false;
    pid_t ownerThread = 0;
};

// Handle table, named mutexes and the folder of this process, guarded by
// Global().lock.
std::map<uintptr_t, MutexObject>& Handles() {
    static auto* const handles = new std::map<uintptr_t, MutexObject>;
    return *handles;
}
std::map<std::string, NamedMutex>& Named() {
    static auto* const named = new std::map<std::string, NamedMutex>;
    return *named;
}
uintptr_t g_nextHandle = 0x1000;  // handle values are multiples of 4, as on Windows

std::atomic<void (*)(MutexStep)> g_stepHook{nullptr};

void Step(MutexStep step) {
    if (auto hook = g_stepHook.load(std::memory_order_acquire)) hook(step);
}

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

DWORD ErrorOfErrno(int error) {
    switch (error) {
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOLCK:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES:
    case EPERM:
    case ELOOP:  // a link where a name's file or folder should be
        return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    default:
        return ERROR_GEN_FAILURE;
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// ------------------------------------------------------------ the folder

// A folder that no other user can create, replace or look into first: the
// folder itself is the user's and open to nobody else, and it sits in a
// folder where nobody else can remove or rename it (one that only the user
// or root can write to, or a sticky one of root's), as do all the folders
// above it. Tried in this order; the first whose parent passes the checks is
// the one, so that all of the user's processes agree on it:
//   $XDG_RUNTIME_DIR/ostrel-mutex  the session's runtime folder, when the
//                                  variable names one of the user's alone
//   /run/user/<uid>/ostrel-mutex   the user's runtime folder (mode 0700,
//                                  made by the system for a logged-in user,
//                                  removed at the end of the last session)
//   /run/ostrel-mutex              root without a runtime folder
//   <home>/.ostrel-mutex           a user with a home ($HOME, else the
//                                  password database's home)
//   /dev/shm/ostrel-<uid>          anyone else (service accounts, `nobody`)
//   /tmp/ostrel-<uid>
// The last two are in folders that every user can write to: another user may
// have put something of theirs under the user's name there first. That
// denies the user the candidate (the next one is tried) but never hands the
// user a folder that is not theirs. A user with none of them gets
// ERROR_PATH_NOT_FOUND from CreateMutexA, or ERROR_ACCESS_DENIED when the
// shared candidates were taken by someone else.

bool Stat(int fd, struct stat* st) { return fstat(fd, st) == 0; }

// Nobody but `uid` (or root) can add, remove or rename entries of `st`.
bool Guarded(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && (st.st_uid == uid || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder of root's that anyone may write to but where only an entry's
// owner (or root) may remove or rename it: /tmp, /dev/shm.
bool Sticky(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0; }

// Nobody but `uid` or root can remove or rename `child`, an entry of `st`.
bool GuardedFor(const struct stat& st, const struct stat& child, uid_t uid) {
    return Guarded(st, uid) || (Sticky(st) && (child.st_uid == uid || child.st_uid == 0));
}

// The folder is `uid`'s, and nobody else may even look into it.
bool Private(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Every folder above `dir` up to the root is Guarded: nobody else can move
// `dir` away or put another folder in its place.
bool AncestorsGuarded(int dir, uid_t uid) {
    struct stat root, st, above;
    if (stat("/", &root) != 0 || !Stat(dir, &st)) return false;
    Descriptor current(dup(dir));
    if (current.get() < 0) return false;
    for (int depth = 0; depth < 256; ++depth) {
        if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) return true;
        Descriptor parent(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0 || !Stat(parent.get(), &above) || !GuardedFor(above, st, uid)) return false;
        current = std::move(parent);
        st = above;
    }
    return false;
}

// The folder `name` in `parent` (made, mode 0700, when missing), checked to
// be Private; -1 with *error set when it cannot be used.
int OwnFolder(int parent, const char* name, uid_t uid, DWORD* error) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        *error = ErrorOfErrno(errno);
        return -1;
    }
    Descriptor dir(openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (dir.get() < 0) {
        *error = ErrorOfErrno(errno == ENOTDIR ? ELOOP : errno);  // a link or a file in its place
        return -1;
    }
    if (!Stat(dir.get(), &st) || !Private(st, uid)) {
        *error = ERROR_ACCESS_DENIED;
        return -1;
    }
    return dir.release();
}

std::string HomeOf(uid_t uid) {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(4096);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && entry.pw_dir != nullptr)
        return entry.pw_dir;
    return {};
}

// Opens the user's folder: the descriptor, or -1 with *error set.
int OpenFolder(uid_t uid, DWORD* error) {
    enum class Parent {
        Private,  // the user's alone
        Guarded,  // only the user or root can change its entries
        Shared,   // root's and sticky: anyone can make entries, only their owner remove them
    };
    struct Candidate {
        std::string parent;
        std::string name;
        Parent kind;
    };
    std::vector<Candidate> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        candidates.push_back({runtime, "ostrel-mutex", Parent::Private});
    candidates.push_back({"/run/user/" + std::to_string(uid), "ostrel-mutex", Parent::Private});
    if (uid == 0) candidates.push_back({"/run", "ostrel-mutex", Parent::Guarded});
    if (std::string home = HomeOf(uid); !home.empty()) candidates.push_back({home, ".ostrel-mutex", Parent::Guarded});
    candidates.push_back({"/dev/shm", "ostrel-" + std::to_string(uid), Parent::Shared});
    candidates.push_back({"/tmp", "ostrel-" + std::to_string(uid), Parent::Shared});
    DWORD denied = 0;  // why a shared candidate could not be had
    for (const Candidate& c : candidates) {
        Descriptor parent(open(c.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (parent.get() < 0 || !Stat(parent.get(), &st)) continue;
        const bool fit = c.kind == Parent::Private   ? Private(st, uid)
                         : c.kind == Parent::Guarded ? Guarded(st, uid)
                                                     : Guarded(st, uid) || Sticky(st);
        if (!fit || !AncestorsGuarded(parent.get(), uid)) continue;
        const int folder = OwnFolder(parent.get(), c.name.c_str(), uid, error);
        if (folder >= 0 || c.kind != Parent::Shared) return folder;
        denied = *error;  // someone else's entry under the user's name: the next one
    }
    *error = denied != 0 ? denied : ERROR_PATH_NOT_FOUND;
    return -1;
}

// The folder of this process's user, opened once and kept (the caller holds
// Global().lock). `again` drops the kept one first: it was removed.
struct Folder {
    int fd = -1;
    uid_t uid = 0;
    unsigned generation = 0;  // counts the openings
};
Folder g_folder;

int UserFolder(bool again, DWORD* error) {
    const uid_t uid = geteuid();
    if (g_folder.fd >= 0 && (again || g_folder.uid != uid)) {
        close(g_folder.fd);
        g_folder.fd = -1;
    }
    if (g_folder.fd < 0) {
        g_folder.fd = OpenFolder(uid, error);
        g_folder.uid = uid;
        ++g_folder.generation;
    }
    return g_folder.fd;
}

// ------------------------------------------------------------- the names

// The path of a name's file in the folder: the namespace ('l' for the
// session's, 'g' for Global\), then each byte of the name as itself when it
// is a letter, a digit, '-' or '_', else as %XX, so that the path spells the
// name out and no two names share one. A path longer than a component is
// cut into components of at most kComponent bytes, all but the last folders
// marked with a trailing '+', which no file name has.
std::vector<std::string> NamePath(bool global, std::string_view name) {
    std::vector<std::string> components(1, std::string(1, global ? 'g' : 'l'));
    for (unsigned char c : name) {
        char escaped[4];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (plain) {
            escaped[0] = static_cast<char>(c);
            escaped[1] = '\0';
        } else {
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        }
        if (components.back().size() + std::strlen(escaped) > kComponent) {
            components.back() += '+';
            components.emplace_back();
        }
        components.back() += escaped;
    }
    return components;
}

// Where the file of a name is: the folder that holds it (the user's folder,
// or the last of a long name's folders, kept open by `hold`) and its name.
struct NameFile {
    Descriptor hold;
    int dir = -1;
    std::string leaf;
};

// Finds the folder of `name`'s file in the user's `folder`, making the
// folders of a long name when `create`: false with errno set. The last
// holder's close removes them again (RemoveFolders); a creator that loses
// one of them to such a close meanwhile finds ENOENT and starts again.
bool Locate(int folder, const std::string& name, bool create, NameFile* at) {
    const bool global = name.starts_with("Global\\");
    std::vector<std::string> path = NamePath(global, std::string_view(name).substr(global ? 7 : 0));
    at->dir = folder;
    for (size_t k = 0; k + 1 < path.size(); ++k) {
        if (create && mkdirat(at->dir, path[k].c_str(), 0700) != 0 && errno != EEXIST) return false;
        at->hold = Descriptor(openat(at->dir, path[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (at->hold.get() < 0) return false;
        at->dir = at->hold.get();
    }
    at->leaf = std::move(path.back());
    return true;
}

// Removes the folders of a long name's path in the user's `folder`, deepest
// first, as far as they are empty: another name's file or a creator's new
// one keeps a folder (and those above it) in place.
void RemoveFolders(int folder, const std::string& name) {
    const bool global = name.starts_with("Global\\");
    const std::vector<std::string> path = NamePath(global, std::string_view(name).substr(global ? 7 : 0));
    for (size_t depth = path.size() - 1; depth-- > 0;) {
        Descriptor parent;
        int dir = folder;
        for (size_t k = 0; k < depth; ++k) {
            parent = Descriptor(openat(dir, path[k].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (parent.get() < 0) return;
            dir = parent.get();
        }
        if (unlinkat(dir, path[depth].c_str(), AT_REMOVEDIR) != 0) return;
    }
}

// Opens the file, making it when `create`: the descriptor, or -1 with errno.
int OpenFile(const NameFile& at, bool create) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
    const int fd = openat(at.dir, at.leaf.c_str(), flags, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (!Stat(fd, &st) || !S_ISREG(st.st_mode)) {  // a fifo or device in its place
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Whether the file's name still leads to the open file `fd`: not once the
// last holder of the name removed the file.
bool StillNamed(const NameFile& at, int fd) {
    struct stat named, open;
    return fstatat(at.dir, at.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && Stat(fd, &open) &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// ------------------------------------------------------------- the locks

struct flock Range(short type, off_t start, off_t length) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

// Takes a lock on bytes without waiting: 0, EAGAIN when another process
// holds a conflicting one, or another errno.
int TryLock(int fd, short type, off_t start, off_t length = 1) {
    struct flock lock = Range(type, start, length);
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    return errno == EACCES ? EAGAIN : errno;
}

// Whether another open file holds a lock on the byte: 1, 0, or -errno.
int LockedByOthers(int fd, off_t byte) {
    struct flock lock = Range(F_WRLCK, byte, 1);
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return -errno;
    return lock.l_type != F_UNLCK;
}

// Times a creation starts again because the file it locked had been removed
// by the name's last holder: each time, another process had to create and
// close the name in between, so this is never reached but by a flood.
constexpr int kAttempts = 16;

// Opens this process's hold on the named mutex `name`, making its file when
// needed: *file is the locked descriptor, or -1 when the name's last holder
// is removing the file (see Release): the mutex exists until it has, and the
// handle then holds nothing. False with the error in *error. *existed tells
// whether the mutex existed before.
bool CreateNamed(const std::string& name, int* file, bool* existed, DWORD* error) {
    bool again = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int folder = UserFolder(again, error);
        if (folder < 0) return false;
        NameFile at;
        Descriptor fd;
        if (Locate(folder, name, true, &at)) fd = Descriptor(OpenFile(at, true));
        if (fd.get() < 0) {
            if (errno == ENOENT) {
                // The kept folder was removed (opened again once), or a
                // folder of a long name by its last holder's close.
                again = attempt == 0;
                continue;
            }
            *error = ErrorOfErrno(errno);
            return false;
        }
        again = false;

        // The look at the joiners and the take of the main lock are one
        // request: a write lock on both bytes, granted only while no other
        // process holds either. Joiners are then let in again.
        Step(MutexStep::LookAtJoiners);
        Step(MutexStep::TakeMain);
        int result = TryLock(fd.get(), F_WRLCK, kMainByte, kJoinByte - kMainByte + 1);
        const bool made = result == 0;
        if (made) {
            struct flock open = Range(F_UNLCK, kJoinByte, 1);
            if (fcntl(fd.get(), F_OFD_SETLK, &open) != 0) {
                *error = ErrorOfErrno(errno);
                return false;  // the descriptor's close drops the lock
            }
        }
        if (result == EAGAIN) {
            // The mutex exists: join it.
            Step(MutexStep::Join);
            result = TryLock(fd.get(), F_RDLCK, kJoinByte);
        }
        if (result != 0 && result != EAGAIN) {
            *error = ErrorOfErrno(result);
            return false;
        }
        if (!StillNamed(at, fd.get())) continue;  // removed meanwhile: this file is no mutex any more
        // EAGAIN: both bytes are write-locked, by a last holder that has yet to
        // remove the file.
        *file = result == 0 ? fd.release() : -1;
        *existed = !made;
        Step(MutexStep::Held);
        return true;
    }
    *error = ERROR_GEN_FAILURE;
    return false;
}

// Opens this process's hold on the existing named mutex `name`, as
// CreateNamed does (*file -1 for a mutex whose file is being removed); false
// with the error in *error, ERROR_FILE_NOT_FOUND when no process holds the
// name. Makes no file.
bool OpenNamed(const std::string& name, int* file, DWORD* error) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int folder = UserFolder(false, error);
        if (folder < 0) return false;
        NameFile at;
        Descriptor fd;
        if (Locate(folder, name, false, &at)) fd = Descriptor(OpenFile(at, false));
        if (fd.get() < 0) {
            *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorOfErrno(errno);
            return false;
        }
        int held = LockedByOthers(fd.get(), kMainByte);
        if (held == 0) held = LockedByOthers(fd.get(), kJoinByte);
        if (held <= 0) {
            *error = held == 0 ? ERROR_FILE_NOT_FOUND : ErrorOfErrno(-held);
            return false;
        }
        Step(MutexStep::Join);
        const int result = TryLock(fd.get(), F_RDLCK, kJoinByte);
        if (result != 0 && result != EAGAIN) {
            *error = ErrorOfErrno(result);
            return false;
        }
        if (!StillNamed(at, fd.get())) continue;
        *file = result == 0 ? fd.release() : -1;
        Step(MutexStep::Held);
        return true;
    }
    *error = ERROR_GEN_FAILURE;
    return false;
}

// Gives up this process's hold on `name` (the caller holds Global().lock).
// When no other process holds a lock on the file, it is removed first,
// under a write lock on both bytes: a creator that finds them so is told
// that the mutex exists until the file is gone, and one that locks the file
// after its removal finds that its name leads elsewhere and starts again. A
// process stopped here holds the name as a stopped holder does, and holds up
// nobody. Closing the descriptor drops the locks. A file that the name no
// longer leads to is not removed: something else removed it, and the name's
// file now may be another holder's.
void Release(const std::string& name, const NamedMutex& hold) {
    if (hold.file < 0) return;
    // A child of fork shares its parent's lock on the file (one open file
    // description): closing its descriptor leaves the parent's hold as it
    // is, and the child must not take the parent's hold for the last one
    // and remove the name under it.
    if (hold.process == getpid() && hold.folder == g_folder.generation && g_folder.fd >= 0 &&
        TryLock(hold.file, F_WRLCK, kMainByte, kJoinByte - kMainByte + 1) == 0) {
        NameFile at;
        if (Locate(g_folder.fd, name, false, &at) && StillNamed(at, hold.file)) {
            Step(MutexStep::Remove);
            if (unlinkat(at.dir, at.leaf.c_str(), 0) == 0 && at.dir != g_folder.fd) RemoveFolders(g_folder.fd, name);
        }
    }
    close(hold.file);
}

// The name as the object namespace sees it, or an error: "Local\" is the
// session namespace that a plain name is in, "Global\" a namespace of its
// own, a name in a namespace is not empty, and no other backslash is allowed.
bool ObjectName(std::string_view name, std::string* out, DWORD* error) {
    if (name.size() > kMaxName) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    constexpr std::string_view kLocal = "Local\\";
    constexpr std::string_view kGlobal = "Global\\";
    std::string_view rest = name;
    std::string prefix;
    bool inNamespace = true;
    if (rest.starts_with(kLocal)) {
        rest.remove_prefix(kLocal.size());
    } else if (rest.starts_with(kGlobal)) {
        rest.remove_prefix(kGlobal.size());
        prefix = kGlobal;
    } else {
        inNamespace = false;
    }
    if (inNamespace && (rest.empty() || rest.front() == '\\')) {
        *error = ERROR_INVALID_NAME;  // an empty name in the namespace
        return false;
    }
    if (!inNamespace && !rest.empty() && rest.front() == '\\') {
        *error = ERROR_BAD_PATHNAME;
        return false;
    }
    if (rest.find('\\') != std::string_view::npos) {
        *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    *out = prefix;
    out->append(rest);
    return true;
}

// Adds a handle for `object` to the table (the caller holds Global().lock).
uintptr_t AddHandle(MutexObject&& object) {
    const uintptr_t handle = g_nextHandle;
    Handles().emplace(handle, std::move(object));
    g_nextHandle += 4;
    return handle;
}

// A new handle to the named mutex of `object.name`, which this process
// holds or takes a hold on through `take` (CreateNamed or OpenNamed; the
// caller holds Global().lock);
// 0 with the error in *error when it could not. *existed tells whether the
// mutex existed before.
template <typename Take>
uintptr_t NamedHandle(MutexObject&& object, bool* existed, DWORD* error, Take take) {
    // The process's other handles to the name share its hold; the first one
    // takes it. Threads of this process wait for each other here, never for
    // another process.
    auto& named = Named();
    auto it = named.find(object.name);
    *existed = it != named.end();
    if (!*existed) {
        int file = -1;
        if (!take(&file, existed, error)) return 0;
        try {
            it = named.emplace(object.name, NamedMutex{file, g_folder.generation, 0}).first;
        } catch (...) {
            if (file >= 0) close(file);
            throw;
        }
    }
    // An existing mutex is owned by whoever holds it.
    if (*existed) object.owned = false;
    try {
        const uintptr_t handle = AddHandle(std::move(object));
        ++it->second.handles;
        return handle;
    } catch (...) {
        if (it->second.handles == 0) {
            if (it->second.file >= 0) close(it->second.file);
            named.erase(it);
        }
        throw;
    }
}

}  // namespace

namespace ostrel::standin::detail {

void SetMutexStepHook(void (*hook)(ostrel::standin::MutexStep step)) {
    g_stepHook.store(hook, std::memory_order_release);
}

}  // namespace ostrel::standin::detail

extern "C" {

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    (void)lpMutexAttributes;  // access control does not apply here
    HRESULT code;
    if (ostrel::standin::detail::Intercept(Call::CreateMutexA, &code)) return Fail(static_cast<DWORD>(code));

    MutexObject object;
    object.owned = bInitialOwner != FALSE;
    if (object.owned) object.ownerThread = gettid();
    bool existed = false;
    uintptr_t handle;
    try {
        if (lpName != nullptr && lpName[0] != '\0') {
            DWORD error = 0;
            if (!ObjectName(lpName, &object.name, &error)) return Fail(error);
        }
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        if (object.name.empty()) {
            handle = AddHandle(std::move(object));
        } else {
            DWORD error = 0;
            const std::string name = object.name;
            handle = NamedHandle(std::move(object), &existed, &error,
                                 [&](int* file, bool* made, DWORD* failure) { return CreateNamed(name, file, made, failure); });
            if (handle == 0) return Fail(error);
        }
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    Global().mutexHandles.fetch_add(1, std::memory_order_relaxed);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(handle);
}

HANDLE OpenMutexA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    (void)dwDesiredAccess;  // access control does not apply here
    (void)bInheritHandle;   // no child process inherits a handle
    if (lpName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (lpName[0] == '\0') return Fail(ERROR_FILE_NOT_FOUND);  // no mutex has an empty name
    uintptr_t handle;
    try {
        MutexObject object;
        DWORD error = 0;
        if (!ObjectName(lpName, &object.name, &error)) return Fail(error);
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        bool existed = false;
        const std::string name = object.name;
        handle = NamedHandle(std::move(object), &existed, &error,
                             [&](int* file, bool* made, DWORD* failure) {
                                 *made = true;
                                 return OpenNamed(name, file, failure);
                             });
        if (handle == 0) return Fail(error);
    } catch (...) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    Global().mutexHandles.fetch_add(1, std::memory_order_relaxed);
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(handle);
}

BOOL CloseHandle(HANDLE hObject) {
    HRESULT code;
    if (ostrel::standin::detail::Intercept(Call::CloseHandle, &code)) {
        SetLastError(static_cast<DWORD>(code));
        return FALSE;
    }
    {
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        auto& handles = Handles();
        const auto it = handles.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (!it->second.name.empty()) {
            // The last handle of the process gives up its hold, and with the
            // last hold of all processes the name is free again.
            auto& named = Named();
            const auto hold = named.find(it->second.name);
            if (hold != named.end() && --hold->second.handles == 0) {
                Release(hold->first, hold->second);
                named.erase(hold);
            }
        }
        handles.erase(it);
    }
    Global().mutexHandles.fetch_sub(1, std::memory_order_relaxed);
    return TRUE;
}

}  // extern "C"
