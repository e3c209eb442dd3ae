// Holds a device key open in a process of its own: registers a camera for
// the key in the stand-in, opens it, writes "READY" (or "FAILED <code>") on
// stdout, and closes the handle when a line or the end of stdin arrives.
#include <ostrel/ostrel.h>
#include <ostrel_standin/control.h>

#include <cstdio>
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
    ostrel::standin::AddDevice(ostrel::standin::CameraDevice("{HOLDER}\\" + key, pnp));

    CamHandle handle{};
    const OSL_RESULT result = osl_CamOpen(key.c_str(), &handle);
    if (result != OSL_S_OK) {
        std::printf("FAILED 0x%08X\n", static_cast<unsigned>(result));
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);

    char line[16];
    (void)std::fgets(line, sizeof line, stdin);
    return osl_CamClose(&handle) == OSL_S_OK ? 0 : 1;
}
