// Virtual cameras for any application. When the WIA device manager is
// created, the stand-in reads OSTREL_VIRTUAL_CAMERAS=SERIAL[,SERIAL...] and
// registers one virtual camera per serial in its device table, from the
// virtual camera library installed beside it. That library exports the two C
// functions below; the stand-in looks them up by these names.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The environment variable that lists the serials.
#define OSTREL_VIRTUAL_CAMERAS_VARIABLE "OSTREL_VIRTUAL_CAMERAS"

// Registers a virtual camera with device key `serial` and returns it, or
// returns null and writes a NUL-terminated reason into message[messageSize].
typedef void* (*OstrelVirtualCameraCreate)(const char* serial, char* message, size_t messageSize);
#define OSTREL_VIRTUAL_CAMERA_CREATE "ostrel_virtual_camera_create"

// Removes a camera that create returned. Handles opened on it keep answering
// until they are closed.
typedef void (*OstrelVirtualCameraDestroy)(void* camera);
#define OSTREL_VIRTUAL_CAMERA_DESTROY "ostrel_virtual_camera_destroy"

#ifdef __cplusplus
}
#endif
