// One of the processes that race to open a key: registers a camera for the
// key in its own device table, then on each "open" line from stdin opens the
// key and prints the result code; on each "close" line closes what it opened
// and prints "closed". Ends at the end of stdin.
#include <ostrel/ostrel.h>
#include <ostrel_standin/control.h>

#include <cstdio>
#include <cstring>
#include <string>

#ifndef OSTREL_VENDOR_ID
#error "OSTREL_VENDOR_ID must be defined"
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <device key>\n", argv[0]);
        return 2;
    }
    const std::string key = argv[1];
    const std::string pnp = std::string("USB\\VID_") + OSTREL_VENDOR_ID + "&PID_0272\\" + key;
    ostrel::standin::AddDevice(ostrel::standin::CameraDevice("{RACER}\\" + key, pnp));

    CamHandle handle{};
    char line[32];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (std::strncmp(line, "open", 4) == 0) {
            std::printf("0x%08X\n", static_cast<unsigned>(osl_CamOpen(key.c_str(), &handle)));
        } else {
            const bool open = handle.extras != nullptr;
            if (open && osl_CamClose(&handle) != OSL_S_OK) return 1;
            std::printf("closed\n");
        }
        std::fflush(stdout);
    }
    return handle.extras == nullptr ? 0 : 1;
}
