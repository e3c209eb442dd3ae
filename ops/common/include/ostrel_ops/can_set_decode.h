// Decoding of the settable-values answer (operation Op::Settings), kept apart from
// the export so that it can be run over arbitrary bytes.
#pragma once

#include <ostrel/ostrel.h>

#include <cstdint>

namespace ostrel::ops {

// Turns the answer data (`length` bytes received) into a list.
//
// Every bound of the answer is checked before anything is allocated or
// written: the check byte at L + 4, the N entries of 12 bytes from offset 8,
// the value run of each entry whose values do not fit in the entry, and a
// block size (count times element size) within 32 bits. Results:
//   S_OK               list->itemCount = N, list->items the new array; the
//                      caller owns the array and its value blocks
//   OSL_E_CHECKSUM     the check byte does not match; list untouched
//   OSL_E_INVALID_DATA a bound is broken; list untouched
//   OSL_E_OUTOFMEMORY  N is 0 (list untouched); or an allocation failed, and
//                      then list->itemCount = N, list->items = null, and
//                      everything this call allocated is freed again
// Entries with no values, and entries whose type code has no element size
// (13 and above), give all-zero items.
OSL_RESULT DecodeCanSetAnswer(const uint8_t* data, uint32_t length, CamCanSetInfo5* list);

}  // namespace ostrel::ops
