// The picture-file decoder over arbitrary answers: the first input byte is
// the capacity (as a signed value), the rest the answer data.
#include "pict_file_decode.h"

#include <ostrel_protocol/protocol.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + ostrel::protocol::kSmallAnswerRoom) return 0;
    const int32_t capacity = static_cast<int8_t>(data[0]);
    std::vector<PictFileInfo2> records(capacity > 0 ? static_cast<size_t>(capacity) : 1);
    int32_t fileCount = 0;
    ostrel::ops::DecodePictFileAnswer(data + 1, static_cast<uint32_t>(size - 1), records.data(), capacity,
                                      &fileCount);
    return 0;
}
