#include <ostrel_ops/checksum.h>

namespace ostrel::ops {

uint8_t ByteSum(const uint8_t* bytes, int32_t n) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

}  // namespace ostrel::ops
