// OSTREL_cmd calls that need no camera: argument checks, the last command's
// blocks from a caller-built record, and the release of settable-values lists.
#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using ostrel::test::LeakCheck;

namespace {

CamHandle FilledRecord(uint8_t byte) {
    CamHandle h;
    std::memset(&h, byte, sizeof h);
    return h;
}

bool SameBytes(const CamHandle& a, const CamHandle& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ------------------------------------------------------------ argument checks

TEST(CmdArguments, RefusedBeforeTouchingTheRecord) {
    int dummyInterface = 0;
    struct Case {
        const char* name;
        const char* key;
        bool nullHandle;
        bool open;  // extras not null
        OSL_RESULT expected;
    };
    const Case cases[] = {
        {"null key", nullptr, false, false, OSL_E_INVALIDARG},
        {"null handle", "ABCDEFGHIJKLMNOP", true, false, OSL_E_INVALIDARG},
        {"null key and handle", nullptr, true, false, OSL_E_INVALIDARG},
        {"empty key", "", false, false, OSL_E_INVALIDARG},
        {"15-character key", "ABCDEFGHIJKLMNO", false, false, OSL_E_INVALIDARG},
        {"short key on an open record", "ABCDEFGHIJKLMNO", false, true, OSL_E_INVALIDARG},
        {"open record", "ABCDEFGHIJKLMNOP", false, true, OSL_E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LeakCheck leaks;
        CamHandle h = FilledRecord(0xA5);
        h.extras = c.open ? &dummyInterface : nullptr;
        const CamHandle before = h;
        EXPECT_EQ(osl_CamOpen(c.key, c.nullHandle ? nullptr : &h), c.expected);
        EXPECT_TRUE(SameBytes(h, before));
        EXPECT_EQ(leaks.Leaks(), "");
    }
}

TEST(CmdArguments, CloseRefusesNullAndClosedRecords) {
    EXPECT_EQ(osl_CamClose(nullptr), OSL_E_INVALIDARG);
    // A closed record keeps its bytes, also pointers left by a failed open.
    for (uint8_t fill : {0x00, 0x5A, 0xFF}) {
        CamHandle h = FilledRecord(fill);
        h.extras = nullptr;
        const CamHandle before = h;
        EXPECT_EQ(osl_CamClose(&h), OSL_E_NOINTERFACE);
        EXPECT_TRUE(SameBytes(h, before));
    }
}

TEST(CmdArguments, NullPointers) {
    CamHandle h{};
    uint8_t req[64], rsp[64];
    uint32_t reqLen = sizeof req, rspLen = sizeof rsp;
    EXPECT_EQ(osl_GetLastCommandData(nullptr, req, &reqLen, rsp, &rspLen), OSL_E_INVALIDARG);
    EXPECT_EQ(osl_GetLastCommandData(nullptr, nullptr, nullptr, nullptr, nullptr), OSL_E_INVALIDARG);
    EXPECT_EQ(osl_GetLastCommandData(&h, nullptr, &reqLen, rsp, &rspLen), OSL_E_POINTER);
    EXPECT_EQ(osl_GetLastCommandData(&h, req, nullptr, rsp, &rspLen), OSL_E_POINTER);
    EXPECT_EQ(osl_GetLastCommandData(&h, req, &reqLen, nullptr, &rspLen), OSL_E_POINTER);
    EXPECT_EQ(osl_GetLastCommandData(&h, req, &reqLen, rsp, nullptr), OSL_E_POINTER);
    EXPECT_EQ(osl_FreeArrayMemory(nullptr), OSL_E_POINTER);
}

// ------------------------------------------------------- last command's blocks

// A record as the operations leave it, with small buffers of the test's own:
// the call works from the record's pointers and size fields alone.
class LastCommand : public ::testing::Test {
protected:
    static constexpr uint32_t kSmallReq = 48, kSmallRsp = 40, kLargeReq = 208, kLargeRsp = 200;

    void SetUp() override {
        Fill(smallReq_, 0x10);
        Fill(smallRsp_, 0x40);
        Fill(largeReq_, 0x80);
        Fill(largeRsp_, 0xC0);
        h_.smallRequest = smallReq_.data();
        h_.smallResponse = smallRsp_.data();
        h_.largeRequest = largeReq_.data();
        h_.largeResponse = largeRsp_.data();
        h_.smallRequestSize = kSmallReq;
        h_.smallResponseSize = kSmallRsp;
        h_.largeRequestSize = kLargeReq;
        h_.largeResponseSize = kLargeRsp;
        h_.lastCommandValid = 1;
    }

    template <size_t N>
    static void Fill(std::array<uint8_t, N>& a, uint8_t seed) {
        for (size_t i = 0; i < N; ++i) a[i] = static_cast<uint8_t>(seed + i);
    }

    std::array<uint8_t, kSmallReq> smallReq_;
    std::array<uint8_t, kSmallRsp> smallRsp_;
    std::array<uint8_t, kLargeReq> largeReq_;
    std::array<uint8_t, kLargeRsp> largeRsp_;
    CamHandle h_{};
};

TEST_F(LastCommand, CopiesTheNamedPairOrRefuses) {
    struct Case {
        const char* name;
        uint32_t pair;  // lastPairLarge
        uint32_t valid;
        uint32_t reqLen, rspLen;
        uint32_t reqRoom, rspRoom;
        OSL_RESULT expected;
    };
    const Case cases[] = {
        {"small pair, exact rooms", 0, 1, 38, 34, 38, 34, OSL_S_OK},
        {"large pair, ample rooms", 1, 1, 38, 200, 300, 300, OSL_S_OK},
        {"any non-zero pair value is the large pair", 7, 1, 38, 31, 38, 31, OSL_S_OK},
        {"write request of 46 bytes", 1, 1, 46, 30, 46, 30, OSL_S_OK},
        {"empty blocks", 0, 1, 0, 0, 0, 0, OSL_S_OK},
        {"response room one short", 1, 1, 38, 120, 38, 119, OSL_E_OUTOFMEMORY},
        {"request room one short", 0, 1, 38, 30, 37, 100, OSL_E_OUTOFMEMORY},
        {"both rooms short", 0, 1, 38, 30, 0, 0, OSL_E_OUTOFMEMORY},
        {"room test before the pending test", 0, 0, 38, 30, 0, 0, OSL_E_OUTOFMEMORY},
        {"no command yet, no rooms", 0, 0, 0, 0, 0, 0, OSL_E_PENDING},
        {"no command yet, ample rooms", 1, 0, 0, 0, 500, 500, OSL_E_PENDING},
        {"response beyond the small buffer", 0, 1, 38, 41, 500, 500, OSL_E_INVALID_DATA},
        {"request beyond the small buffer", 0, 1, 49, 30, 500, 500, OSL_E_INVALID_DATA},
        {"response beyond the large buffer", 1, 1, 38, 201, 500, 500, OSL_E_INVALID_DATA},
        {"beyond the buffer comes before the room test", 1, 1, 38, 201, 0, 0, OSL_E_INVALID_DATA},
        {"length of the other pair's size", 0, 1, 38, 200, 500, 500, OSL_E_INVALID_DATA},
        {"huge length", 1, 1, 38, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, OSL_E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CamHandle h = h_;
        h.lastPairLarge = c.pair;
        h.lastCommandValid = c.valid;
        h.lastRequestLength = c.reqLen;
        h.lastResponseLength = c.rspLen;
        const CamHandle before = h;

        std::vector<uint8_t> req(512, 0xEE), rsp(512, 0xEE);
        uint32_t reqRoom = c.reqRoom, rspRoom = c.rspRoom;
        ASSERT_EQ(osl_GetLastCommandData(&h, req.data(), &reqRoom, rsp.data(), &rspRoom), c.expected);
        EXPECT_TRUE(SameBytes(h, before)) << "the record is only read";

        const bool large = c.pair != 0;
        const uint8_t* srcReq = large ? largeReq_.data() : smallReq_.data();
        const uint8_t* srcRsp = large ? largeRsp_.data() : smallRsp_.data();
        const uint32_t copiedReq = c.expected == OSL_S_OK ? c.reqLen : 0;
        const uint32_t copiedRsp = c.expected == OSL_S_OK ? c.rspLen : 0;
        EXPECT_EQ(reqRoom, c.expected == OSL_S_OK ? c.reqLen : c.reqRoom);
        EXPECT_EQ(rspRoom, c.expected == OSL_S_OK ? c.rspLen : c.rspRoom);
        EXPECT_EQ(0, std::memcmp(req.data(), srcReq, copiedReq));
        EXPECT_EQ(0, std::memcmp(rsp.data(), srcRsp, copiedRsp));
        for (size_t i = copiedReq; i < req.size(); ++i) ASSERT_EQ(req[i], 0xEE) << "request byte " << i;
        for (size_t i = copiedRsp; i < rsp.size(); ++i) ASSERT_EQ(rsp[i], 0xEE) << "response byte " << i;
    }
}

TEST_F(LastCommand, LengthWithoutItsBufferIsRefused) {
    h_.lastRequestLength = 38;
    h_.lastResponseLength = 30;
    h_.smallResponse = nullptr;
    uint8_t req[64], rsp[64];
    uint32_t reqRoom = sizeof req, rspRoom = sizeof rsp;
    EXPECT_EQ(osl_GetLastCommandData(&h_, req, &reqRoom, rsp, &rspRoom), OSL_E_INVALID_DATA);
    EXPECT_EQ(reqRoom, sizeof req);
    EXPECT_EQ(rspRoom, sizeof rsp);
}

TEST(LastCommandZeroed, ZeroedRecordHasNoCommand) {
    const CamHandle h{};
    uint8_t req[1], rsp[1];
    uint32_t reqRoom = 0, rspRoom = 0;
    EXPECT_EQ(osl_GetLastCommandData(&h, req, &reqRoom, rsp, &rspRoom), OSL_E_PENDING);
}

// ----------------------------------------------------- settable-values lists

struct ItemSpec {
    uint32_t valueCount;
    bool block;  // a value block from the task allocator
};

TEST(FreeArrayMemory, FreesArrayAndBlocksOfItemsWithValues) {
    struct Case {
        const char* name;
        std::vector<ItemSpec> items;
        bool array;          // the item array is allocated
        uint32_t itemCount;  // the record's count
    };
    const Case cases[] = {
        {"items with and without values", {{3, true}, {0, false}, {1, true}}, true, 3},
        {"a count-0 item keeps its block", {{2, true}, {0, true}, {5, true}}, true, 3},
        {"a counted item without a block", {{4, false}, {1, true}}, true, 2},
        {"empty array is still freed", {}, true, 0},
        {"count 0 frees no item of a non-empty array", {{1, true}}, true, 0},
        {"count 0 and no array", {}, false, 0},
        {"count without an array", {}, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LeakCheck leaks;
        CanSetItem* items = nullptr;
        if (c.array) {
            items = static_cast<CanSetItem*>(CoTaskMemAlloc(sizeof(CanSetItem) * (c.items.size() + 1)));
            ASSERT_NE(items, nullptr);
        }
        std::vector<void*> kept;  // blocks the release must leave alone
        for (size_t i = 0; i < c.items.size(); ++i) {
            items[i].code = static_cast<uint16_t>(0x5000 + i);
            items[i].dataType = 4;
            items[i].valueCount = c.items[i].valueCount;
            items[i].values = c.items[i].block ? CoTaskMemAlloc(16) : nullptr;
            if (c.items[i].block && (c.items[i].valueCount == 0 || i >= c.itemCount))
                kept.push_back(items[i].values);
        }
        CamCanSetInfo5 list;
        list.itemCount = c.itemCount;
        list.items = items;

        EXPECT_EQ(osl_FreeArrayMemory(&list), OSL_S_OK);
        EXPECT_EQ(list.itemCount, c.itemCount);
        EXPECT_EQ(static_cast<CanSetItem*>(list.items), items);
        for (void* block : kept) CoTaskMemFree(block);
        EXPECT_EQ(leaks.Leaks(), "");
    }
}

}  // namespace
