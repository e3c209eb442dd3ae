#include "status_decode.h"

#include <ostrel/ostrel.h>
#include <ostrel_ops/exchange.h>

using ostrel::ops::Answer;
using ostrel::ops::Pair;
using ostrel::ops::Request;
using ostrel::protocol::Op;

// Asks the camera for a status block selected by three values of the
// caller's, verifies it and copies it into the caller's buffer. Once the
// arguments pass, statusLength is written exactly once, as the last act: the
// count the escape call reported (header included), or 0 when no call was
// made.
extern "C" OSL_API OSL_RESULT OSL_CALL osl_GetCamStatus2(CamHandle* handle, uint32_t param0, uint32_t param1,
                                                         uint32_t param2, uint8_t* statusBuffer,
                                                         uint32_t statusBufferSize, uint32_t* statusLength) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (statusBuffer == nullptr) return OSL_E_INVALIDARG;
    if (statusLength == nullptr) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    Request request = ostrel::ops::RequestFor(Op::Status);
    request.params[0] = param0;
    request.params[1] = param1;
    request.params[2] = param2;
    Answer answer;
    OSL_RESULT result = ostrel::ops::SendVendorCommand(handle, request, &answer);
    // Zero when no escape call was made (buffers missing).
    const uint32_t reported = answer.reportedCount;
    if (result == OSL_S_OK)
        result = ostrel::ops::DecodeStatusAnswer(answer.data, answer.dataRoom, statusBuffer, statusBufferSize);

    *statusLength = reported;
    return result;
}
