// osl_GetCamStatus2: size test, checksum and copy of the status block, and
// the reported count handed back on every path past the argument checks.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

using ostrel::protocol::PutU32;
using ostrel::test::LeakCheck;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCaller = 0xCC;
constexpr uint32_t kUntouched = 0xDEADBEEFu;  // statusLength as the caller left it
// Answer data the large pair has room for.
constexpr uint32_t kRoom = OSL_LARGE_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE;

// A status block: N at 0, K at 16, zeros elsewhere, `size` bytes long (at
// least 20), and the check byte at K (sent only when K < size), right or off
// by one.
Bytes Block(uint32_t n, uint32_t k, size_t size, bool rightCheck = true) {
    Bytes b;
    PutU32(b, n);
    b.resize(16, 0);
    PutU32(b, k);
    b.resize(size, 0);
    if (k < size) {
        unsigned sum = 0;
        for (uint32_t i = 0; i < k; ++i) sum += b[i];
        b[k] = static_cast<uint8_t>(sum + (rightCheck ? 0 : 1));
    }
    return b;
}

struct Outcome {
    OSL_RESULT result;
    uint32_t statusLength;
    Bytes buffer;
};

// Runs the status call into a buffer of `room` real bytes of the caller's,
// telling the kit `declaredSize`.
Outcome CallStatus(ScriptedCamera& cam, size_t room, uint32_t declaredSize) {
    Outcome o{0, kUntouched, Bytes(room, kCaller)};
    o.result = osl_GetCamStatus2(cam.handle(), 0x10, 0x20, 0x30, o.buffer.data(), declaredSize, &o.statusLength);
    return o;
}

// The caller's buffer with the first `copied` bytes of `answer` (zeros past
// what the camera sent).
Bytes Expected(size_t room, const Bytes& answer, size_t copied) {
    Bytes b(room, kCaller);
    std::fill(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(copied), 0);
    std::copy_n(answer.begin(), std::min(copied, answer.size()), b.begin());
    return b;
}

struct StatusCase {
    const char* name;
    Reply reply;
    uint32_t bufferSize;
    OSL_RESULT result;
    size_t copied;  // bytes of the answer that reach the buffer
    uint32_t statusLength;
};

class Status : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(leaks_.Leaks(), ""); }
    void Check(const StatusCase& c) {
        SCOPED_TRACE(c.name);
        cam_.SetReply(c.reply);
        // Real room for what a block within the large buffer could fill,
        // whatever size the kit is told, and a tail that must stay untouched.
        const size_t room = std::max<size_t>(std::min<size_t>(c.bufferSize, kRoom + 1), 64) + 16;
        const Outcome o = CallStatus(cam_, room, c.bufferSize);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.statusLength, c.statusLength);
        EXPECT_EQ(o.buffer, Expected(room, c.reply.data, c.copied));
        EXPECT_EQ(cam_.handle()->lastResponseLength, c.statusLength);
    }
    ScriptedCamera cam_;
    LeakCheck leaks_;
};

TEST_F(Status, BlocksAreSizeTestedThenVerifiedThenCopied) {
    const Bytes block21 = Block(21, 20, 21);
    ASSERT_EQ(block21[20], 0x29);
    const Bytes block21Bad = Block(21, 20, 21, false);
    const OSL_RESULT kDenied = static_cast<OSL_RESULT>(0x80070005u);
    const StatusCase cases[] = {
        {"21-byte block, room 21", {0, 0x2001, block21, {}, false}, 21, OSL_S_OK, 21, 51},
        {"21-byte block, room 64: only N bytes written", {0, 0x2001, block21, {}, false}, 64, OSL_S_OK, 21, 51},
        {"21-byte block, room 20", {0, 0x2001, block21, {}, false}, 20, OSL_E_OUTOFMEMORY, 0, 51},
        {"wrong check byte, room 20: size first", {0, 0x2001, block21Bad, {}, false}, 20, OSL_E_OUTOFMEMORY, 0, 51},
        {"wrong check byte, room 64", {0, 0x2001, block21Bad, {}, false}, 64, OSL_E_CHECKSUM, 0, 51},
        {"header alone: N 0, K 0", {0, 0x2001, {}, {}, false}, 0, OSL_S_OK, 0, 30},
        {"N 0, K 20, wrong check byte", {0, 0x2001, Block(0, 20, 21, false), {}, false}, 64, OSL_E_CHECKSUM, 0,
         51},
        {"N 0, K 20, right check byte", {0, 0x2001, Block(0, 20, 21), {}, false}, 0, OSL_S_OK, 0, 51},
        {"check byte beyond the block", {0, 0x2001, Block(8, 40, 41), {}, false}, 8, OSL_S_OK, 8, 71},
        {"block longer than what was sent", {0, 0x2001, Block(100, 20, 21), {}, false}, 100, OSL_S_OK, 100, 51},
        {"count independent of N", {0, 0x2001, block21, 40u, false}, 64, OSL_S_OK, 21, 40},
        {"negative code after a count", {kDenied, 0x2001, block21, 30u, false}, 64, kDenied, 0, 30},
        {"negative code, no count", {kDenied, 0x2001, {}, {}, true}, 64, kDenied, 0, 0},
        {"response code 0x2002", {0, 0x2002, block21, {}, false}, 64, OSL_E_CAMERA(0x2002), 0, 51},
        {"S_FALSE and OK", {1, 0x2001, block21, {}, false}, 64, 1, 0, 51},
        {"nothing written", {0, 0x2001, {}, {}, true}, 64, OSL_E_CAMERA(0), 0, 0},
    };
    for (const StatusCase& c : cases) Check(c);
}

// Lengths up to the large buffer's room behave as for any block; lengths past
// it are refused without reading or copying beyond the buffer.
TEST_F(Status, LengthsAreBoundedByTheLargeBuffer) {
    Bytes full = Block(21, kRoom - 1, kRoom);  // check byte in the buffer's last byte
    ASSERT_EQ(full.size(), kRoom);
    const StatusCase cases[] = {
        {"N of the whole room", {0, 0x2001, Block(kRoom, 20, 21), {}, false}, kRoom, OSL_S_OK, kRoom, 51},
        {"N one past the room", {0, 0x2001, Block(kRoom + 1, 20, 21), {}, false}, 0xFFFFFFFFu, OSL_E_INVALID_DATA,
         0, 51},
        {"N of 2^32 - 1", {0, 0x2001, Block(0xFFFFFFFFu, 20, 21), {}, false}, 0xFFFFFFFFu, OSL_E_INVALID_DATA, 0,
         51},
        {"N past the room and past the buffer: size first", {0, 0x2001, Block(kRoom + 1, 20, 21), {}, false},
         kRoom, OSL_E_OUTOFMEMORY, 0, 51},
        {"K at the last byte of the room", {0, 0x2001, full, {}, false}, 64, OSL_S_OK, 21,
         OSL_LARGE_RESPONSE_SIZE},
        {"K one past", {0, 0x2001, Block(21, kRoom, 21), {}, false}, 64, OSL_E_INVALID_DATA, 0, 51},
        {"K of 2^32 - 1", {0, 0x2001, Block(21, 0xFFFFFFFFu, 21), {}, false}, 64, OSL_E_INVALID_DATA, 0, 51},
        {"K past the room and N past the buffer: size first", {0, 0x2001, Block(65, 0xFFFFFFFFu, 21), {}, false},
         64, OSL_E_OUTOFMEMORY, 0, 51},
        {"count past the buffer", {0, 0x2001, Block(21, 20, 21), 0xFFFFFFFFu, false}, 64, OSL_E_INVALID_DATA, 0,
         OSL_LARGE_RESPONSE_SIZE},
    };
    for (const StatusCase& c : cases) Check(c);
}

}  // namespace
