/* A Windows application built with mingw-w64 against the SDK zip (its
 * headers and libOSTREL_*.dll.a import libraries). Prints every call and
 * exits 0 when each result is the expected one. Usage: consumer-mingw KEY */
#include "calls.h"

#include <ostrel/version.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* key = argc > 1 ? argv[1] : "OSTRELWINE0000001";
    int failures = 0;
    CamHandle cam;
    OSL_RESULT got[EXAMPLE_CALL_COUNT];
    memset(&cam, 0, sizeof cam);
    printf("ostrel %s\n", OSTREL_VERSION_STRING);
    RunExampleCalls(&cam, got);
    for (int i = 0; i < EXAMPLE_CALL_COUNT; ++i) {
        int ok = got[i] == kExampleCalls[i].expected;
        printf("%-40s 0x%08lX %s\n", kExampleCalls[i].name, (unsigned long)(uint32_t)got[i], ok ? "ok" : "WRONG");
        failures += !ok;
    }
    /* A real open: COM and the WIA device manager, then discovery. */
    OSL_RESULT r = osl_CamOpen(key, &cam);
    printf("%-40s 0x%08lX\n", "osl_CamOpen(key)", (unsigned long)(uint32_t)r);
    if (r == OSL_S_OK) {
        osl_CamClose(&cam);
    } else if (cam.extras != NULL || cam.mutex != NULL) {
        printf("a failed open left the handle open\n");
        ++failures;
    }
    printf("%s\n", failures == 0 ? "consumer ok" : "consumer FAILED");
    return failures == 0 ? 0 : 1;
}
