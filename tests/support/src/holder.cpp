// Holds a named mutex or a device key in a process of its own, for the tests
// that need another process:
//
//   ostrel_test_holder mutex NAME   creates (and owns) the mutex NAME and
//                                   prints "new", "exists" or "error <code>"
//   ostrel_test_holder mutex NAME STEP
//                                   the same, on the stand-in stopping itself
//                                   (SIGSTOP) at that step of the creation,
//                                   the number of an ostrel::standin::MutexStep
//   ostrel_test_holder race NAME    the same, once a line arrives on stdin
//   ostrel_test_holder probe NAME   creates the mutex NAME, closes it and
//                                   exits with GetLastError() (0, or 183
//                                   when the name existed)
//   ostrel_test_holder key KEY      on Linux first adds a camera for KEY to
//                                   its stand-in; then for each line "open"
//                                   opens KEY and prints open's result as
//                                   0x%08X, for each "close" closes what it
//                                   opened and prints "closed"
//
// A line "exit" ends the process at once, holding what it holds. Otherwise
// the mutex is held until a line or the end of stdin arrives, and closed
// then (exit code 0); the key mode ends at the end of stdin, closing a
// handle still open and reporting it with exit code 1.
#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>
#include <ostrel_test/camera_pnp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <ostrel_standin/control.h>

#include <csignal>
#include <unistd.h>
#endif

namespace {

#if !defined(_WIN32)
int g_stopAt = -1;

void StopAtStep(ostrel::standin::MutexStep step) {
    if (static_cast<int>(step) == g_stopAt) raise(SIGSTOP);
}
#endif

constexpr int kUsage = 2;

// The next line of stdin without its line end; false at the end of stdin.
bool ReadLine(std::string* text) {
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
    *text = line;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return true;
}

// Ends the process without closing anything: the system must free the
// names this process held.
[[noreturn]] void ExitHolding() {
    std::fflush(stdout);
#if defined(_WIN32)
    ExitProcess(0);
#else
    _exit(0);
#endif
}

void Report(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

int HoldMutex(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    const DWORD error = GetLastError();
    char text[32];
    if (mutex == nullptr)
        std::snprintf(text, sizeof text, "error %u", static_cast<unsigned>(error));
    else
        std::snprintf(text, sizeof text, "%s", error == ERROR_ALREADY_EXISTS ? "exists" : "new");
    Report(text);
    std::string line;
    if (ReadLine(&line) && line == "exit") ExitHolding();
    if (mutex != nullptr) CloseHandle(mutex);
    return 0;
}

int Probe(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    const DWORD error = GetLastError();
    if (mutex != nullptr) CloseHandle(mutex);
    return static_cast<int>(error);
}

int HoldKey(const std::string& key) {
#if !defined(_WIN32)
    ostrel::standin::AddDevice(ostrel::standin::CameraDevice("{HOLDER}\\" + key, ostrel::test::CameraPnp(key)));
#endif
    CamHandle handle{};
    std::string line;
    while (ReadLine(&line)) {
        if (line == "exit") ExitHolding();
        if (line == "open") {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(osl_CamOpen(key.c_str(), &handle)));
            Report(text);
        } else if (line == "close") {
            if (handle.extras != nullptr && osl_CamClose(&handle) != OSL_S_OK) return 1;
            Report("closed");
        }
    }
    if (handle.extras == nullptr) return 0;
    osl_CamClose(&handle);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
#if !defined(_WIN32)
    if (mode == "mutex" && argc == 4) {
        g_stopAt = std::atoi(argv[3]);
        ostrel::standin::SetMutexStepHook(StopAtStep);
        return HoldMutex(argv[2]);
    }
#endif
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s mutex|race|probe|key NAME\n", argv[0]);
        return kUsage;
    }
    if (mode == "mutex") return HoldMutex(argv[2]);
    if (mode == "race") {
        std::string go;
        ReadLine(&go);
        return HoldMutex(argv[2]);
    }
    if (mode == "probe") return Probe(argv[2]);
    if (mode == "key") return HoldKey(argv[2]);
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return kUsage;
}
