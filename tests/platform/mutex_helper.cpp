// Holds a named mutex for the mutex tests, in a process of its own.
//   platform_mutex_helper hold NAME   create now
//   platform_mutex_helper race NAME   create when a byte arrives on stdin
// Prints "new", "exists" or "error <code>", then keeps the handle until
// stdin reaches its end, closes it and exits.
#include <ostrel_platform/platform.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "race") != 0)) {
        std::fprintf(stderr, "usage: %s hold|race NAME\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "race") == 0 && std::getchar() == EOF) return 3;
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
