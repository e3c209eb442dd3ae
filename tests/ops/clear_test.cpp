// osl_ClearImageDBSignle: the selector goes to the camera unchanged in a
// 46-byte write-phase request; only the response code of the answer counts.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <vector>

using ostrel::protocol::LoadU16;
using ostrel::protocol::LoadU32;
using ostrel::test::LeakCheck;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

class Clear : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(leaks_.Leaks(), ""); }
    ScriptedCamera cam_;
    LeakCheck leaks_;
};

TEST_F(Clear, SelectorIsTheOneParameterOfAWritePhaseRequest) {
    CamHandle* h = cam_.handle();
    for (const uint32_t selector : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(selector);
        cam_.SetAnswer({});
        ASSERT_EQ(osl_ClearImageDBSignle(h, selector), OSL_S_OK);
        const std::vector<uint8_t>& req = cam_.lastCall().request;
        ASSERT_EQ(req.size(), 46u);
        EXPECT_EQ(LoadU16(req.data()), 0x901C);
        EXPECT_EQ(LoadU32(req.data() + 10), selector);
        for (size_t p = 1; p < 5; ++p) EXPECT_EQ(LoadU32(req.data() + 10 + 4 * p), 0u) << "Params[" << p << "]";
        EXPECT_EQ(LoadU32(req.data() + 30), 1u);
        EXPECT_EQ(LoadU32(req.data() + 34), 4u);
        EXPECT_EQ(std::vector<uint8_t>(req.begin() + 38, req.end()), std::vector<uint8_t>(8, 0));

        // The last command's request block is the same 46 bytes.
        std::vector<uint8_t> request(64, 0xCC), response(64, 0xCC);
        uint32_t requestLength = 64, responseLength = 64;
        ASSERT_EQ(osl_GetLastCommandData(h, request.data(), &requestLength, response.data(), &responseLength),
                  OSL_S_OK);
        EXPECT_EQ(requestLength, 46u);
        EXPECT_EQ(responseLength, 30u);
        EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + 46), req);
        EXPECT_EQ(h->lastPairLarge, 0u);
    }
}

TEST_F(Clear, AnswerDataAndParametersDoNotMatter) {
    // Bytes that no decoder would accept: the clear reads only the code.
    Reply reply{0, 0x2001, std::vector<uint8_t>(300, 0xFF), {}, false};
    cam_.SetReply(reply);
    EXPECT_EQ(osl_ClearImageDBSignle(cam_.handle(), 9), OSL_S_OK);
    reply.responseCode = 0x201D;
    cam_.SetReply(reply);
    EXPECT_EQ(osl_ClearImageDBSignle(cam_.handle(), 9), OSL_E_CAMERA(0x201D));
}

}  // namespace
