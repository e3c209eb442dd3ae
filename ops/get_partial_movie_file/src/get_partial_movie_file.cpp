#include <ostrel/ostrel.h>
#include <ostrel_ops/exchange.h>

using ostrel::ops::Answer;
using ostrel::ops::Pair;
using ostrel::ops::Request;
using ostrel::protocol::kResponseHeaderSize;
using ostrel::protocol::Op;

extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetPartialMovieFile(CamHandle* handle, uint32_t selector,
                                                               uint64_t firstValue, uint64_t secondValue,
                                                               uint8_t** movieData, uint32_t* movieLength) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (movieData == nullptr) return OSL_E_INVALIDARG;
    if (movieLength == nullptr) return OSL_E_INVALIDARG;
    if (secondValue == 0) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    Request request = ostrel::ops::RequestFor(Op::Movie);
    request.params[0] = selector;
    request.params[1] = static_cast<uint32_t>(firstValue);
    request.params[2] = static_cast<uint32_t>(firstValue >> 32);
    request.params[3] = static_cast<uint32_t>(secondValue);
    request.params[4] = static_cast<uint32_t>(secondValue >> 32);
    Answer answer;
    const OSL_RESULT result = ostrel::ops::SendVendorCommand(handle, request, &answer);
    if (result != OSL_S_OK) return result;
    // An OK answer shorter than its own header has no movie bytes to count.
    if (answer.reportedCount < kResponseHeaderSize) return OSL_E_INVALID_DATA;

    *movieData = answer.data;
    *movieLength = answer.reportedCount - kResponseHeaderSize;
    return OSL_S_OK;
}
