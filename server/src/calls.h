// The work the API asks of a camera, as commands for its thread: each runs
// the kit's calls and turns their answers into a document (or bytes) before
// the next command reuses the handle's buffers.
#pragma once

#include "camera.h"

#include <cstdint>

namespace ostrel::server {

CameraWorker::Command InfoCall();
CameraWorker::Command SettingsCall();
CameraWorker::Command FilesCall();
CameraWorker::Command StatusCall(uint32_t page);
CameraWorker::Command ClearCall(uint32_t handle);

// A movie download in steps between frames. The start looks the movie up in
// the file table (Outcome::total, Outcome::name), checks that the camera
// has nothing past that length, and reads the first slice (Outcome::body).
// A slice that comes back empty or longer than asked is a camera fault.
CameraWorker::Command MovieStartCall(uint32_t handle, uint32_t slice);
CameraWorker::Command MovieSliceCall(uint32_t handle, uint64_t offset, uint32_t want);

}  // namespace ostrel::server
