#include <ostrel_platform/platform.h>
#include <ostrel_ops/bytes.h>
#include <ostrel_ops/exchange.h>

#include <cstring>

namespace ostrel::ops {

namespace {
constexpr uint32_t kRequestHeader = OSL_REQUEST_HEADER_SIZE;
constexpr uint32_t kResponseHeader = OSL_RESPONSE_HEADER_SIZE;
}  // namespace

OSL_RESULT SendVendorCommand(CamHandle* handle, Pair pair, const Request& request, Answer* answer) {
    *answer = Answer{};
    const bool large = pair == Pair::Large;
    uint8_t* const req = large ? handle->largeRequest : handle->smallRequest;
    uint8_t* const rsp = large ? handle->largeResponse : handle->smallResponse;
    const uint32_t reqSize = large ? handle->largeRequestSize : handle->smallRequestSize;
    const uint32_t rspSize = large ? handle->largeResponseSize : handle->smallResponseSize;

    if (request.pairRecord == PairRecord::BeforeBufferTest) handle->lastPairLarge = large ? 1u : 0u;
    if (req == nullptr || rsp == nullptr) return OSL_E_FAIL;
    if (request.pairRecord == PairRecord::AfterBufferTest) handle->lastPairLarge = large ? 1u : 0u;

    const uint32_t requestLength = kRequestHeader + request.writeLength;
    handle->lastCommandValid = 1;
    handle->lastRequestLength = requestLength;

    // Both buffers are cleared in full: the request's unused bytes and the
    // answer's tail read as zero, whatever the previous command left.
    std::memset(req, 0, reqSize);
    std::memset(rsp, 0, rspSize);

    StoreU16(req + offsetof(PTP_VENDOR_DATA_IN, OpCode), request.opcode);
    for (uint32_t i = 0; i < request.numParams && i < PTP_MAX_PARAMS; ++i)
        StoreU32(req + offsetof(PTP_VENDOR_DATA_IN, Params) + 4 * i, request.params[i]);
    StoreU32(req + offsetof(PTP_VENDOR_DATA_IN, NumParams), request.numParams);
    StoreU32(req + offsetof(PTP_VENDOR_DATA_IN, NextPhase), request.nextPhase);

    DWORD count = 0;
    auto* extras = static_cast<IWiaItemExtras*>(handle->extras);
    const HRESULT hr = extras->Escape(ESCAPE_PTP_VENDOR_COMMAND, req, requestLength, rsp, rspSize, &count);

    // A count beyond the buffer would make later copies of the response block
    // read past it: keep the bound, and refuse the answer below.
    const bool overlong = count > rspSize;
    handle->lastResponseLength = overlong ? rspSize : count;

    answer->data = rsp + kResponseHeader;
    answer->reportedCount = handle->lastResponseLength;
    answer->dataLength = answer->reportedCount > kResponseHeader ? answer->reportedCount - kResponseHeader : 0;
    answer->dataRoom = rspSize > kResponseHeader ? rspSize - kResponseHeader : 0;

    if (hr < 0) return hr;
    if (overlong) return OSL_E_INVALID_DATA;
    const uint16_t responseCode = LoadU16(rsp + offsetof(PTP_VENDOR_DATA_OUT, ResponseCode));
    if (responseCode != OSL_PTP_RESPONSE_OK) return OSL_E_CAMERA(responseCode);
    return hr;
}

}  // namespace ostrel::ops
