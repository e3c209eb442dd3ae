// The handle's four command buffers, from the COM task allocator.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>

namespace ostrel::cmd {

inline void FreeBuffer(uint8_t*& buffer) {
    if (buffer != nullptr) CoTaskMemFree(buffer);
    buffer = nullptr;
}

// Frees the buffers that are present and sets all four pointers null.
inline void FreeBuffers(CamHandle* handle) {
    FreeBuffer(handle->smallResponse);
    FreeBuffer(handle->smallRequest);
    FreeBuffer(handle->largeResponse);
    FreeBuffer(handle->largeRequest);
}

}  // namespace ostrel::cmd
