#include <ostrel_ops/can_set_decode.h>

#include <ostrel/ostrel.h>
#include <ostrel_ops/exchange.h>

using ostrel::ops::Answer;
using ostrel::ops::Pair;
using ostrel::ops::Request;
using ostrel::protocol::Op;

extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetCamCanSetInfo5(CamHandle* handle, CamCanSetInfo5* canSetInfo) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (canSetInfo == nullptr) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    const Request request = ostrel::ops::RequestFor(Op::Settings);
    Answer answer;
    const OSL_RESULT result = ostrel::ops::SendVendorCommand(handle, request, &answer);
    if (result != OSL_S_OK) return result;

    return ostrel::ops::DecodeCanSetAnswer(answer.data, answer.dataLength, canSetInfo);
}
