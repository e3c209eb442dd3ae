/* A whole camera session in C: usage `session SERIAL`. Exits 0 when every
 * call succeeds and the answers hold together. */
#include <ostrel/ostrel.h>
#include <ostrel/version.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static int check(const char* call, OSL_RESULT r) {
    if (r == OSL_S_OK) return 1;
    fprintf(stderr, "%s failed: 0x%08lX\n", call, (unsigned long)(uint32_t)r);
    ++failures;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: session SERIAL\n");
        return 2;
    }
    printf("ostrel %s\n", OSTREL_VERSION_STRING);

    CamHandle cam;
    memset(&cam, 0, sizeof cam);
    OSL_RESULT r = osl_CamOpen(argv[1], &cam);
    if (r == OSL_S_NO_CAMERA) {
        fprintf(stderr, "no camera with key %s\n", argv[1]);
        return 1;
    }
    if (!check("osl_CamOpen", r)) return 1;

    CamDataGrp5 group;
    if (check("osl_GetCamDataGrp5", osl_GetCamDataGrp5(&cam, &group)))
        printf("data group 5: field mask 0x%04X\n", group.fieldMask);

    CamCanSetInfo5 settings;
    if (check("osl_GetCamCanSetInfo5", osl_GetCamCanSetInfo5(&cam, &settings))) {
        printf("settings: %u\n", settings.itemCount);
        if (settings.itemCount == 0) ++failures;
        check("osl_FreeArrayMemory", osl_FreeArrayMemory(&settings));
    }

    PictFileInfo2 files[16];
    int32_t fileCount = 0;
    uint8_t* raw = NULL;
    uint32_t rawLength = 0;
    uint32_t movie = 0, movieSize = 0;
    if (check("osl_GetPictFileInfo2", osl_GetPictFileInfo2(&cam, files, 16, &fileCount, &raw, &rawLength))) {
        printf("files: %d\n", fileCount);
        for (int32_t i = 0; i < fileCount && i < 16; ++i)
            if (memcmp(files[i].fileType, "MOV", 3) == 0 && movieSize == 0) {
                movie = files[i].valueB;
                movieSize = files[i].valueA;
            }
    }

    uint8_t* frame = NULL;
    uint32_t frameLength = 0;
    if (check("osl_GetCamViewFrame", osl_GetCamViewFrame(&cam, &frame, &frameLength))) {
        /* frame points at the JPEG; the length counts the 30-byte response
         * header before it as well. */
        uint32_t jpegLength = frameLength - OSL_RESPONSE_HEADER_SIZE;
        int isJpeg = frameLength > OSL_RESPONSE_HEADER_SIZE + 4 && frame[0] == 0xFF && frame[1] == 0xD8 &&
                     frame[jpegLength - 2] == 0xFF && frame[jpegLength - 1] == 0xD9;
        printf("view frame: %u JPEG bytes, %s\n", jpegLength, isJpeg ? "JPEG" : "not JPEG");
        if (!isJpeg) ++failures;
    }

    if (movieSize == 0) {
        fprintf(stderr, "no movie on the camera\n");
        ++failures;
    } else {
        uint64_t done = 0;
        unsigned slices = 0;
        while (done < movieSize) {
            uint64_t want = movieSize - done < 1048576u ? movieSize - done : 1048576u;
            uint8_t* data = NULL;
            uint32_t length = 0;
            if (!check("osl_GetPartialMovieFile", osl_GetPartialMovieFile(&cam, movie, done, want, &data, &length)))
                break;
            if (length == 0) break;
            done += length;
            ++slices;
        }
        printf("movie %u: %llu of %u bytes in %u slices\n", movie, (unsigned long long)done, movieSize, slices);
        if (done != movieSize) ++failures;
    }

    /* Rooms of the large pair's sizes hold the blocks of any command. */
    uint32_t requestLength = OSL_LARGE_REQUEST_SIZE, responseLength = OSL_LARGE_RESPONSE_SIZE;
    uint8_t* request = malloc(requestLength);
    uint8_t* response = malloc(responseLength);
    if (request != NULL && response != NULL &&
        check("osl_GetLastCommandData", osl_GetLastCommandData(&cam, request, &requestLength, response, &responseLength)))
        printf("last command: %u request and %u response bytes\n", requestLength, responseLength);
    free(request);
    free(response);

    check("osl_CamClose", osl_CamClose(&cam));
    if (cam.extras != NULL) ++failures;
    printf("%s\n", failures == 0 ? "session ok" : "session FAILED");
    return failures == 0 ? 0 : 1;
}
