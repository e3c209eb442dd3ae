/* A short camera session in C, with the errors an application meets:
 * usage `session SERIAL`. Exits 0 when every result is the expected one. */
#include <ostrel/ostrel.h>
#include <ostrel/version.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(const char* what, OSL_RESULT got, OSL_RESULT want) {
    if (got == want) return;
    fprintf(stderr, "%s: 0x%08lX, expected 0x%08lX\n", what, (unsigned long)(uint32_t)got,
            (unsigned long)(uint32_t)want);
    ++failures;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: session SERIAL\n");
        return 2;
    }
#if OSTREL_VERSION_NUMBER < 0x000100
#error "this example needs ostrel 0.1 or later"
#endif
    printf("ostrel %d.%d.%d\n", OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR, OSTREL_VERSION_PATCH);

    CamHandle cam;
    memset(&cam, 0, sizeof cam);
    uint8_t* frame = NULL;
    uint32_t frameLength = 0;

    /* Argument checks come before anything else, and a closed handle is
     * refused by every operation. */
    expect("open without a key", osl_CamOpen(NULL, &cam), OSL_E_INVALIDARG);
    expect("open with a 15-character key", osl_CamOpen("OSTRELSHORTKEY1", &cam), OSL_E_INVALIDARG);
    expect("frame on a closed handle", osl_GetCamViewFrame(&cam, &frame, &frameLength), OSL_E_NOINTERFACE);
    expect("close of a closed handle", osl_CamClose(&cam), OSL_E_NOINTERFACE);

    OSL_RESULT r = osl_CamOpen(argv[1], &cam);
    if (r != OSL_S_OK) {
        fprintf(stderr, "osl_CamOpen(%s): 0x%08lX\n", argv[1], (unsigned long)(uint32_t)r);
        return 1;
    }

    /* The key is marked while the handle is open. */
    CamHandle second;
    memset(&second, 0, sizeof second);
    expect("second open of the key", osl_CamOpen(argv[1], &second), OSL_E_INVALIDARG);
    expect("open of an open handle", osl_CamOpen(argv[1], &cam), OSL_E_OUTOFMEMORY);

    uint8_t request[64], response[64];
    uint32_t requestLength = sizeof request, responseLength = sizeof response;
    expect("last command before any", osl_GetLastCommandData(&cam, request, &requestLength, response, &responseLength),
           OSL_E_PENDING);

    uint8_t status[256];
    uint32_t statusLength = 0;
    expect("status page 0", osl_GetCamStatus2(&cam, 0, 0, 0, status, sizeof status, &statusLength), OSL_S_OK);
    expect("status into a 1-byte buffer", osl_GetCamStatus2(&cam, 0, 0, 0, status, 1, &statusLength),
           OSL_E_OUTOFMEMORY);
    printf("status page 0: %u bytes\n", statusLength);

    expect("view frame", osl_GetCamViewFrame(&cam, &frame, &frameLength), OSL_S_OK);
    if (frameLength <= OSL_RESPONSE_HEADER_SIZE || frame[0] != 0xFF || frame[1] != 0xD8) ++failures;
    printf("view frame: %u bytes with the response header\n", frameLength);

    /* The frame's response block does not fit 64 bytes. */
    expect("last command into 64 bytes", osl_GetLastCommandData(&cam, request, &requestLength, response, &responseLength),
           OSL_E_OUTOFMEMORY);

    expect("close", osl_CamClose(&cam), OSL_S_OK);
    expect("close again", osl_CamClose(&cam), OSL_E_NOINTERFACE);
    expect("open after close", osl_CamOpen(argv[1], &second), OSL_S_OK);
    expect("close of the second handle", osl_CamClose(&second), OSL_S_OK);

    printf("%s\n", failures == 0 ? "session ok" : "session FAILED");
    return failures == 0 ? 0 : 1;
}
