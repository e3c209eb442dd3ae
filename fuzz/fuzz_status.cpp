// The status decoder over arbitrary answers and buffer sizes: no read outside
// the answer, no write past the block's N bytes or the stated buffer size,
// and the buffer written only on success.
#include "status_decode.h"

#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first four input bytes give the caller's buffer size, the rest is
    // the answer; the buffer is exactly that size, so ASan sees any overrun.
    if (size < 4 || size > 4 + ostrel::protocol::kLargeAnswerRoom) return 0;
    const uint32_t bufferSize = ostrel::protocol::LoadU32(data) % 4096u;
    const uint8_t* answer = data + 4;
    const auto length = static_cast<uint32_t>(size - 4);

    std::vector<uint8_t> buffer(bufferSize, 0xA5);
    const OSL_RESULT result = ostrel::ops::DecodeStatusAnswer(answer, length, buffer.data(), bufferSize);
    if (result == OSL_S_OK) {
        uint8_t field[4] = {0, 0, 0, 0};  // N, zero past the answer
        std::memcpy(field, answer, length < 4 ? length : 4);
        const uint32_t n = ostrel::protocol::LoadU32(field);
        if (n > bufferSize || n > length || (n != 0 && std::memcmp(buffer.data(), answer, n) != 0)) std::abort();
        for (uint32_t i = n; i < bufferSize; ++i)
            if (buffer[i] != 0xA5) std::abort();
    } else {
        if (result != OSL_E_OUTOFMEMORY && result != OSL_E_INVALID_DATA && result != OSL_E_CHECKSUM) std::abort();
        for (uint8_t b : buffer)
            if (b != 0xA5) std::abort();
    }
    return 0;
}
