// Holds a named mutex for the mutex tests, in a process of its own.
//   standin_mutex_helper hold NAME   create now
//   standin_mutex_helper race NAME   create when a byte arrives on stdin
// Prints "new", "exists" or "error <code>", then keeps the handle until
// stdin reaches its end, closes it and exits.
#include <ostrel_standin/win32.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "hold") != 0 && std::strcmp(argv[1], "race") != 0)) {
        std::fprintf(stderr, "usage: %s hold|race NAME\n", argv[0]);
        return 2;
    }
    char byte;
    if (std::strcmp(argv[1], "race") == 0 && read(0, &byte, 1) != 1) return 3;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, argv[2]);
    const DWORD error = GetLastError();
    if (mutex == nullptr)
        std::printf("error %u\n", static_cast<unsigned>(error));
    else
        std::printf("%s\n", error == ERROR_ALREADY_EXISTS ? "exists" : "new");
    std::fflush(stdout);
    while (read(0, &byte, 1) > 0) {
    }
    if (mutex != nullptr) CloseHandle(mutex);
    return 0;
}
