// The vendor command exchange that every operation library runs: one PTP
// vendor operation through IWiaItemExtras::Escape on one buffer pair of the
// handle, with the handle's bookkeeping and the forming of the result code.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_protocol/protocol.h>

#include <cstdint>

namespace ostrel::ops {

enum class Pair { Small, Large };

// When the exchange records the pair in lastPairLarge: before it tests the
// pair's buffers (every read operation) or only once it found them (clear).
enum class PairRecord { BeforeBufferTest, AfterBufferTest };

struct Request {
    uint16_t opcode = 0;
    uint32_t params[protocol::kMaxParams] = {0, 0, 0, 0, 0};
    uint32_t numParams = 0;
    uint32_t nextPhase = protocol::kPhaseReadData;
    uint32_t writeLength = 0;  // zero bytes sent after the request header
    PairRecord pairRecord = PairRecord::BeforeBufferTest;
};

// The request of one operation: its code, parameter count, data phase and
// write length; the caller fills in the parameters.
constexpr Request RequestFor(protocol::Op op) {
    Request request;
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

// Runs one command. Returns 0 with the answer in the pair's response buffer;
// E_FAIL when a buffer of the pair is missing (no escape call); the escape
// call's negative code; 0xA0000000 | ResponseCode when the camera did not
// answer OK; OSL_E_INVALID_DATA when the call reported more bytes than the
// response buffer holds; or the call's positive code with an OK answer.
// The caller has checked its arguments and that handle->extras is set.
OSL_RESULT SendVendorCommand(CamHandle* handle, Pair pair, const Request& request, Answer* answer);

// 8-bit byte sum of the first n bytes; 0 for n <= 0.
uint8_t ByteSum(const uint8_t* bytes, int32_t n);

// Frees the value block of every item with a non-zero valueCount and a
// non-null block (setting it null), then the item array itself. A null array
// frees nothing.
void ReleaseCanSetItems(CanSetItem* items, uint32_t itemCount);

}  // namespace ostrel::ops
