#include <ostrel_platform/platform.h>
#include <ostrel_ops/exchange.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>

#include <cstring>

namespace ostrel::ops {

using protocol::kRequestHeaderSize;
using protocol::kResponseHeaderSize;

OSL_RESULT SendVendorCommand(CamHandle* handle, const Request& request, Answer* answer) {
    *answer = Answer{};
    const bool large = request.pair == Pair::Large;
    const PairBuffers buffers = BuffersOf(*handle, request.pair);
    uint8_t* const req = buffers.request;
    uint8_t* const rsp = buffers.response;
    const uint32_t reqSize = buffers.requestSize;
    const uint32_t rspSize = buffers.responseSize;

    if (request.pairRecord == PairRecord::BeforeBufferTest) handle->lastPairLarge = large ? 1u : 0u;
    if (req == nullptr || rsp == nullptr) return OSL_E_FAIL;
    if (request.pairRecord == PairRecord::AfterBufferTest) handle->lastPairLarge = large ? 1u : 0u;

    // A data-out phase of the caller's bytes must fit the request buffer.
    if (request.writeData != nullptr &&
        (reqSize < kRequestHeaderSize || request.writeLength > reqSize - kRequestHeaderSize))
        return OSL_E_INVALIDARG;
    const uint32_t requestLength = kRequestHeaderSize + request.writeLength;
    handle->lastCommandValid = 1;
    handle->lastRequestLength = requestLength;

    // Both buffers are cleared in full: the request's unused bytes and the
    // answer's tail read as zero, whatever the previous command left.
    std::memset(req, 0, reqSize);
    std::memset(rsp, 0, rspSize);

    protocol::StoreU16(req + protocol::kRequestOpCode, request.opcode);
    for (uint32_t i = 0; i < request.numParams && i < protocol::kMaxParams; ++i)
        protocol::StoreU32(req + protocol::kRequestParams + 4 * i, request.params[i]);
    protocol::StoreU32(req + protocol::kRequestNumParams, request.numParams);
    protocol::StoreU32(req + protocol::kRequestNextPhase, request.nextPhase);
    if (request.writeData != nullptr && request.writeLength != 0)
        std::memcpy(req + kRequestHeaderSize, request.writeData, request.writeLength);

    DWORD count = 0;
    auto* extras = static_cast<IWiaItemExtras*>(handle->extras);
    const HRESULT hr = extras->Escape(ESCAPE_PTP_VENDOR_COMMAND, req, requestLength, rsp, rspSize, &count);

    // A count beyond the buffer would make later copies of the response block
    // read past it: keep the bound, and refuse the answer below.
    const bool overlong = count > rspSize;
    handle->lastResponseLength = overlong ? rspSize : count;

    answer->data = rsp + kResponseHeaderSize;
    answer->reportedCount = handle->lastResponseLength;
    answer->dataLength = answer->reportedCount > kResponseHeaderSize ? answer->reportedCount - kResponseHeaderSize : 0;
    answer->dataRoom = rspSize > kResponseHeaderSize ? rspSize - kResponseHeaderSize : 0;

    if (hr < 0) return hr;
    if (overlong) return OSL_E_INVALID_DATA;
    const uint16_t responseCode = protocol::LoadU16(rsp + protocol::kResponseCode);
    if (responseCode != protocol::response::kOk) return OSL_E_CAMERA(responseCode);
    return hr;
}

}  // namespace ostrel::ops
