// osl_GetPartialMovieFile: parameters sent, the slice handed back in place.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <vector>

using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using ostrel::test::LeakCheck;
using ostrel::test::ScriptedCamera;

namespace {

uint8_t* const kData = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(0xF00DF00D00ull));
constexpr uint32_t kLength = 0xBADC0DEu;

TEST(PartialMovie, SendsSelectorAndBothHalvesOfEachValue) {
    ScriptedCamera camera;
    struct Case {
        uint32_t selector;
        uint64_t first, second;
    };
    const Case cases[] = {
        {7, 0x0000000100000002ull, 0x0000000000000400ull},  // Params[1] 2, Params[2] 1
        {0, 0, 1},                                          // first 0: two zero parameters
        {0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0x0000000100000000ull},  // second's low half 0
        {0x12345678u, 0x8899AABBCCDDEEFFull, 0x0102030405060708ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        camera.SetAnswer({1, 2, 3});
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(osl_GetPartialMovieFile(camera.handle(), c.selector, c.first, c.second, &data, &length), OSL_S_OK);
        std::vector<uint8_t> expected;
        PutU16(expected, 0x9037);
        PutU32(expected, 0);  // SessionId
        PutU32(expected, 0);  // TransactionId
        for (uint32_t p : {c.selector, static_cast<uint32_t>(c.first), static_cast<uint32_t>(c.first >> 32),
                           static_cast<uint32_t>(c.second), static_cast<uint32_t>(c.second >> 32)})
            PutU32(expected, p);
        PutU32(expected, 5);  // NumParams
        PutU32(expected, 3);  // NextPhase: read data
        EXPECT_EQ(camera.lastCall().request, expected);
        EXPECT_EQ(camera.lastCall().responseRoom, OSL_LARGE_RESPONSE_SIZE);
    }
}

TEST(PartialMovie, HandsBackTheBytesWithoutTheHeader) {
    ScriptedCamera camera;
    const LeakCheck leaks;
    std::vector<uint8_t> movie(1000);
    for (size_t i = 0; i < movie.size(); ++i) movie[i] = static_cast<uint8_t>(i * 13 + 1);
    camera.SetAnswer(movie);
    uint8_t* data = kData;
    uint32_t length = kLength;
    ASSERT_EQ(osl_GetPartialMovieFile(camera.handle(), 1, 0, 1, &data, &length), OSL_S_OK);
    EXPECT_EQ(data, camera.handle()->largeResponse + 30);
    EXPECT_EQ(length, 1000u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), movie);
    EXPECT_EQ(camera.handle()->lastPairLarge, 1u);
    EXPECT_EQ(camera.handle()->lastRequestLength, 38u);
    EXPECT_EQ(camera.handle()->lastResponseLength, 1030u);

    camera.SetAnswer({});
    ASSERT_EQ(osl_GetPartialMovieFile(camera.handle(), 1, 0, 1, &data, &length), OSL_S_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(leaks.Leaks(), "");
}

// Failed transfers: BulkTransfer.FailuresLeaveTheOutputsAlone (view_frame_test.cpp).

}  // namespace
