// osl_GetCamDataGrp5 and osl_GetCamDataGrp4: checksum, presence bitmap and
// the unpacking of present fields into fixed places of the caller's record.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using ostrel::protocol::LoadU16;
using ostrel::protocol::StoreU16;
using ostrel::test::LeakCheck;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kCaller = 0xCC;  // the caller's bytes in every record
constexpr size_t kGuard = 8;       // bytes past the record that must stay the caller's

struct Group {
    const char* name;
    size_t recordSize;
    uint16_t opcode;
    OSL_RESULT (*run)(CamHandle*, uint8_t*);
};

const Group kGroup5{"group5", sizeof(CamDataGrp5), 0x9027, [](CamHandle* h, uint8_t* r) {
                        return osl_GetCamDataGrp5(h, reinterpret_cast<CamDataGrp5*>(r));
                    }};
const Group kGroup4{"group4", sizeof(CamDataGrp4), 0x9023, [](CamHandle* h, uint8_t* r) {
                        return osl_GetCamDataGrp4(h, reinterpret_cast<CamDataGrp4*>(r));
                    }};

// An answer from the bytes after the length byte: L and the check byte added.
Bytes Sealed(const Bytes& afterLength) {
    Bytes a{static_cast<uint8_t>(afterLength.size())};
    a.insert(a.end(), afterLength.begin(), afterLength.end());
    unsigned sum = 0;
    for (uint8_t b : a) sum += b;
    a.push_back(static_cast<uint8_t>(sum));
    return a;
}

Bytes Counting(uint8_t first, size_t size) {
    Bytes v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fresh record of the caller's bytes, with a guard after it.
Bytes CallerRecord(const Group& g) { return Bytes(g.recordSize + kGuard, kCaller); }

struct DecodeCase {
    const char* name;
    const Group& group;
    Bytes answer;
    OSL_RESULT result;
    std::optional<uint16_t> fieldMask;                 // written bitmap; none: record untouched
    std::vector<std::pair<size_t, Bytes>> fields = {};  // record offset, bytes written there
    std::optional<uint32_t> count = {};                // reported count, if not 30 + answer size
};

class DataGroup : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(leaks_.Leaks(), ""); }
    ScriptedCamera cam_;
    LeakCheck leaks_;
};

TEST_F(DataGroup, AnswersAreVerifiedAndUnpackedIntoFixedPlaces) {
    // "abc" sums to 0x26; as a group it is L 0x61, bitmap 0x6362 (fields 1, 5,
    // 6, 8, 9, 13, 14), fields from zero bytes, check byte at offset 0x62.
    Bytes abc = {'a', 'b', 'c'};
    abc.resize(0x62, 0);
    const Bytes abcGood = Concat(abc, {0x26});
    const Bytes abcBad = Concat(abc, {0x27});
    // L 255 and the check byte at 256: the last answer byte a check can use.
    Bytes longGroup(257, 0);
    longGroup[0] = 0xFF;
    longGroup[100] = 0x05;
    longGroup[256] = 0x04;

    const DecodeCase cases[] = {
        {"group5 field 0", kGroup5, {0x08, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x1E}, OSL_S_OK, 0x0001,
         {{2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}}},
        {"group5 bad check byte", kGroup5, {0x08, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x1F},
         OSL_E_CHECKSUM, std::nullopt},
        {"group5 field 1 lands after field 0's place", kGroup5, {0x04, 0x02, 0x00, 0xAA, 0xBB, 0x6B}, OSL_S_OK,
         0x0002, {{8, {0xAA, 0xBB}}}},
        {"group5 every field", kGroup5, Sealed(Concat({0xFF, 0xFF}, Counting(1, 30))), OSL_S_OK, 0xFFFF,
         {{2, Counting(1, 30)}}},
        {"group5 L shorter than the fields", kGroup5, {0x02, 0x01, 0x00, 0x03, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
         OSL_S_OK, 0x0001, {{2, {0x03, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}}}},
        {"group5 fields past what was sent read as zero", kGroup5, {0x02, 0xFF, 0xFF, 0x00}, OSL_S_OK, 0xFFFF,
         {{2, Bytes(30, 0)}}},
        {"group5 check byte of abc", kGroup5, abcGood, OSL_S_OK, 0x6362,
         {{8, {0, 0}}, {14, {0, 0}}, {17, {0, 0}}, {27, {0, 0, 0, 0}}}},
        {"group5 wrong check byte of abc", kGroup5, abcBad, OSL_E_CHECKSUM, std::nullopt},
        {"group5 check byte at 256", kGroup5, longGroup, OSL_S_OK, 0x0000},
        // The check byte (offset 256) was not sent: it reads as the zero of
        // the cleared buffer, and the bytes sent sum to 0x200.
        {"group5 check byte past what was sent", kGroup5,
         {0xFF, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xEB}, OSL_S_OK, 0x0001,
         {{2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}}},
        // The kit does not compare L with the reported count.
        {"group5 count of the header alone", kGroup5, {0x04, 0x02, 0x00, 0xAA, 0xBB, 0x6B}, OSL_S_OK, 0x0002,
         {{8, {0xAA, 0xBB}}}, 30u},
        {"group4 field 11", kGroup4, {0x08, 0x00, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x75}, OSL_S_OK,
         0x0800, {{13, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}}},
        {"group4 bits 14 and 15 name no field", kGroup4, {0x02, 0x00, 0xC0, 0xC2}, OSL_S_OK, 0xC000},
        {"group4 every field", kGroup4, Sealed(Concat({0xFF, 0xFF}, Counting(0x41, 19))), OSL_S_OK, 0xFFFF,
         {{2, Counting(0x41, 19)}}},
        {"group4 fields 12 and 13 after field 11", kGroup4, Sealed({0x00, 0x30, 0x5A, 0x5B}), OSL_S_OK, 0x3000,
         {{19, {0x5A, 0x5B}}}},
        {"group4 bad check byte", kGroup4, {0x02, 0x01, 0x00, 0x04}, OSL_E_CHECKSUM, std::nullopt},
    };

    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        cam_.SetReply(Reply{0, 0x2001, c.answer, c.count, false});
        Bytes record = CallerRecord(c.group);
        EXPECT_EQ(c.group.run(cam_.handle(), record.data()), c.result);

        Bytes expected = CallerRecord(c.group);
        if (c.fieldMask) StoreU16(expected.data(), *c.fieldMask);
        for (const auto& [offset, bytes] : c.fields) std::memcpy(expected.data() + offset, bytes.data(), bytes.size());
        EXPECT_EQ(record, expected);

        EXPECT_EQ(LoadU16(cam_.lastCall().request.data()), c.group.opcode);
        EXPECT_EQ(cam_.handle()->lastPairLarge, 0u);
    }
}

// What a failed exchange leaves in the record, for both groups.
TEST_F(DataGroup, FailedExchangesLeaveTheRecordAlone) {
    const OSL_RESULT kDenied = static_cast<OSL_RESULT>(0x80070005u);
    const Bytes good = {0x04, 0x02, 0x00, 0xAA, 0xBB, 0x6B};
    const struct {
        const char* name;
        Reply reply;
        OSL_RESULT result;
        bool maskCleared;
    } cases[] = {
        // A positive code with an OK answer clears the bitmap and writes no field.
        {"S_FALSE and OK", {1, 0x2001, good, {}, false}, 1, true},
        {"negative code", {kDenied, 0x2001, good, {}, false}, kDenied, false},
        {"response code 0x2019", {0, 0x2019, good, {}, false}, OSL_E_CAMERA(0x2019), false},
        {"nothing written", {0, 0x2001, {}, {}, true}, OSL_E_CAMERA(0), false},
        {"count past the buffer", {0, 0x2001, good, OSL_SMALL_RESPONSE_SIZE + 1, false}, OSL_E_INVALID_DATA, false},
    };
    for (const Group* g : {&kGroup5, &kGroup4}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(g->name) + ": " + c.name);
            cam_.SetReply(c.reply);
            Bytes record = CallerRecord(*g);
            EXPECT_EQ(g->run(cam_.handle(), record.data()), c.result);
            Bytes expected = CallerRecord(*g);
            if (c.maskCleared) expected[0] = expected[1] = 0;
            EXPECT_EQ(record, expected);
        }
    }
}

}  // namespace
