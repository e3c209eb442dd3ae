// Decoding of the status answer (operation Op::Status), kept apart from the
// export so that it can be run over arbitrary bytes.
#pragma once

#include <ostrel/ostrel.h>

#include <cstdint>

namespace ostrel::ops {

// The status block opens the answer data: N (u32 at 0) is the block's length
// and the number of bytes handed over, K (u32 at 16) the number of bytes the
// check byte at offset K sums. `data` holds `length` bytes; the four-byte
// fields read as zero where they reach past it. In this order:
//   N > bufferSize           OSL_E_OUTOFMEMORY
//   N > length, K >= length  OSL_E_INVALID_DATA (block or check byte outside the data)
//   check byte mismatch      OSL_E_CHECKSUM
//   otherwise                S_OK, the first N bytes copied into `buffer`
// Nothing is written to `buffer` except on S_OK, and nothing beyond N bytes.
OSL_RESULT DecodeStatusAnswer(const uint8_t* data, uint32_t length, uint8_t* buffer, uint32_t bufferSize);

}  // namespace ostrel::ops
