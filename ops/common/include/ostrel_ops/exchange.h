// The vendor command exchange that every operation library runs: one PTP
// vendor operation through IWiaItemExtras::Escape on one buffer pair of the
// handle, with the handle's bookkeeping and the forming of the result code.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_protocol/protocol.h>

#include <cstdint>

namespace ostrel::ops {

using protocol::Pair;

// One buffer pair of a handle: its request and response buffers and their
// sizes, as the record holds them (a buffer may be null).
struct PairBuffers {
    uint8_t* request;
    uint8_t* response;
    uint32_t requestSize;
    uint32_t responseSize;
};
inline PairBuffers BuffersOf(const CamHandle& handle, Pair pair) {
    if (pair == Pair::Large)
        return {handle.largeRequest, handle.largeResponse, handle.largeRequestSize, handle.largeResponseSize};
    return {handle.smallRequest, handle.smallResponse, handle.smallRequestSize, handle.smallResponseSize};
}

// When the exchange records the pair in lastPairLarge: before it tests the
// pair's buffers (every read operation) or only once it found them (clear).
enum class PairRecord { BeforeBufferTest, AfterBufferTest };

struct Request {
    Pair pair = Pair::Small;
    uint16_t opcode = 0;
    uint32_t params[protocol::kMaxParams] = {0, 0, 0, 0, 0};
    uint32_t numParams = 0;
    uint32_t nextPhase = protocol::kPhaseReadData;
    uint32_t writeLength = 0;  // bytes sent after the request header: zeros, or writeData's
    const uint8_t* writeData = nullptr;  // writeLength bytes of a data-out phase; null: zeros
    PairRecord pairRecord = PairRecord::BeforeBufferTest;
};

// The request of one operation: its pair, code, parameter count, data phase
// and write length; the caller fills in the parameters.
constexpr Request RequestFor(protocol::Op op) {
    Request request;
    request.pair = protocol::PairOf(op);
    request.opcode = protocol::Code(op);
    request.numParams = protocol::ParamCount(op);
    request.nextPhase = protocol::NextPhase(op);
    request.writeLength = protocol::WriteLength(op);
    return request;
}

// What came back. All zero until the escape call was made.
struct Answer {
    uint8_t* data = nullptr;     // answer data: the response buffer + 30, handed out in place
    uint32_t reportedCount = 0;  // count the escape call reported, header included
    uint32_t dataLength = 0;     // answer bytes received: reportedCount - 30, or 0; never above dataRoom
    uint32_t dataRoom = 0;       // bytes addressable from data (zero beyond dataLength)
};

// Runs one command on the request's pair. Returns 0 with the answer in the
// pair's response buffer;
// E_FAIL when a buffer of the pair is missing (no escape call); the escape
// call's negative code; 0xA0000000 | ResponseCode when the camera did not
// answer OK; OSL_E_INVALID_DATA when the call reported more bytes than the
// response buffer holds; or the call's positive code with an OK answer.
// A write phase of writeData longer than the request buffer holds is E_INVALIDARG, with
// nothing sent and the handle unchanged but for lastPairLarge.
// The caller has checked its arguments and that handle->extras is set.
OSL_RESULT SendVendorCommand(CamHandle* handle, const Request& request, Answer* answer);

}  // namespace ostrel::ops
