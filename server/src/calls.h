// The work the API asks of a camera, as commands for its thread: each runs
// the kit's calls and turns their answers into a document (or bytes) before
// the next command reuses the handle's buffers.
#pragma once

#include "camera.h"
#include "request.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::server {

CameraWorker::Command InfoCall();
CameraWorker::Command SettingsCall();
CameraWorker::Command FilesCall();
CameraWorker::Command StatusCall(uint32_t page);
CameraWorker::Command ClearCall(uint32_t handle);

// A movie download in steps between frames, on the C++ layer's reader
// (owned by the download, used on the camera's thread only). The start
// reads the file table, checks the movie's end before any byte goes out
// (a download that would be wrong fails with a status rather than
// arriving cut), limits the reader to the range asked for when there is
// one (and If-Range, when given, is the file's tag), and reads the first
// slice (Outcome::body). Each next call reads the slice after.
struct MovieRequest {
    uint32_t handle = 0;
    // Any file by the standard partial-object transfer (its size and name
    // from the object's info), rather than a movie by the vendor transfer.
    bool object = false;
    uint32_t slice = 0;
    std::optional<ByteRange> range;
    std::optional<std::string> ifRange;
};
CameraWorker::Command MovieStartCall(std::shared_ptr<ostrel::MovieReader> reader, MovieRequest request);
CameraWorker::Command MovieSliceCall(std::shared_ptr<ostrel::MovieReader> reader);

}  // namespace ostrel::server
