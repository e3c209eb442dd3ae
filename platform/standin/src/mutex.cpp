// Kernel mutex handles. A named mutex is shared by every process of the
// machine and exists while any process holds a handle to it.
//
// Each handle to a named mutex keeps one abstract unix-domain socket bound
// under a slot address derived from the name. The kernel drops such an
// address when its socket is closed, also when its process dies in any way,
// and abstract addresses leave nothing in the file system. A creator first
// binds the name's gate address, which serialises creators of one name
// across processes, then probes the slots: an occupied slot means the mutex
// exists; the first free slot becomes the new handle's.
#include "internal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using ostrel::standin::Call;
using ostrel::standin::detail::Global;

constexpr int kSlots = 64;                // handles to one name at a time, over all processes
constexpr size_t kMaxName = 260;          // MAX_PATH
constexpr DWORD kErrorPathNotFound = 3;   // ERROR_PATH_NOT_FOUND
constexpr DWORD kErrorNameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
constexpr DWORD kErrorTimeout = 1460;     // ERROR_TIMEOUT
constexpr auto kGateTimeout = std::chrono::seconds(10);

struct MutexObject {
    int socket = -1;  // slot socket of a named mutex; -1 for an unnamed one
    bool owned = false;
    pid_t ownerThread = 0;
};

// Handle table of this process, guarded by Global().lock.
std::map<uintptr_t, MutexObject>& Handles() {
    static auto* const handles = new std::map<uintptr_t, MutexObject>;
    return *handles;
}
uintptr_t g_nextHandle = 0x1000;  // handle values are multiples of 4, as on Windows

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

// Binds `fd` to the abstract address `name` (no leading NUL in `name`).
int BindAbstract(int fd, const char* name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    std::memcpy(address.sun_path + 1, name, length);  // sun_path[0] stays 0: abstract
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), size);
}

int NewSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Takes the gate of the name with hash text `hex`: a socket bound to the
// gate address, or -1 with the error in *error.
int TakeGate(const char* hex, DWORD* error) {
    char name[64];
    std::snprintf(name, sizeof name, "ostrel-mutex-gate/%s", hex);
    const int gate = NewSocket();
    if (gate < 0) {
        *error = ErrorOfErrno(errno);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kGateTimeout;
    long pauseNs = 20'000;
    while (BindAbstract(gate, name) != 0) {
        if (errno != EADDRINUSE || std::chrono::steady_clock::now() > deadline) {
            *error = errno == EADDRINUSE ? kErrorTimeout : ErrorOfErrno(errno);
            close(gate);
            return -1;
        }
        // Another creator of the same name is probing: it is done in well
        // under a millisecond.
        timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < 1'000'000) pauseNs *= 2;
    }
    return gate;
}

// Opens a handle to the named mutex whose name hashes to `hex`: the bound
// slot socket, or -1 with the error in *error. *existed tells whether the
// mutex had a handle elsewhere before.
int OpenNamed(const char* hex, bool* existed, DWORD* error) {
    const int gate = TakeGate(hex, error);
    if (gate < 0) return -1;
    int own = -1;
    int probe = -1;
    bool exists = false;
    char name[80];
    for (int k = 0; k < kSlots && !(own >= 0 && exists); ++k) {
        if (probe < 0 && (probe = NewSocket()) < 0) break;
        std::snprintf(name, sizeof name, "ostrel-mutex/%s/%d", hex, k);
        if (BindAbstract(probe, name) == 0) {
            if (own < 0)
                own = probe;
            else
                close(probe);  // a free slot after ours: only probed
            probe = -1;
        } else if (errno == EADDRINUSE) {
            exists = true;  // an unbound socket can be tried on the next slot
        } else {
            break;
        }
    }
    const int failure = errno;
    if (probe >= 0) close(probe);
    close(gate);
    if (own < 0) {
        // Every slot taken: the name has more handles than the stand-in holds.
        *error = exists ? ERROR_TOO_MANY_OPEN_FILES : ErrorOfErrno(failure);
        return -1;
    }
    *existed = exists;
    return own;
}

// The name as the object namespace sees it, or an error: "Local\" is the
// session namespace that a plain name is in, "Global\" a namespace of its
// own, and no other backslash is allowed.
bool ObjectName(std::string_view name, std::string* out, DWORD* error) {
    if (name.size() > kMaxName) {
        *error = kErrorNameTooLong;
        return false;
    }
    constexpr std::string_view kLocal = "Local\\";
    constexpr std::string_view kGlobal = "Global\\";
    std::string_view rest = name;
    std::string prefix;
    if (rest.starts_with(kLocal)) {
        rest.remove_prefix(kLocal.size());
    } else if (rest.starts_with(kGlobal)) {
        rest.remove_prefix(kGlobal.size());
        prefix = kGlobal;
    }
    if (rest.find('\\') != std::string_view::npos) {
        *error = kErrorPathNotFound;
        return false;
    }
    *out = prefix;
    out->append(rest);
    return true;
}

}  // namespace

extern "C" {

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    (void)lpMutexAttributes;  // access control does not apply here
    HRESULT code;
    if (ostrel::standin::detail::Intercept(Call::CreateMutexA, &code)) return Fail(static_cast<DWORD>(code));

    MutexObject object;
    object.owned = bInitialOwner != FALSE;
    if (object.owned) object.ownerThread = gettid();
    bool existed = false;
    if (lpName != nullptr && lpName[0] != '\0') {
        std::string name;
        DWORD error = 0;
        try {
            if (!ObjectName(lpName, &name, &error)) return Fail(error);
        } catch (...) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(name)));
        object.socket = OpenNamed(hex, &existed, &error);
        if (object.socket < 0) return Fail(error);
        // An existing mutex is owned by whoever holds it.
        if (existed) object.owned = false;
    }

    uintptr_t handle;
    try {
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        handle = g_nextHandle;
        Handles().emplace(handle, object);
        g_nextHandle += 4;
    } catch (...) {
        if (object.socket >= 0) close(object.socket);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    Global().mutexHandles.fetch_add(1, std::memory_order_relaxed);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(handle);
}

BOOL CloseHandle(HANDLE hObject) {
    HRESULT code;
    if (ostrel::standin::detail::Intercept(Call::CloseHandle, &code)) {
        SetLastError(static_cast<DWORD>(code));
        return FALSE;
    }
    MutexObject object;
    {
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        auto& handles = Handles();
        const auto it = handles.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = it->second;
        handles.erase(it);
    }
    if (object.socket >= 0) close(object.socket);
    Global().mutexHandles.fetch_sub(1, std::memory_order_relaxed);
    return TRUE;
}

}  // extern "C"
