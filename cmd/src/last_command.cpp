#include <ostrel/ostrel.h>
#include <ostrel_ops/exchange.h>

#include <cstring>

namespace {

// A block length that the named buffer can hold: within its size field, and
// not claiming bytes of a missing buffer.
bool Fits(uint32_t length, const uint8_t* buffer, uint32_t size) {
    return length <= size && (length == 0 || buffer != nullptr);
}

}  // namespace

extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetLastCommandData(const CamHandle* handle, uint8_t* requestBuffer,
                                                              uint32_t* requestLength,
                                                              uint8_t* responseBuffer,
                                                              uint32_t* responseLength) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (requestBuffer == nullptr || requestLength == nullptr || responseBuffer == nullptr ||
        responseLength == nullptr)
        return OSL_E_POINTER;

    const ostrel::ops::PairBuffers pair =
        ostrel::ops::BuffersOf(*handle, handle->lastPairLarge != 0 ? ostrel::ops::Pair::Large : ostrel::ops::Pair::Small);
    const uint8_t* request = pair.request;
    const uint8_t* response = pair.response;
    const uint32_t requestSize = pair.requestSize;
    const uint32_t responseSize = pair.responseSize;

    // Lengths that the pair's buffers cannot hold describe no block: no room
    // of the caller's would be enough, so this comes before the room test.
    if (!Fits(handle->lastRequestLength, request, requestSize) ||
        !Fits(handle->lastResponseLength, response, responseSize))
        return OSL_E_INVALID_DATA;
    if (*requestLength < handle->lastRequestLength || *responseLength < handle->lastResponseLength)
        return OSL_E_OUTOFMEMORY;
    if (handle->lastCommandValid == 0) return OSL_E_PENDING;

    *requestLength = handle->lastRequestLength;
    *responseLength = handle->lastResponseLength;
    if (handle->lastRequestLength != 0) std::memcpy(requestBuffer, request, handle->lastRequestLength);
    if (handle->lastResponseLength != 0) std::memcpy(responseBuffer, response, handle->lastResponseLength);
    return OSL_S_OK;
}
