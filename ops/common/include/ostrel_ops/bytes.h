// Little-endian loads and stores at any alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace ostrel::ops {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The u32 at `offset` of `length` bytes, its bytes at or beyond `length`
// read as zero (as they do in a cleared response buffer).
inline uint32_t LoadU32Within(const uint8_t* data, uint32_t length, uint32_t offset) {
    if (length >= 4 && offset <= length - 4) return LoadU32(data + offset);
    uint8_t bytes[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < 4 && offset < length && i < length - offset; ++i) bytes[i] = data[offset + i];
    return LoadU32(bytes);
}

inline void StoreU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace ostrel::ops
