/* An application of its own Windows-named functions, as ported Windows code
 * with shims has them, exported to the whole process: the kit must neither
 * call them nor be changed by them. It opens and closes a virtual camera
 * (OSTREL_VIRTUAL_CAMERAS) and fails when any of its functions was called
 * from the kit or the open did not succeed. */
#define _POSIX_C_SOURCE 200809L
#include <ostrel/ostrel.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int taken;  /* calls of the functions below */

/* Each answers as its Windows namesake never would for the kit's calls. */
uint32_t GetLastError(void) {
    ++taken;
    return 87; /* ERROR_INVALID_PARAMETER */
}
void SetLastError(uint32_t code) {
    (void)code;
    ++taken;
}
int32_t CloseHandle(void* handle) {
    (void)handle;
    ++taken;
    return 0;
}
void* CreateMutexA(void* attributes, int32_t owner, const char* name) {
    (void)attributes, (void)owner, (void)name;
    ++taken;
    return NULL;
}
int32_t CoInitialize(void* reserved) {
    (void)reserved;
    ++taken;
    return (int32_t)0x80004005; /* E_FAIL */
}
int32_t CoInitializeEx(void* reserved, uint32_t flags) {
    (void)reserved, (void)flags;
    ++taken;
    return (int32_t)0x80004005;
}
void CoUninitialize(void) { ++taken; }
void* CoTaskMemAlloc(size_t bytes) {
    (void)bytes;
    ++taken;
    return NULL;
}

int main(void) {
    /* A serial of this process: keys name machine-wide mutexes. */
    char serial[32];
    snprintf(serial, sizeof serial, "APPNAMES%08ld", (long)getpid() % 100000000L);
    if (setenv("OSTREL_VIRTUAL_CAMERAS", serial, 1) != 0) return 2;

    CamHandle cam = {0};
    const OSL_RESULT opened = osl_CamOpen(serial, &cam);
    const int duringOpen = taken;
    const OSL_RESULT closed = opened == OSL_S_OK ? osl_CamClose(&cam) : OSL_S_OK;
    const int duringClose = taken - duringOpen;
    printf("open 0x%08x, close 0x%08x, own functions called %d times in open, %d in close\n", (unsigned)opened,
           (unsigned)closed, duringOpen, duringClose);

    /* The application's own calls still reach its own functions. */
    const int ownCall = GetLastError() == 87 && taken == duringOpen + duringClose + 1;
    return opened == OSL_S_OK && closed == OSL_S_OK && duringOpen == 0 && duringClose == 0 && ownCall ? 0 : 1;
}
