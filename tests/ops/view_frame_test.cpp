// osl_GetCamViewFrame: the frame handed back in place in the large response
// buffer, and how long it stays there.
#include <ostrel/ostrel.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using ostrel::test::LeakCheck;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

std::vector<uint8_t> Frame(size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(0x80 + i * 7);
    return v;
}

uint8_t* const kData = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(0xF00DF00D00ull));
constexpr uint32_t kLength = 0xBADC0DEu;

TEST(ViewFrame, HandsBackTheFrameWithItsHeaderCounted) {
    ScriptedCamera camera;
    const LeakCheck leaks;
    const std::vector<uint8_t> frame = Frame(1000);
    camera.SetAnswer(frame);
    uint8_t* data = kData;
    uint32_t length = kLength;
    ASSERT_EQ(osl_GetCamViewFrame(camera.handle(), &data, &length), OSL_S_OK);

    EXPECT_EQ(data, camera.handle()->largeResponse + 30);
    EXPECT_EQ(length, 1030u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + frame.size()), frame);
    EXPECT_EQ(data[frame.size()], 0);  // the rest of the buffer is cleared

    std::vector<uint8_t> request(38, 0);
    request[0] = 0x2B;
    request[1] = 0x90;
    request[34] = 3;
    EXPECT_EQ(camera.lastCall().request, request);
    EXPECT_EQ(camera.lastCall().responseRoom, OSL_LARGE_RESPONSE_SIZE);
    const CamHandle& h = *camera.handle();
    EXPECT_EQ(h.lastPairLarge, 1u);
    EXPECT_EQ(h.lastCommandValid, 1u);
    EXPECT_EQ(h.lastRequestLength, 38u);
    EXPECT_EQ(h.lastResponseLength, 1030u);

    // A header without frame bytes is a frame of length 30.
    camera.SetAnswer({});
    ASSERT_EQ(osl_GetCamViewFrame(camera.handle(), &data, &length), OSL_S_OK);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(leaks.Leaks(), "");
}

// Both bulk transfers hand back their pointer and length only on success.
TEST(BulkTransfer, FailuresLeaveTheOutputsAlone) {
    using Transfer = OSL_RESULT (*)(CamHandle*, uint8_t**, uint32_t*);
    const struct {
        const char* name;
        Transfer run;
    } transfers[] = {
        {"view frame", [](CamHandle* h, uint8_t** d, uint32_t* l) { return osl_GetCamViewFrame(h, d, l); }},
        {"partial movie",
         [](CamHandle* h, uint8_t** d, uint32_t* l) { return osl_GetPartialMovieFile(h, 1, 2, 3, d, l); }},
    };
    struct Case {
        const char* name;
        Reply reply;
        OSL_RESULT result;
    };
    const std::vector<uint8_t> frame = Frame(64);
    const Case cases[] = {
        {"camera busy", {0, 0x2019, frame, {}, false}, static_cast<OSL_RESULT>(0xA0002019u)},
        {"escape failed", {static_cast<int32_t>(0x8007001Fu), 0x2001, frame, {}, false},
         static_cast<OSL_RESULT>(0x8007001Fu)},
        {"positive escape result", {1, 0x2001, frame, {}, false}, 1},
        {"nothing written", {0, 0x2001, {}, {}, true}, static_cast<OSL_RESULT>(0xA0000000u)},
        // Less than the header with an OK response: the caller would take
        // length - 30 bytes (frame), or no movie length exists.
        {"OK with a count of 29", {0, 0x2001, {}, 29u, false}, OSL_E_INVALID_DATA},
        {"OK with a count of 0", {0, 0x2001, {}, 0u, false}, OSL_E_INVALID_DATA},
    };
    ScriptedCamera camera;
    for (const auto& transfer : transfers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(transfer.name) + ": " + c.name);
            camera.SetReply(c.reply);
            uint8_t* data = kData;
            uint32_t length = kLength;
            EXPECT_EQ(transfer.run(camera.handle(), &data, &length), c.result);
            EXPECT_EQ(data, kData);
            EXPECT_EQ(length, kLength);
        }
    }
}

// The frame stays valid across small-pair commands; the next large-pair
// command clears it before it sends, even when that command then fails.
TEST(ViewFrame, LastsUntilTheNextLargePairCommand) {
    ScriptedCamera camera;
    const std::vector<uint8_t> frame = Frame(500);
    camera.SetAnswer(frame);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(osl_GetCamViewFrame(camera.handle(), &data, &length), OSL_S_OK);

    PictFileInfo2 record{};
    int32_t fileCount = 0;
    uint8_t* rawData = nullptr;
    uint32_t rawLength = 0;
    camera.SetAnswer({0, 0, 0, 0, 0, 0, 0, 0});  // no picture files
    ASSERT_EQ(osl_GetPictFileInfo2(camera.handle(), &record, 1, &fileCount, &rawData, &rawLength), OSL_S_OK);
    EXPECT_EQ(std::vector<uint8_t>(data, data + frame.size()), frame);

    camera.SetReply({0, 0x2002, {}, {}, false});
    uint8_t* movie = nullptr;
    uint32_t movieLength = 0;
    EXPECT_EQ(osl_GetPartialMovieFile(camera.handle(), 0, 0, 1, &movie, &movieLength),
              static_cast<OSL_RESULT>(0xA0002002u));
    EXPECT_EQ(std::vector<uint8_t>(data, data + frame.size()), std::vector<uint8_t>(frame.size(), 0));
}

}  // namespace
