// A second process for the mutex tests.
//
//   ostrel_mutex_holder probe <name>        creates the mutex <name>, closes it
//                                           and exits with GetLastError()
//                                           (0, or 183 when it existed)
//   ostrel_mutex_holder hold <name> <how>   creates and owns the mutex <name>,
//                                           signals the event <name>.ready, waits
//                                           for the event <name>.release, then
//                                           lets go: "close" closes the handle
//                                           and exits, "exit" exits holding it;
//                                           exits 183 at once if the name exists
#include <ostrel_platform/platform.h>

#include <cstring>
#include <string>

namespace {

constexpr DWORD kUsage = 2;
constexpr DWORD kNoEvent = 3;
constexpr DWORD kNoRelease = 4;
constexpr DWORD kReleaseWait = 30000;  // ms; the test gives up long before

HANDLE OpenNamedEvent(const std::string& name) { return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return kUsage;
    const std::string mode = argv[1];
    const std::string name = argv[2];

    if (mode == "probe" && argc == 3) {
        HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
        const DWORD error = GetLastError();
        if (mutex != nullptr) CloseHandle(mutex);
        return static_cast<int>(error);
    }
    if (mode != "hold" || argc != 4) return kUsage;
    const std::string how = argv[3];
    if (how != "close" && how != "exit") return kUsage;

    HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
    if (GetLastError() == ERROR_ALREADY_EXISTS) return ERROR_ALREADY_EXISTS;
    HANDLE ready = OpenNamedEvent(name + ".ready");
    HANDLE release = OpenNamedEvent(name + ".release");
    if (mutex == nullptr || ready == nullptr || release == nullptr) return kNoEvent;
    SetEvent(ready);
    if (WaitForSingleObject(release, kReleaseWait) != WAIT_OBJECT_0) return kNoRelease;
    if (how == "close") CloseHandle(mutex);
    ExitProcess(0);
}
