#include "status_decode.h"

#include <ostrel_ops/checksum.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>

#include <cstring>

namespace ostrel::ops {

using protocol::LoadU32Within;
using protocol::status_block::kLengthOffset;
using protocol::status_block::kSummedOffset;

OSL_RESULT DecodeStatusAnswer(const uint8_t* data, uint32_t length, uint8_t* buffer, uint32_t bufferSize) {
    const uint32_t blockLength = LoadU32Within(data, length, kLengthOffset);
    const uint32_t summed = LoadU32Within(data, length, kSummedOffset);

    // The caller's room is judged first, whatever the rest of the block says.
    if (blockLength > bufferSize) return OSL_E_OUTOFMEMORY;
    // The copied bytes, the summed bytes and the check byte must all lie in
    // the answer data; the camera's fields are not trusted to say so.
    if (blockLength > length || summed >= length) return OSL_E_INVALID_DATA;
    // summed < length <= UINT32_MAX, and the response buffer is far below 2^31.
    if (summed > static_cast<uint32_t>(INT32_MAX)) return OSL_E_INVALID_DATA;
    if (ByteSum(data, static_cast<int32_t>(summed)) != data[summed]) return OSL_E_CHECKSUM;

    if (blockLength != 0) std::memcpy(buffer, data, blockLength);
    return OSL_S_OK;
}

}  // namespace ostrel::ops
