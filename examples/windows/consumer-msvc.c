/* A Windows application in MSVC form: compiled by clang for
 * x86_64-pc-windows-msvc and linked by lld-link against the SDK zip's
 * OSTREL_*.lib import libraries. It has no C runtime: its own entry point,
 * and of the system only kernel32 (WriteFile, ExitProcess). Exits 0 when
 * every call gives the expected result. */
#include "calls.h"

#include <ostrel/version.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

/* The compiler may call memset for a zeroed record. */
void* memset(void* target, int value, size_t size) {
    volatile unsigned char* p = (volatile unsigned char*)target;
    while (size-- > 0) *p++ = (unsigned char)value;
    return target;
}

static void Write(const char* text) {
    unsigned long n = 0, written = 0;
    while (text[n] != 0) ++n;
    WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static void WriteHex(uint32_t value) {
    char text[12] = "0x";
    for (int i = 0; i < 8; ++i) text[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
    text[10] = 0;
    Write(text);
}

void mainCRTStartup(void) {
    CamHandle cam;
    OSL_RESULT got[EXAMPLE_CALL_COUNT];
    unsigned failures = 0;
    memset(&cam, 0, sizeof cam);
    Write("ostrel " OSTREL_VERSION_STRING " (MSVC-style link)\r\n");
    RunExampleCalls(&cam, got);
    for (int i = 0; i < EXAMPLE_CALL_COUNT; ++i) {
        Write(kExampleCalls[i].name);
        Write(" ");
        WriteHex((uint32_t)got[i]);
        if (got[i] == kExampleCalls[i].expected) {
            Write(" ok\r\n");
        } else {
            Write(" WRONG\r\n");
            ++failures;
        }
    }
    Write(failures == 0 ? "consumer ok\r\n" : "consumer FAILED\r\n");
    ExitProcess(failures == 0 ? 0 : 1);
}
