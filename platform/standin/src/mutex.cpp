// Kernel mutex handles. A named mutex is shared by every process of the
// machine and exists while any process holds a handle to it.
//
// A process that holds handles to a named mutex keeps one abstract
// unix-domain socket bound for it, however many handles it has; the kernel
// drops the address when that socket is closed, also when the process dies in
// any way, and abstract addresses leave nothing in the file system. Binding
// an address is atomic across processes, and nothing here ever waits for
// another process: a creator that is stopped part-way holds up nobody.
//
// Every name has a main address and a row of join slots. The process that
// binds the main address holds the mutex through it. A process that finds
// the main address bound opens the existing mutex and holds it through the
// first free join slot, so the mutex outlives its creator while joiners hold
// it. Before binding the main address a creator looks at the join slots:
// joiners that are there then hold a mutex whose creator has gone, and the
// creator opens that mutex rather than making a new one. Joiners that arrive
// after the main address was bound are not looked at by its holder, which is
// why the look comes first: of creators racing for a name nobody holds,
// exactly one makes it.
#include "internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

using ostrel::standin::Call;
using ostrel::standin::MutexStep;
using ostrel::standin::detail::Global;

constexpr int kJoinSlots = 64;            // processes that may hold an existing mutex at a time
constexpr size_t kMaxName = 260;          // MAX_PATH

// A named mutex as this process holds it: its bound socket, shared by all
// of the process's handles to it.
struct NamedMutex {
    int socket = -1;
    unsigned handles = 0;
};

struct MutexObject {
    std::string key;  // the name's hash text for a named mutex; empty for an unnamed one
    bool owned = false;
    pid_t ownerThread = 0;
};

// Handle table and named mutexes of this process, guarded by Global().lock.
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
    return error == EMFILE || error == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY;
}

uint64_t Fnv1a(std::string_view text) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// The abstract address of a name's main address (slot < 0) or join slot.
struct Address {
    sockaddr_un un{};
    socklen_t size = 0;

    Address(const std::string& key, int slot) {
        un.sun_family = AF_UNIX;
        // sun_path[0] stays 0: abstract.
        const int length = slot < 0 ? std::snprintf(un.sun_path + 1, sizeof un.sun_path - 1, "ostrel-named-mutex/%s", key.c_str())
                                    : std::snprintf(un.sun_path + 1, sizeof un.sun_path - 1, "ostrel-named-mutex/%s/%d", key.c_str(), slot);
        size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&un); }
};

int NewSocket() { return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

class Socket {
public:
    Socket() : fd_(NewSocket()) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Which join slots are bound, one bit each; false with the error in *error
// when the look failed. A datagram socket connects to a bound datagram
// address and is refused by an unbound one, and it can connect again and
// again, so one socket looks at every slot and binds nothing.
bool BoundJoinSlots(const std::string& key, uint64_t* bound, DWORD* error) {
    static_assert(kJoinSlots <= 64, "one bit per slot");
    Socket probe;
    if (probe.get() < 0) {
        *error = ErrorOfErrno(errno);
        return false;
    }
    *bound = 0;
    for (int k = 0; k < kJoinSlots; ++k) {
        const Address slot(key, k);
        // Only a bound address answers EPROTOTYPE (a socket of another type)
        // or EPERM (a socket connected elsewhere).
        if (connect(probe.get(), slot.get(), slot.size) == 0 || errno == EPROTOTYPE || errno == EPERM) {
            *bound |= uint64_t{1} << k;
        } else if (errno != ECONNREFUSED) {
            *error = ErrorOfErrno(errno);
            return false;
        }
    }
    return true;
}

// Opens this process's hold on the named mutex with hash text `key`: the
// bound socket, or -1 with the error in *error. *existed tells whether the
// mutex existed before.
int OpenNamed(const std::string& key, bool* existed, DWORD* error) {
    Step(MutexStep::LookAtJoiners);
    uint64_t joiners = 0;
    if (!BoundJoinSlots(key, &joiners, error)) return -1;

    Step(MutexStep::BindMain);
    Socket own;
    if (own.get() < 0) {
        *error = ErrorOfErrno(errno);
        return -1;
    }
    const Address main(key, -1);
    if (bind(own.get(), main.get(), main.size) == 0) {
        *existed = joiners != 0;
        Step(MutexStep::Held);
        return own.release();
    }
    if (errno != EADDRINUSE) {
        *error = ErrorOfErrno(errno);
        return -1;
    }

    // The mutex exists: join it. A failed bind leaves the socket unbound.
    Step(MutexStep::Join);
    for (int k = 0; k < kJoinSlots; ++k) {
        if (joiners & (uint64_t{1} << k)) continue;
        const Address slot(key, k);
        if (bind(own.get(), slot.get(), slot.size) == 0) {
            *existed = true;
            Step(MutexStep::Held);
            return own.release();
        }
        if (errno != EADDRINUSE) {
            *error = ErrorOfErrno(errno);
            return -1;
        }
    }
    *error = ERROR_TOO_MANY_OPEN_FILES;  // more joiners than the stand-in has slots for
    return -1;
}

// Joins the existing named mutex with hash text `key` through a free join
// slot, as OpenMutexA does: the bound socket, or -1 with the error in
// *error, ERROR_FILE_NOT_FOUND when no process holds the name. Never binds
// the main address, so a creator racing with it is not told that the name
// exists unless some process held it.
int JoinExisting(const std::string& key, DWORD* error) {
    uint64_t joiners = 0;
    if (!BoundJoinSlots(key, &joiners, error)) return -1;
    if (joiners == 0) {
        Socket probe;
        if (probe.get() < 0) {
            *error = ErrorOfErrno(errno);
            return -1;
        }
        const Address main(key, -1);
        if (connect(probe.get(), main.get(), main.size) != 0 && errno != EPROTOTYPE && errno != EPERM) {
            *error = errno == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : ErrorOfErrno(errno);
            return -1;
        }
    }
    Socket own;
    if (own.get() < 0) {
        *error = ErrorOfErrno(errno);
        return -1;
    }
    for (int k = 0; k < kJoinSlots; ++k) {
        if (joiners & (uint64_t{1} << k)) continue;
        const Address slot(key, k);
        if (bind(own.get(), slot.get(), slot.size) == 0) return own.release();
        if (errno != EADDRINUSE) {
            *error = ErrorOfErrno(errno);
            return -1;
        }
    }
    *error = ERROR_TOO_MANY_OPEN_FILES;
    return -1;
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

// The hash text of a mutex name, or false with the error of a bad name.
bool HashText(const char* lpName, std::string* key, DWORD* error) {
    std::string name;
    if (!ObjectName(lpName, &name, error)) return false;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(name)));
    *key = hex;
    return true;
}

// Adds a handle for `object` to the table (the caller holds Global().lock).
uintptr_t AddHandle(MutexObject&& object) {
    const uintptr_t handle = g_nextHandle;
    Handles().emplace(handle, std::move(object));
    g_nextHandle += 4;
    return handle;
}

}  // namespace

namespace ostrel::standin {

void SetMutexStepHook(void (*hook)(MutexStep step)) { g_stepHook.store(hook, std::memory_order_release); }

}  // namespace ostrel::standin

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
            if (!HashText(lpName, &object.key, &error)) return Fail(error);
        }
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        if (object.key.empty()) {
            handle = AddHandle(std::move(object));
        } else {
            // The process's other handles to the name share its hold; the
            // first one takes it. Threads of this process wait for each
            // other here, never for another process.
            auto& named = Named();
            auto it = named.find(object.key);
            existed = it != named.end();
            if (!existed) {
                DWORD error = 0;
                const int socket = OpenNamed(object.key, &existed, &error);
                if (socket < 0) return Fail(error);
                try {
                    it = named.emplace(object.key, NamedMutex{socket, 0}).first;
                } catch (...) {
                    close(socket);
                    throw;
                }
            }
            // An existing mutex is owned by whoever holds it.
            if (existed) object.owned = false;
            try {
                handle = AddHandle(MutexObject(object));
            } catch (...) {
                if (it->second.handles == 0) {
                    close(it->second.socket);
                    named.erase(it);
                }
                throw;
            }
            ++it->second.handles;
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
    (void)bInheritHandle;   // nor do child processes inherit handles
    if (lpName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    uintptr_t handle;
    try {
        MutexObject object;
        DWORD error = 0;
        if (lpName[0] == '\0') return Fail(ERROR_FILE_NOT_FOUND);  // no mutex has an empty name
        if (!HashText(lpName, &object.key, &error)) return Fail(error);
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        auto& named = Named();
        auto it = named.find(object.key);
        if (it == named.end()) {
            const int socket = JoinExisting(object.key, &error);
            if (socket < 0) return Fail(error);
            try {
                it = named.emplace(object.key, NamedMutex{socket, 0}).first;
            } catch (...) {
                close(socket);
                throw;
            }
        }
        try {
            handle = AddHandle(MutexObject(object));
        } catch (...) {
            if (it->second.handles == 0) {
                close(it->second.socket);
                named.erase(it);
            }
            throw;
        }
        ++it->second.handles;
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
        if (!it->second.key.empty()) {
            // The last handle of the process gives up its hold, and with the
            // last hold of all processes the name is free again.
            auto& named = Named();
            const auto hold = named.find(it->second.key);
            if (hold != named.end() && --hold->second.handles == 0) {
                close(hold->second.socket);
                named.erase(hold);
            }
        }
        handles.erase(it);
    }
    Global().mutexHandles.fetch_sub(1, std::memory_order_relaxed);
    return TRUE;
}

}  // extern "C"
