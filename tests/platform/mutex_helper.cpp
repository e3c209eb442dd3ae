// Holds a named mutex for the mutex tests, in a process of its own.
//   platform_mutex_helper hold NAME   create now
//   platform_mutex_helper race NAME   create when a byte arrives on stdin
//   platform_mutex_helper hold NAME STEP
//                                     (stand-in) create now, stopping itself
//                                     (SIGSTOP) at that step of the creation,
//                                     the number of an ostrel::standin::MutexStep
// Prints "new", "exists" or "error <code>", then keeps the handle until
// stdin reaches its end, closes it and exits.
#include <ostrel_platform/platform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <ostrel_standin/control.h>

#include <csignal>

namespace {

int g_stopAt = -1;

void StopAtStep(ostrel::standin::MutexStep step) {
    if (static_cast<int>(step) == g_stopAt) raise(SIGSTOP);
}

}  // namespace
#endif

int main(int argc, char** argv) {
    const bool hold = argc >= 3 && std::strcmp(argv[1], "hold") == 0;
    const bool race = argc == 3 && std::strcmp(argv[1], "race") == 0;
#if defined(_WIN32)
    const int maxArgs = 3;
#else
    const int maxArgs = 4;
#endif
    if (!(hold && argc <= maxArgs) && !race) {
        std::fprintf(stderr, "usage: %s hold NAME | race NAME\n", argv[0]);
        return 2;
    }
#if !defined(_WIN32)
    if (argc == 4) {
        g_stopAt = std::atoi(argv[3]);
        ostrel::standin::SetMutexStepHook(StopAtStep);
    }
#endif
    if (race && std::getchar() == EOF) return 3;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, argv[2]);
    const DWORD error = GetLastError();
    if (mutex == nullptr)
        std::printf("error %u\n", static_cast<unsigned>(error));
    else
        std::printf("%s\n", error == ERROR_ALREADY_EXISTS ? "exists" : "new");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    if (mutex != nullptr) CloseHandle(mutex);
    return 0;
}
