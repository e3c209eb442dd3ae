#include <ostrel/ostrel.h>
#include <ostrel_ops/exchange.h>

using ostrel::ops::Answer;
using ostrel::ops::Pair;
using ostrel::ops::PairRecord;
using ostrel::ops::Request;
using ostrel::protocol::Op;

// Has the camera clear one entry of its image database. The only command
// with a write phase: eight zero bytes follow the request header. The pair is
// recorded only once its buffers were found, so a handle without buffers
// keeps the bookkeeping of its last command whole. Only the response code of
// the answer counts.
extern "C" OSL_API OSL_RESULT OSL_CALL osl_ClearImageDBSignle(CamHandle* handle, uint32_t selector) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    Request request = ostrel::ops::RequestFor(Op::Clear);
    request.params[0] = selector;
    request.pairRecord = PairRecord::AfterBufferTest;
    Answer answer;
    return ostrel::ops::SendVendorCommand(handle, request, &answer);
}
