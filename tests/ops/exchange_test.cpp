// The vendor command exchange as every operation runs it: the request block,
// the result code, the handle's bookkeeping, the blocks that
// osl_GetLastCommandData hands back, and which buffer pair a command touches.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using ostrel::protocol::LoadU16;
using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using ostrel::protocol::StoreU16;
using ostrel::protocol::StoreU32;
using ostrel::test::CameraOptions;
using ostrel::test::LeakCheck;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

using Operation = std::function<OSL_RESULT(CamHandle*)>;

OSL_RESULT Clear(CamHandle* h) { return osl_ClearImageDBSignle(h, 0x0BADF00D); }
OSL_RESULT Group5(CamHandle* h) {
    CamDataGrp5 g{};
    return osl_GetCamDataGrp5(h, &g);
}
OSL_RESULT Group4(CamHandle* h) {
    CamDataGrp4 g{};
    return osl_GetCamDataGrp4(h, &g);
}
OSL_RESULT Status(CamHandle* h) {
    std::vector<uint8_t> buffer(256);
    uint32_t length = 0;
    return osl_GetCamStatus2(h, 1, 2, 3, buffer.data(), static_cast<uint32_t>(buffer.size()), &length);
}

struct LastCommand {
    OSL_RESULT result = 0;
    std::vector<uint8_t> request, response;
};

// osl_GetLastCommandData with rooms of the full buffer sizes.
LastCommand FetchLastCommand(const CamHandle* h) {
    LastCommand last;
    last.request.resize(OSL_LARGE_REQUEST_SIZE);
    last.response.resize(OSL_LARGE_RESPONSE_SIZE);
    uint32_t requestLength = OSL_LARGE_REQUEST_SIZE;
    uint32_t responseLength = OSL_LARGE_RESPONSE_SIZE;
    last.result =
        osl_GetLastCommandData(h, last.request.data(), &requestLength, last.response.data(), &responseLength);
    last.request.resize(last.result == OSL_S_OK ? requestLength : 0);
    last.response.resize(last.result == OSL_S_OK ? responseLength : 0);
    return last;
}

// The response block an escape call writes: code, 28 zero bytes, data.
std::vector<uint8_t> ResponseBlock(uint16_t code, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> block;
    PutU16(block, code);
    block.resize(OSL_RESPONSE_HEADER_SIZE, 0);
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

std::vector<uint8_t> Pattern(uint8_t seed, size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + 7 * i);
    return v;
}

bool AllBytesAre(const uint8_t* p, size_t size, uint8_t value) {
    for (size_t i = 0; i < size; ++i)
        if (p[i] != value) return false;
    return true;
}

class Exchange : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(leaks_.Leaks(), ""); }
    ScriptedCamera cam_;
    LeakCheck leaks_;  // taken once the camera is open: commands allocate nothing
};

// ------------------------------------------------------------ request block

struct RequestCase {
    const char* name;
    Operation run;
    bool large;
    uint16_t opcode;
    std::array<uint32_t, 5> params;
    uint32_t numParams;
    uint32_t nextPhase;
    uint32_t length;
};

TEST_F(Exchange, RequestBlockIsExactAndBothBuffersOfThePairAreClearedInFull) {
    const RequestCase cases[] = {
        {"clear", Clear, false, 0x901C, {0x0BADF00D}, 1, 4, 46},
        {"group5", Group5, false, 0x9027, {}, 0, 3, 38},
        {"group4", Group4, false, 0x9023, {}, 0, 3, 38},
        {"status", Status, true, 0x902C, {1, 2, 3}, 3, 3, 38},
    };
    CamHandle* h = cam_.handle();
    // Every answer of zeros is a valid one for all four operations.
    const std::vector<uint8_t> answer(24, 0);
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* req = c.large ? h->largeRequest : h->smallRequest;
        uint8_t* rsp = c.large ? h->largeResponse : h->smallResponse;
        const uint32_t reqSize = c.large ? h->largeRequestSize : h->smallRequestSize;
        const uint32_t rspSize = c.large ? h->largeResponseSize : h->smallResponseSize;
        std::memset(req, 0xAB, reqSize);
        std::memset(rsp, 0xAB, rspSize);
        cam_.SetAnswer(answer);

        ASSERT_EQ(c.run(h), OSL_S_OK);

        std::vector<uint8_t> expected(c.length, 0);
        StoreU16(expected.data(), c.opcode);
        for (size_t i = 0; i < 5; ++i) StoreU32(expected.data() + 10 + 4 * i, c.params[i]);
        StoreU32(expected.data() + 30, c.numParams);
        StoreU32(expected.data() + 34, c.nextPhase);

        const auto& call = cam_.lastCall();
        EXPECT_EQ(call.escapeCode, 0x100u);
        EXPECT_EQ(call.request, expected);
        EXPECT_EQ(call.responseRoom, rspSize);
        EXPECT_EQ(std::vector<uint8_t>(req, req + c.length), expected);
        EXPECT_TRUE(AllBytesAre(req + c.length, reqSize - c.length, 0));
        EXPECT_EQ(std::vector<uint8_t>(rsp, rsp + 30 + answer.size()), ResponseBlock(0x2001, answer));
        EXPECT_TRUE(AllBytesAre(rsp + 30 + answer.size(), rspSize - 30 - answer.size(), 0));
    }
}

// ---------------------------------------------------------- result forming

struct ResultCase {
    const char* name;
    Reply reply;
    OSL_RESULT expected;
    uint32_t lastResponseLength;
};

TEST_F(Exchange, ResultCodeAndBookkeepingAfterTheEscapeCall) {
    const OSL_RESULT kDenied = static_cast<OSL_RESULT>(0x80070005u);
    const uint32_t room = OSL_SMALL_RESPONSE_SIZE;
    const ResultCase cases[] = {
        {"ok", {0, 0x2001, {}, {}, false}, OSL_S_OK, 30},
        {"ok with data", {0, 0x2001, {1, 2, 3}, {}, false}, OSL_S_OK, 33},
        {"S_FALSE and OK passes the positive code", {1, 0x2001, {}, {}, false}, 1, 30},
        {"response code 0x2002", {0, 0x2002, {}, {}, false}, static_cast<OSL_RESULT>(0xA0002002u), 30},
        {"response code wins over a positive call", {5, 0x2002, {}, {}, false},
         static_cast<OSL_RESULT>(0xA0002002u), 30},
        {"response code 0xA081 reads as a checksum failure", {0, 0xA081, {}, {}, false}, OSL_E_CHECKSUM, 30},
        {"nothing written, no count", {0, 0x2001, {}, {}, true}, static_cast<OSL_RESULT>(0xA0000000u), 0},
        {"negative code after a count", {kDenied, 0x2001, {}, 30u, false}, kDenied, 30},
        {"negative code wins over the response code", {kDenied, 0x2002, {}, {}, false}, kDenied, 30},
        {"negative code, nothing written", {kDenied, 0x2001, {}, {}, true}, kDenied, 0},
        {"count of exactly the buffer", {0, 0x2001, {}, room, false}, OSL_S_OK, room},
        {"count past the buffer is refused and bounded", {0, 0x2001, {}, room + 1, false}, OSL_E_INVALID_DATA,
         room},
        {"count past the buffer keeps a negative code", {kDenied, 0x2001, {}, 0xFFFFFFFFu, false}, kDenied, room},
        {"count past the buffer with a bad response code", {0, 0x2002, {}, 0xFFFFFFFFu, false}, OSL_E_INVALID_DATA,
         room},
    };
    CamHandle* h = cam_.handle();
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        cam_.SetReply(c.reply);
        EXPECT_EQ(osl_ClearImageDBSignle(h, 7), c.expected);
        EXPECT_EQ(h->lastCommandValid, 1u);
        EXPECT_EQ(h->lastRequestLength, 46u);
        EXPECT_EQ(h->lastPairLarge, 0u);
        EXPECT_EQ(h->lastResponseLength, c.lastResponseLength);
        // The recorded blocks can always be fetched, and the response block
        // is what the escape call wrote (zeros past it).
        const LastCommand last = FetchLastCommand(h);
        ASSERT_EQ(last.result, OSL_S_OK);
        EXPECT_EQ(last.request, cam_.lastCall().request);
        ASSERT_EQ(last.response.size(), c.lastResponseLength);
        if (!c.reply.writeNothing && c.lastResponseLength >= 2) {
            EXPECT_EQ(LoadU16(last.response.data()), c.reply.responseCode);
        }
    }
}

TEST_F(Exchange, CountPastTheLargeBufferIsBoundedToIt) {
    CamHandle* h = cam_.handle();
    cam_.SetReply(Reply{0, 0x2001, {}, OSL_LARGE_RESPONSE_SIZE + 1, false});
    EXPECT_EQ(Status(h), OSL_E_INVALID_DATA);
    EXPECT_EQ(h->lastPairLarge, 1u);
    EXPECT_EQ(h->lastResponseLength, OSL_LARGE_RESPONSE_SIZE);
    EXPECT_EQ(FetchLastCommand(h).response.size(), OSL_LARGE_RESPONSE_SIZE);
}

// --------------------------------------------------------- missing buffers

TEST(ExchangeWithoutBuffers, FailsBeforeTheCallAndOnlyReadsRecordTheirPair) {
    const LeakCheck leaks;
    {
        ScriptedCamera cam(CameraOptions{.buffers = false});
        CamHandle* h = cam.handle();
        ASSERT_TRUE(cam.open());
        ASSERT_EQ(h->smallRequest, nullptr);
        // The clear operation records its pair only once the buffers are
        // found, so it keeps whatever the step before left.
        const struct {
            const char* name;
            Operation run;
            uint32_t pairAfter;
        } steps[] = {
            {"status", Status, 1}, {"clear", Clear, 1},  {"group5", Group5, 0}, {"clear", Clear, 0},
            {"status", Status, 1}, {"group4", Group4, 0}, {"status", Status, 1}, {"clear", Clear, 1},
        };
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            EXPECT_EQ(s.run(h), OSL_E_FAIL);
            EXPECT_EQ(h->lastPairLarge, s.pairAfter);
            EXPECT_EQ(h->lastCommandValid, 0u);
            EXPECT_EQ(h->lastRequestLength, 0u);
            EXPECT_EQ(h->lastResponseLength, 0u);
        }
        EXPECT_TRUE(cam.calls().empty());
        EXPECT_EQ(FetchLastCommand(h).result, OSL_E_PENDING);
    }
    EXPECT_EQ(leaks.Leaks(), "");
}

TEST_F(Exchange, OneMissingBufferOfThePairFailsAndKeepsTheLastCommand) {
    CamHandle* h = cam_.handle();
    cam_.SetAnswer({});
    ASSERT_EQ(Clear(h), OSL_S_OK);  // the last command: 46 bytes on the small pair
    const struct {
        const char* name;
        uint8_t* CamHandle::*buffer;
        Operation run;
        uint32_t pairAfter;
    } cases[] = {
        {"large response missing", &CamHandle::largeResponse, Status, 1},
        {"small request missing: clear keeps the pair", &CamHandle::smallRequest, Clear, 1},
        {"large request missing", &CamHandle::largeRequest, Status, 1},
        {"small response missing", &CamHandle::smallResponse, Group5, 0},
        {"small response missing: clear keeps the pair", &CamHandle::smallResponse, Clear, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* const saved = h->*c.buffer;
        h->*c.buffer = nullptr;
        const OSL_RESULT result = c.run(h);
        h->*c.buffer = saved;
        EXPECT_EQ(result, OSL_E_FAIL);
        EXPECT_EQ(h->lastPairLarge, c.pairAfter);
        EXPECT_EQ(h->lastCommandValid, 1u);
        EXPECT_EQ(h->lastRequestLength, 46u);
        EXPECT_EQ(h->lastResponseLength, 30u);
    }
    EXPECT_EQ(cam_.calls().size(), 1u);
}

// ------------------------------------------------------ last command data

TEST_F(Exchange, LastCommandDataReturnsTheLastCommandOfEitherPair) {
    CamHandle* h = cam_.handle();
    const struct {
        const char* name;
        Operation run;
        std::vector<uint8_t> data;
        uint32_t requestLength;
        uint16_t opcode;
    } steps[] = {
        {"group5", Group5, {0x00, 0x00, 0x00, 0x00, 0x55}, 38, 0x9027},
        {"status after a small-pair command", Status, std::vector<uint8_t>(24, 0), 38, 0x902C},
        {"group4 after a large-pair command", Group4, {0x00, 0x00, 0x00, 0x00, 0x44, 0x44}, 38, 0x9023},
        {"clear", Clear, Pattern(3, 17), 46, 0x901C},
        {"status again", Status, std::vector<uint8_t>(40, 0), 38, 0x902C},
    };
    EXPECT_EQ(FetchLastCommand(h).result, OSL_E_PENDING);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        cam_.SetAnswer(s.data);
        ASSERT_EQ(s.run(h), OSL_S_OK);
        const LastCommand last = FetchLastCommand(h);
        ASSERT_EQ(last.result, OSL_S_OK);
        ASSERT_EQ(last.request.size(), s.requestLength);
        EXPECT_EQ(LoadU16(last.request.data()), s.opcode);
        EXPECT_EQ(last.request, cam_.lastCall().request);
        EXPECT_EQ(last.response, ResponseBlock(0x2001, s.data));
    }
}

TEST_F(Exchange, ResponseBlockHoldsNothingOfThePreviousCommand) {
    CamHandle* h = cam_.handle();
    cam_.SetAnswer(std::vector<uint8_t>(200, 0xEE));
    ASSERT_EQ(Clear(h), OSL_S_OK);
    // A short answer whose count covers more than was written: the rest of
    // the block is the cleared buffer, not the earlier answer.
    cam_.SetReply(Reply{0, 0x2001, {1, 2, 3}, 30u + 200u, false});
    ASSERT_EQ(Clear(h), OSL_S_OK);
    std::vector<uint8_t> expected = ResponseBlock(0x2001, {1, 2, 3});
    expected.resize(230, 0);
    EXPECT_EQ(FetchLastCommand(h).response, expected);
}

// ------------------------------------------------------------ buffer pairs

TEST_F(Exchange, SmallPairCommandsLeaveAFrameInTheLargeBufferAlone) {
    CamHandle* h = cam_.handle();
    const std::vector<uint8_t> frame = Pattern(0x40, 64);
    cam_.SetAnswer(frame);
    uint8_t* frameData = nullptr;
    uint32_t frameLength = 0;
    ASSERT_EQ(osl_GetCamViewFrame(h, &frameData, &frameLength), OSL_S_OK);
    ASSERT_NE(frameData, nullptr);
    ASSERT_EQ(frameLength, 30u + frame.size());

    const struct {
        const char* name;
        Operation run;
    } small[] = {{"clear", Clear}, {"group5", Group5}, {"group4", Group4}};
    for (const auto& s : small) {
        SCOPED_TRACE(s.name);
        cam_.SetAnswer(Pattern(0x90, 100));
        s.run(h);
        EXPECT_EQ(std::vector<uint8_t>(frameData, frameData + frame.size()), frame);
    }
    // A large-pair command clears the frame away even when it fails after
    // its exchange began.
    cam_.SetReply(Reply{static_cast<OSL_RESULT>(0x80070005u), 0x2001, {}, {}, true});
    EXPECT_EQ(Status(h), static_cast<OSL_RESULT>(0x80070005u));
    EXPECT_TRUE(AllBytesAre(frameData, frame.size(), 0));
}

TEST_F(Exchange, LargePairCommandsLeavePictureDataInTheSmallBufferAlone) {
    CamHandle* h = cam_.handle();
    std::vector<uint8_t> raw;
    PutU32(raw, 0);
    PutU32(raw, 0);  // no files
    const std::vector<uint8_t> tail = Pattern(0x21, 40);
    raw.insert(raw.end(), tail.begin(), tail.end());
    cam_.SetAnswer(raw);
    PictFileInfo2 info{};
    int32_t fileCount = -1;
    uint8_t* rawData = nullptr;
    uint32_t rawLength = 0;
    ASSERT_EQ(osl_GetPictFileInfo2(h, &info, 1, &fileCount, &rawData, &rawLength), OSL_S_OK);
    ASSERT_NE(rawData, nullptr);

    std::vector<uint8_t> status(24, 0);
    cam_.SetAnswer(status);
    ASSERT_EQ(Status(h), OSL_S_OK);
    uint8_t* frameData = nullptr;
    uint32_t frameLength = 0;
    cam_.SetAnswer(Pattern(0x77, 300));
    ASSERT_EQ(osl_GetCamViewFrame(h, &frameData, &frameLength), OSL_S_OK);
    EXPECT_EQ(std::vector<uint8_t>(rawData, rawData + raw.size()), raw);
    // The last command's blocks are the frame's, from the large pair.
    EXPECT_EQ(FetchLastCommand(h).response, ResponseBlock(0x2001, Pattern(0x77, 300)));

    // The next small-pair command replaces the picture data.
    cam_.SetAnswer({0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(Group5(h), OSL_S_OK);
    EXPECT_TRUE(AllBytesAre(rawData, raw.size(), 0));
}

}  // namespace
