#include <ostrel/ostrel.h>
#include <ostrel_ops/exchange.h>

using ostrel::ops::Answer;
using ostrel::ops::Pair;
using ostrel::ops::Request;
using ostrel::protocol::kResponseHeaderSize;
using ostrel::protocol::Op;

extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetCamViewFrame(CamHandle* handle, uint8_t** frameData,
                                                           uint32_t* frameLength) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (frameData == nullptr) return OSL_E_INVALIDARG;
    if (frameLength == nullptr) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    const Request request = ostrel::ops::RequestFor(Op::ViewFrame);
    Answer answer;
    const OSL_RESULT result = ostrel::ops::SendVendorCommand(handle, request, &answer);
    if (result != OSL_S_OK) return result;
    // The length handed back counts the response header, so callers take the
    // frame as frameLength less the header: a shorter count has no frame to give.
    if (answer.reportedCount < kResponseHeaderSize) return OSL_E_INVALID_DATA;

    *frameData = answer.data;
    *frameLength = answer.reportedCount;
    return OSL_S_OK;
}
