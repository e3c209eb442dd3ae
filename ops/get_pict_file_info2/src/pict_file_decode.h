// Decoding of the picture-file answer (operation Op::FileInfo), kept apart from the
// export so that it can be run over arbitrary bytes.
#pragma once

#include <ostrel/ostrel.h>

#include <cstdint>

namespace ostrel::ops {

// Fills records 0 .. min(capacity, N) - 1 from the answer data (`length`
// bytes received) and stores N in *fileCount.
//
// Before any record is written, everything the records are filled from is
// checked against `length`: the offset table up to the last record to fill,
// the 24 fixed bytes of each of those entries, and each text up to its NUL or
// its 128th byte. Bytes of N beyond `length` read as zero. On OSL_E_INVALID_DATA nothing is written, not
// even *fileCount. Otherwise the result is S_OK.
OSL_RESULT DecodePictFileAnswer(const uint8_t* data, uint32_t length, PictFileInfo2* records, int32_t capacity,
                                int32_t* fileCount);

}  // namespace ostrel::ops
