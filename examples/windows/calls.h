/* The calls both Windows examples make: one or more from each of the nine
 * DLLs, on handles for which every result is fixed without a camera. Under
 * Wine, whose WIA service enumerates no devices, open reaches the device
 * manager and returns the enumerator's failure (E_NOTIMPL there). */
#ifndef OSTREL_EXAMPLE_CALLS_H
#define OSTREL_EXAMPLE_CALLS_H

#include <ostrel/ostrel.h>

typedef struct ExampleCall {
    const char* name;
    OSL_RESULT expected;
} ExampleCall;

enum { EXAMPLE_CALL_COUNT = 14 };

/* Runs the calls on `closed` (all zero) and writes each result into got[]. */
static void RunExampleCalls(CamHandle* closed, OSL_RESULT got[EXAMPLE_CALL_COUNT]) {
    CamDataGrp5 group5;
    CamDataGrp4 group4;
    CamCanSetInfo5 list;
    PictFileInfo2 files[1];
    int32_t fileCount = 0;
    uint8_t* data = 0;
    uint32_t length = 0;
    uint8_t status[64];
    uint8_t request[64];
    uint8_t response[64];
    uint32_t requestLength = sizeof request, responseLength = sizeof response;
    int i = 0;
    got[i++] = osl_CamOpen(0, closed);
    got[i++] = osl_CamOpen("OSTRELSHORTKEY1", closed);
    got[i++] = osl_CamClose(closed);
    got[i++] = osl_GetLastCommandData(closed, request, &requestLength, response, &responseLength);
    got[i++] = osl_GetLastCommandData(closed, 0, &requestLength, response, &responseLength);
    got[i++] = osl_FreeArrayMemory(0);
    got[i++] = osl_GetCamDataGrp5(closed, &group5);
    got[i++] = osl_GetCamDataGrp4(closed, &group4);
    got[i++] = osl_GetCamStatus2(closed, 0, 0, 0, status, sizeof status, &length);
    got[i++] = osl_GetCamCanSetInfo5(closed, &list);
    got[i++] = osl_GetPictFileInfo2(closed, files, 1, &fileCount, &data, &length);
    got[i++] = osl_GetCamViewFrame(closed, &data, &length);
    got[i++] = osl_GetPartialMovieFile(closed, 1, 0, 0, &data, &length);
    got[i++] = osl_ClearImageDBSignle(closed, 1);
}

static const ExampleCall kExampleCalls[EXAMPLE_CALL_COUNT] = {
    {"osl_CamOpen(null key)", OSL_E_INVALIDARG},
    {"osl_CamOpen(15-character key)", OSL_E_INVALIDARG},
    {"osl_CamClose(closed)", OSL_E_NOINTERFACE},
    {"osl_GetLastCommandData(closed)", OSL_E_PENDING},
    {"osl_GetLastCommandData(null buffer)", OSL_E_POINTER},
    {"osl_FreeArrayMemory(null)", OSL_E_POINTER},
    {"osl_GetCamDataGrp5(closed)", OSL_E_NOINTERFACE},
    {"osl_GetCamDataGrp4(closed)", OSL_E_NOINTERFACE},
    {"osl_GetCamStatus2(closed)", OSL_E_NOINTERFACE},
    {"osl_GetCamCanSetInfo5(closed)", OSL_E_NOINTERFACE},
    {"osl_GetPictFileInfo2(closed)", OSL_E_NOINTERFACE},
    {"osl_GetCamViewFrame(closed)", OSL_E_NOINTERFACE},
    {"osl_GetPartialMovieFile(length 0)", OSL_E_INVALIDARG},
    {"osl_ClearImageDBSignle(closed)", OSL_E_NOINTERFACE},
};

#endif
