// osl_GetCamCanSetInfo5: the settable-values list built from scripted answers.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <ostrel_standin/control.h>
#endif

using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using ostrel::test::LeakCheck;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

// Element size of each value type code.
constexpr uint32_t kSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};  // expected, stated again on purpose

// One entry of an answer. Values of at most 4 bytes go into the entry (the
// unused bytes of the field hold 0xEE), longer ones into a run after the
// entries; `field` overrides the entry's last field.
struct Entry {
    Entry(uint16_t c, uint16_t t, uint32_t n, std::vector<uint8_t> v, std::optional<uint32_t> f = {})
        : code(c), type(t), count(n), values(std::move(v)), field(f) {}
    uint16_t code;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> values;
    std::optional<uint32_t> field;
};

std::vector<uint8_t> Pattern(uint8_t seed, size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i);
    return v;
}

// Header, entries and value runs; L is written by Seal.
std::vector<uint8_t> Body(const std::vector<Entry>& entries, std::optional<uint32_t> n = {}) {
    std::vector<uint8_t> a;
    PutU32(a, 0);
    PutU32(a, n.value_or(static_cast<uint32_t>(entries.size())));
    std::vector<uint8_t> runs;
    const size_t runsAt = a.size() + 12 * entries.size();
    for (const Entry& e : entries) {
        PutU16(a, e.code);
        PutU16(a, e.type);
        PutU32(a, e.count);
        if (e.field) {
            PutU32(a, *e.field);
        } else if (e.values.size() <= 4) {
            std::vector<uint8_t> field(4, 0xEE);
            std::copy(e.values.begin(), e.values.end(), field.begin());
            a.insert(a.end(), field.begin(), field.end());
        } else {
            PutU32(a, static_cast<uint32_t>(runsAt + runs.size()));
            runs.insert(runs.end(), e.values.begin(), e.values.end());
        }
    }
    a.insert(a.end(), runs.begin(), runs.end());
    return a;
}

uint8_t Sum(const std::vector<uint8_t>& a, size_t n) {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) s += a[i];
    return static_cast<uint8_t>(s);
}

// Makes the checksum cover the whole body and appends the check byte.
std::vector<uint8_t> Seal(std::vector<uint8_t> a) {
    const uint32_t l = static_cast<uint32_t>(a.size() - 4);
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(l >> (8 * i));
    a.push_back(Sum(a, a.size()));
    return a;
}

std::vector<uint8_t> Answer(const std::vector<Entry>& entries) { return Seal(Body(entries)); }

CamCanSetInfo5 Sentinel() {
    CamCanSetInfo5 r;
    r.itemCount = 0xA5A5A5A5u;
    r.items = reinterpret_cast<CanSetItem*>(static_cast<uintptr_t>(0x5A5A5A5A5A50ull));
    return r;
}

bool SameRecord(const CamCanSetInfo5& a, const CamCanSetInfo5& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<uint8_t> Block(const CanSetItem& item, uint32_t type) {
    const auto* p = static_cast<const uint8_t*>(item.values);
    return std::vector<uint8_t>(p, p + item.valueCount * kSize[type]);
}

class CanSetInfo : public ::testing::Test {
protected:
    OSL_RESULT Fetch(std::vector<uint8_t> data, std::optional<uint32_t> count = {}) {
        Reply reply;
        reply.data = std::move(data);
        reply.count = count;
        camera.SetReply(std::move(reply));
        return osl_GetCamCanSetInfo5(camera.handle(), &list);
    }
    void Release() { EXPECT_EQ(osl_FreeArrayMemory(&list), OSL_S_OK); }
    void TearDown() override { EXPECT_EQ(leaks.Leaks(), ""); }

    ScriptedCamera camera;
    LeakCheck leaks;  // taken with the camera open
    CamCanSetInfo5 list = Sentinel();
};

TEST_F(CanSetInfo, SendsOperation9030OnTheLargePair) {
    ASSERT_EQ(Fetch(Answer({{0x5001, 4, 1, Pattern(1, 4)}})), OSL_S_OK);
    std::vector<uint8_t> expected(38, 0);
    expected[0] = 0x30;
    expected[1] = 0x90;
    expected[34] = 3;  // NextPhase: read data; NumParams 0
    EXPECT_EQ(camera.lastCall().request, expected);
    EXPECT_EQ(camera.lastCall().responseRoom, OSL_LARGE_RESPONSE_SIZE);
    EXPECT_EQ(camera.handle()->lastPairLarge, 1u);
    Release();
}

// Every element size, with values inside the entry and in a run, in one list;
// an entry without values and entries of unsized types in between.
TEST_F(CanSetInfo, DeliversEveryElementSizeInlineAndFromRuns) {
    std::vector<Entry> entries;
    struct Expect {
        bool zero;
        std::vector<uint8_t> block;
    };
    std::vector<Expect> expect;
    uint8_t seed = 0x10;
    for (uint16_t type = 0; type < 13; ++type) {
        const uint32_t s = kSize[type];
        // Most values that still fit the entry (type 0: any count is 0 bytes),
        // then the fewest that need a run.
        const uint32_t inlineCount = s == 0 ? 5 : (s <= 4 ? 4 / s : 0);
        const uint32_t runCount = s == 0 ? 0 : 4 / s + 1;
        for (uint32_t count : {inlineCount, runCount}) {
            if (count == 0) continue;
            const auto values = Pattern(seed, count * s);
            seed = static_cast<uint8_t>(seed + 0x10);
            entries.push_back({static_cast<uint16_t>(0x5000 + entries.size()), type, count, values});
            expect.push_back({false, values});
        }
        if (type == 6) {
            entries.push_back({0x7776, 2, 3, Pattern(0xA0, 3)});  // 3 of the field's 4 bytes
            expect.push_back({false, Pattern(0xA0, 3)});
            entries.push_back({0x7777, 4, 0, {}, 0x01020304u});  // no values
            expect.push_back({true, {}});
            entries.push_back({0x7778, 13, 2, {}, 0xFFFFFFFFu});  // no element size
            expect.push_back({true, {}});
        }
    }
    entries.push_back({0x7779, 0xFFFF, 3, {}, 0x10u});
    expect.push_back({true, {}});

    ASSERT_EQ(Fetch(Answer(entries)), OSL_S_OK);
    ASSERT_EQ(list.itemCount, entries.size());
    ASSERT_NE(static_cast<CanSetItem*>(list.items), nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i) + " type " + std::to_string(entries[i].type) + " count " +
                     std::to_string(entries[i].count));
        const CanSetItem& item = list.items[i];
        if (expect[i].zero) {
            EXPECT_EQ(item.code, 0);
            EXPECT_EQ(item.dataType, 0);
            EXPECT_EQ(item.valueCount, 0u);
            EXPECT_EQ(item.values, nullptr);
            continue;
        }
        EXPECT_EQ(item.code, entries[i].code);
        EXPECT_EQ(item.dataType, entries[i].type);
        EXPECT_EQ(item.valueCount, entries[i].count);
        ASSERT_NE(item.values, nullptr);  // also the 0-byte block of type 0
        EXPECT_EQ(Block(item, item.dataType), expect[i].block);
    }
    Release();
}

TEST_F(CanSetInfo, KeepsTheAnswersByteOrder) {
    ASSERT_EQ(Fetch(Answer({{0x5001, 3, 2, {0x02, 0x01, 0x04, 0x03}}})), OSL_S_OK);
    ASSERT_EQ(list.itemCount, 1u);
    EXPECT_EQ(Block(list.items[0], 3), (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03}));
    Release();
}

TEST_F(CanSetInfo, ChecksumCoversLPlusFourBytes) {
    // L = 16: bytes 0..19 are summed and compared with byte 20. The entry's
    // value field lies beyond the summed bytes.
    std::vector<uint8_t> a = Body({{0x5001, 4, 1, Pattern(0x40, 4)}});  // 20 bytes
    a[0] = 16;
    ASSERT_EQ(a.size(), 20u);
    a.push_back(Sum(a, 20));
    EXPECT_EQ(Fetch(a), OSL_S_OK);
    Release();

    list = Sentinel();
    a[20] = static_cast<uint8_t>(a[20] + 1);
    EXPECT_EQ(Fetch(a), OSL_E_CHECKSUM);
    EXPECT_TRUE(SameRecord(list, Sentinel()));
}

// Answers refused before anything is allocated: the record keeps its bytes.
TEST_F(CanSetInfo, RefusesAnswersThatBreakABound) {
    const std::vector<uint8_t> good = Answer({{0x5001, 4, 1, Pattern(1, 4)}, {0x5002, 5, 2, Pattern(9, 16)}});
    // The second entry's run is the answer's tail: its offset field sits at
    // bytes 28..31, the run at 32..47, the check byte at 48.
    auto withRunAt = [&](uint32_t offset) {
        std::vector<uint8_t> a = Body({{0x5001, 4, 1, Pattern(1, 4)}, {0x5002, 5, 2, {}, offset}});
        const auto run = Pattern(9, 16);
        a.insert(a.end(), run.begin(), run.end());
        return Seal(a);
    };
    // Two entries announced, the second one `present` bytes long; the check
    // byte follows and counts as received data.
    auto withShortEntry = [](size_t present) {
        std::vector<uint8_t> a = Body({{0x5001, 4, 1, Pattern(1, 4)}, {0x5002, 4, 0, {}, 0}});
        a.resize(a.size() - 12 + present);
        return Seal(a);
    };
    auto withL = [&](uint32_t l) {
        std::vector<uint8_t> a = good;
        for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(l >> (8 * i));
        return a;
    };
    auto withCount = [](uint16_t type, uint32_t count) {
        return Answer({{0x5001, 4, 1, Pattern(1, 4)}, {0x5002, type, count, {}, 8}});
    };

    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::optional<uint32_t> count;  // reported count, default 30 + size
        OSL_RESULT result;
    };
    const uint32_t full = static_cast<uint32_t>(30 + good.size());
    const Case cases[] = {
        {"well formed", good, {}, OSL_S_OK},
        {"check byte not received", good, full - 1, OSL_E_INVALID_DATA},
        {"L reaches the end of the data", withL(static_cast<uint32_t>(good.size() - 4)), {}, OSL_E_INVALID_DATA},
        {"L + 4 wraps around 32 bits", withL(0xFFFFFFFCu), {}, OSL_E_INVALID_DATA},
        {"only the L field", {0, 0, 0, 0}, {}, OSL_E_INVALID_DATA},
        {"N not received", Seal({0, 0, 0, 0, 1, 0}), {}, OSL_E_INVALID_DATA},
        // L 0 and its check byte 0 at offset 4: N's other bytes read as zero,
        // as in the cleared buffer, so this is an empty list.
        {"N partly received, the rest zero", {0, 0, 0, 0, 0}, {}, OSL_E_OUTOFMEMORY},
        {"nothing received", {}, {}, OSL_E_INVALID_DATA},
        {"last entry ends on the check byte", withShortEntry(11), {}, OSL_S_OK},
        {"last entry one byte short", withShortEntry(10), {}, OSL_E_INVALID_DATA},
        {"N far beyond the data", Seal(Body({{0x5001, 4, 1, Pattern(1, 4)}}, 0x15555556u)), {}, OSL_E_INVALID_DATA},
        {"run ends before the check byte", withRunAt(32), {}, OSL_S_OK},
        {"run ends on the check byte", withRunAt(33), {}, OSL_S_OK},
        {"run one byte beyond", withRunAt(34), {}, OSL_E_INVALID_DATA},
        {"run offset wraps around 32 bits", withRunAt(0xFFFFFFF8u), {}, OSL_E_INVALID_DATA},
        {"count x 8 is 2^32, would wrap to 0", withCount(5, 0x20000000u), {}, OSL_E_INVALID_DATA},
        {"count x 4 wraps to 4, would pass as inline", withCount(4, 0x40000001u), {}, OSL_E_INVALID_DATA},
        {"count x 2 fits 32 bits, run cannot fit", withCount(3, 0x7FFFFFFFu), {}, OSL_E_INVALID_DATA},
        {"huge count of an unsized type is ignored", withCount(13, 0xFFFFFFFFu), {}, OSL_S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list = Sentinel();
        const LeakCheck before;
        const OSL_RESULT result = Fetch(c.data, c.count);
        EXPECT_EQ(result, c.result);
        if (result == OSL_S_OK) {
            EXPECT_EQ(list.itemCount, 2u);
            Release();
        } else {
            EXPECT_TRUE(SameRecord(list, Sentinel()));
        }
        EXPECT_EQ(before.Leaks(), "");
    }
}

TEST_F(CanSetInfo, FailuresLeaveTheRecordAndAllocateNothing) {
    const std::vector<uint8_t> good = Answer({{0x5001, 4, 1, Pattern(1, 4)}});
    std::vector<uint8_t> badSum = good;
    badSum.back() = static_cast<uint8_t>(badSum.back() ^ 1);
    struct Case {
        const char* name;
        Reply reply;
        OSL_RESULT result;
    };
    const Case cases[] = {
        {"wrong check byte", {0, 0x2001, badSum, {}, false}, OSL_E_CHECKSUM},
        {"empty list", {0, 0x2001, Seal(Body({})), {}, false}, OSL_E_OUTOFMEMORY},
        {"camera busy", {0, 0x2019, good, {}, false}, static_cast<OSL_RESULT>(0xA0002019u)},
        {"escape failed", {static_cast<int32_t>(0x8007001Fu), 0x2001, good, {}, false},
         static_cast<OSL_RESULT>(0x8007001Fu)},
        {"positive escape result", {1, 0x2001, good, {}, false}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list = Sentinel();
        camera.SetReply(c.reply);
        EXPECT_EQ(osl_GetCamCanSetInfo5(camera.handle(), &list), c.result);
        EXPECT_TRUE(SameRecord(list, Sentinel()));
    }
}

// The list is the caller's: later commands, a new list in the same record and
// closing the camera leave it as it was, and it is released afterwards.
TEST(CanSetInfoLifetime, ListOutlivesLaterCommandsAndTheHandle) {
    const LeakCheck leaks;
    CamCanSetInfo5 first{}, second{};
    {
        ScriptedCamera camera;
        CamCanSetInfo5 list = Sentinel();
        camera.SetAnswer(Answer({{0x5001, 5, 2, Pattern(0x30, 16)}, {0x5002, 1, 3, Pattern(0x60, 3)}}));
        ASSERT_EQ(osl_GetCamCanSetInfo5(camera.handle(), &list), OSL_S_OK);
        first = list;

        // A second call on the same record replaces both fields and leaves the
        // earlier list alone.
        camera.SetAnswer(Answer({{0x6001, 4, 1, Pattern(0x70, 4)}}));
        ASSERT_EQ(osl_GetCamCanSetInfo5(camera.handle(), &list), OSL_S_OK);
        second = list;
        EXPECT_EQ(second.itemCount, 1u);
        EXPECT_NE(static_cast<CanSetItem*>(second.items), static_cast<CanSetItem*>(first.items));

        camera.SetReply({0, 0x2002, {}, {}, false});
        EXPECT_EQ(osl_GetCamCanSetInfo5(camera.handle(), &list), static_cast<OSL_RESULT>(0xA0002002u));
        ASSERT_EQ(camera.Close(), OSL_S_OK);
    }
    EXPECT_EQ(Block(first.items[0], 5), Pattern(0x30, 16));
    EXPECT_EQ(Block(first.items[1], 1), Pattern(0x60, 3));
    EXPECT_EQ(Block(second.items[0], 4), Pattern(0x70, 4));
    EXPECT_EQ(osl_FreeArrayMemory(&first), OSL_S_OK);
    EXPECT_EQ(osl_FreeArrayMemory(&second), OSL_S_OK);
    EXPECT_EQ(leaks.Leaks(), "");
}

#if !defined(_WIN32)

// Each task allocation of the call fails in turn: the call reports
// E_OUTOFMEMORY, the record holds the count and no array, everything the call
// had allocated is freed, and releasing the record is harmless.
TEST_F(CanSetInfo, EveryFailedAllocationIsCleanedUp) {
    const std::vector<uint8_t> answer = Answer({
        {0x5001, 4, 1, Pattern(0x10, 4)},
        {0x5002, 5, 3, Pattern(0x20, 24)},
        {0x5003, 4, 0, {}, 0},
        {0x5004, 0, 5, {}, 0},
        {0x5005, 1, 7, Pattern(0x40, 7)},
        {0x5006, 8, 1, Pattern(0x50, 2)},
    });
    const uint64_t allocations = 1 + 5;  // the item array, one block per item with values
    for (uint64_t nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE("failing allocation " + std::to_string(nth));
        list = Sentinel();
        const LeakCheck before;
        ostrel::standin::Fault fault(ostrel::standin::Call::CoTaskMemAlloc, nth, E_OUTOFMEMORY);
        EXPECT_EQ(Fetch(answer), OSL_E_OUTOFMEMORY);
        EXPECT_EQ(fault.Hits(), 1u);
        EXPECT_EQ(list.itemCount, 6u);
        EXPECT_EQ(static_cast<CanSetItem*>(list.items), nullptr);
        EXPECT_EQ(before.Leaks(), "");
        EXPECT_EQ(osl_FreeArrayMemory(&list), OSL_S_OK);
        EXPECT_EQ(before.Leaks(), "");
    }

    list = Sentinel();
    ostrel::standin::Fault beyond(ostrel::standin::Call::CoTaskMemAlloc, allocations + 1, E_OUTOFMEMORY);
    const uint64_t calls = ostrel::standin::CallCount(ostrel::standin::Call::CoTaskMemAlloc);
    ASSERT_EQ(Fetch(answer), OSL_S_OK);
    EXPECT_EQ(beyond.Hits(), 0u);
    EXPECT_EQ(ostrel::standin::CallCount(ostrel::standin::Call::CoTaskMemAlloc) - calls, allocations);
    Release();
}

#endif

}  // namespace
