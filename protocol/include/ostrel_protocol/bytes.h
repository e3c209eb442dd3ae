// Little-endian loads and stores at any alignment: every multi-byte value on
// the wire and in the kit's records is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::protocol {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t LoadU64(const uint8_t* p) {
    return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}

// The unsigned value of the first `size` bytes (at most 8 are read), for
// fields whose width is known only at run time.
inline uint64_t LoadLE(const uint8_t* p, std::size_t size) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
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

inline void StoreU64(uint8_t* p, uint64_t v) {
    StoreU32(p, static_cast<uint32_t>(v));
    StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Appending forms, for building answers and requests.
inline void PutU8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
inline void PutU16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void PutU32(std::vector<uint8_t>& v, uint32_t x) {
    PutU16(v, static_cast<uint16_t>(x));
    PutU16(v, static_cast<uint16_t>(x >> 16));
}
inline void PutU64(std::vector<uint8_t>& v, uint64_t x) {
    PutU32(v, static_cast<uint32_t>(x));
    PutU32(v, static_cast<uint32_t>(x >> 32));
}

}  // namespace ostrel::protocol
