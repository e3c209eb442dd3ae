// The check byte of camera answers: the 8-bit sum of the bytes it covers.
#pragma once

#include <cstdint>

namespace ostrel::ops {

// 8-bit byte sum of the first n bytes; 0 for n <= 0.
uint8_t ByteSum(const uint8_t* bytes, int32_t n);

}  // namespace ostrel::ops
