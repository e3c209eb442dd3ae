// View frames: a test pattern that changes from frame to frame, encoded as
// a baseline JPEG straight into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel::sim::detail {

// Frame `number` of the test pattern drawn at width x height: colour bars,
// a grey ramp, a scrolling checkerboard, a moving bar and the frame counter.
struct Pattern {
    uint32_t number;
    int width;
    int height;
    int digits[8];  // the counter's decimal digits, most significant first

    static Pattern Of(uint32_t number, int width, int height);
    // The RGB colour at (x, y), 0 <= x < width, 0 <= y < height.
    void Pixel(int x, int y, uint8_t* rgb) const;
};

// Encodes frame `number` (width x height, libjpeg quality 1..100) into
// out[0, room). Returns the JPEG's length, or 0 when it does not fit or the
// encoder failed; never writes outside out[0, room).
size_t EncodeTestFrame(uint32_t number, uint16_t width, uint16_t height, int quality, uint8_t* out, size_t room);

// The same pattern drawn at patternWidth x patternHeight and sampled at
// width x height (a thumbnail of a frame), with `comment` as its COM marker.
size_t EncodePattern(uint32_t number, uint16_t patternWidth, uint16_t patternHeight, uint16_t width, uint16_t height,
                     int quality, const char* comment, uint8_t* out, size_t room);

}  // namespace ostrel::sim::detail
