// View frames: a test pattern that changes from frame to frame, encoded as
// a baseline JPEG straight into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::sim::detail {

// Encodes frame `number` (width x height, libjpeg quality 1..100) into
// out[0, room). Returns the JPEG's length, or 0 when it does not fit or the
// encoder failed; never writes outside out[0, room).
size_t EncodeTestFrame(uint32_t number, uint16_t width, uint16_t height, int quality, uint8_t* out, size_t room);

}  // namespace ostrel::sim::detail
