// osl_GetPictFileInfo2: picture file records from scripted answers.
#include <ostrel/ostrel.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using ostrel::protocol::LoadU16;
using ostrel::protocol::LoadU32;
using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using ostrel::test::LeakCheck;
using ostrel::test::Reply;
using ostrel::test::ScriptedCamera;

namespace {

constexpr uint8_t kFill = 0xCD;  // the caller's bytes in every record
constexpr size_t kRecords = 10;

struct File {
    uint32_t valueA = 0;
    uint32_t valueB = 0;
    std::optional<std::string> textA;  // none: offset 0
    std::optional<std::string> textB;
    std::array<uint8_t, 4> type{'J', 'P', 'G', 0};
    uint16_t numberA = 0;
    uint16_t numberB = 0;
    std::optional<uint32_t> textAAt;  // overrides the offset of text A
};

// Header, offset table, then the 24-byte entries and the texts (each with a
// NUL), or the texts before the entries.
std::vector<uint8_t> PictAnswer(const std::vector<File>& files, std::optional<int32_t> n = {},
                                bool textsFirst = false) {
    const size_t tableEnd = 8 + 4 * files.size();
    std::vector<uint8_t> texts;
    std::vector<std::array<uint32_t, 2>> textAt;
    const size_t textsAt = textsFirst ? tableEnd : tableEnd + 24 * files.size();
    for (const File& f : files) {
        std::array<uint32_t, 2> at{0, 0};
        int k = 0;
        for (const auto& t : {f.textA, f.textB}) {
            if (t) {
                at[k] = static_cast<uint32_t>(textsAt + texts.size());
                texts.insert(texts.end(), t->begin(), t->end());
                texts.push_back(0);
            }
            ++k;
        }
        if (f.textAAt) at[0] = *f.textAAt;
        textAt.push_back(at);
    }
    const size_t entriesAt = textsFirst ? tableEnd + texts.size() : tableEnd;

    std::vector<uint8_t> a = {0xC0, 0xC1, 0xC2, 0xC3};
    PutU32(a, static_cast<uint32_t>(n.value_or(static_cast<int32_t>(files.size()))));
    for (size_t i = 0; i < files.size(); ++i) PutU32(a, static_cast<uint32_t>(entriesAt + 24 * i));
    std::vector<uint8_t> entries;
    for (size_t i = 0; i < files.size(); ++i) {
        const File& f = files[i];
        PutU32(entries, f.valueA);
        PutU32(entries, f.valueB);
        PutU32(entries, textAt[i][0]);
        PutU32(entries, textAt[i][1]);
        entries.insert(entries.end(), f.type.begin(), f.type.end());
        PutU16(entries, f.numberA);
        PutU16(entries, f.numberB);
    }
    if (textsFirst) {
        a.insert(a.end(), texts.begin(), texts.end());
        a.insert(a.end(), entries.begin(), entries.end());
    } else {
        a.insert(a.end(), entries.begin(), entries.end());
        a.insert(a.end(), texts.begin(), texts.end());
    }
    return a;
}

const uint8_t* Bytes(const PictFileInfo2& r) { return reinterpret_cast<const uint8_t*>(&r); }

bool Untouched(const PictFileInfo2& r) {
    for (size_t i = 0; i < sizeof r; ++i)
        if (Bytes(r)[i] != kFill) return false;
    return true;
}

// The record's text field: the text and its NUL, the rest the caller's bytes.
std::vector<uint8_t> TextField(const std::optional<std::string>& text) {
    std::vector<uint8_t> v(128, kFill);
    if (text) {
        std::copy(text->begin(), text->end(), v.begin());
        v[text->size()] = 0;
    }
    return v;
}

std::vector<uint8_t> Field(const char* field) { return std::vector<uint8_t>(field, field + 128); }

class PictFileInfo : public ::testing::Test {
protected:
    PictFileInfo() { std::memset(records.data(), kFill, sizeof records); }

    OSL_RESULT Fetch(std::vector<uint8_t> data, int32_t capacity = kRecords, std::optional<uint32_t> count = {}) {
        Reply reply;
        reply.data = std::move(data);
        reply.count = count;
        camera.SetReply(std::move(reply));
        return Call(capacity);
    }
    OSL_RESULT Call(int32_t capacity = kRecords) {
        return osl_GetPictFileInfo2(camera.handle(), records.data(), capacity, &fileCount, &rawData, &rawLength);
    }
    // The outputs of a call that wrote none but rawLength = 0.
    void ExpectNothingWritten() {
        EXPECT_EQ(rawLength, 0u);
        EXPECT_EQ(fileCount, kCount);
        EXPECT_EQ(rawData, kData);
        for (size_t i = 0; i < kRecords; ++i) EXPECT_TRUE(Untouched(records[i])) << "record " << i;
    }
    void TearDown() override { EXPECT_EQ(leaks.Leaks(), ""); }

    static constexpr int32_t kCount = 0x1234567;
    uint8_t* const kData = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(0x7E57DA7A00ull));

    ScriptedCamera camera;
    LeakCheck leaks;
    std::array<PictFileInfo2, kRecords> records;
    int32_t fileCount = kCount;
    uint8_t* rawData = kData;
    uint32_t rawLength = 0xFFFFFFFFu;
};

TEST_F(PictFileInfo, FillsRecordsAndHandsBackTheAnswerInPlace) {
    const std::vector<File> files = {
        {1, 2, "IMG_0001", "DCIM\\100", {'J', 'P', 'G', 0}, 0x1111, 0x2222, {}},
        {0xA0B0C0D0u, 0x01020304u, std::nullopt, "MOV", {'M', 'O', 'V', 0}, 7, 8, {}},
    };
    const std::vector<uint8_t> answer = PictAnswer(files);
    ASSERT_EQ(Fetch(answer), OSL_S_OK);

    std::vector<uint8_t> expected(38, 0);
    expected[0] = 0x2D;
    expected[1] = 0x90;
    expected[34] = 3;
    EXPECT_EQ(camera.lastCall().request, expected);
    EXPECT_EQ(camera.lastCall().responseRoom, OSL_SMALL_RESPONSE_SIZE);
    EXPECT_EQ(camera.handle()->lastPairLarge, 0u);

    EXPECT_EQ(fileCount, 2);
    EXPECT_EQ(rawLength, 30 + answer.size());  // header included
    EXPECT_EQ(rawData, camera.handle()->smallResponse + 30);
    EXPECT_EQ(std::vector<uint8_t>(rawData, rawData + answer.size()), answer);

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const uint8_t* r = Bytes(records[i]);
        const File& f = files[i];
        EXPECT_EQ(LoadU16(r + 0), i == 0 ? OSL_OBJECT_FORMAT_EXIF_JPEG : 0xCDCDu);
        EXPECT_EQ(std::vector<uint8_t>(r + 2, r + 6), std::vector<uint8_t>(f.type.begin(), f.type.end()));
        EXPECT_EQ(LoadU16(r + 6), f.numberA);
        EXPECT_EQ(LoadU16(r + 8), f.numberB);
        // Text A absent: made empty by its first byte; text B is always given here.
        EXPECT_EQ(std::vector<uint8_t>(r + 10, r + 138), f.textA ? TextField(f.textA) : TextField(""));
        EXPECT_EQ(std::vector<uint8_t>(r + 138, r + 266), TextField(f.textB));
        EXPECT_EQ(LoadU32(r + 266), f.valueB);  // the entry's bytes 4..7 come first
        EXPECT_EQ(LoadU32(r + 270), f.valueA);
    }
    for (size_t i = files.size(); i < kRecords; ++i) EXPECT_TRUE(Untouched(records[i])) << "record " << i;
}

TEST_F(PictFileInfo, FillsTheSmallerOfCountAndCapacity) {
    struct Case {
        int32_t n;
        int32_t capacity;
        size_t filled;
    };
    const Case cases[] = {{5, 3, 3}, {2, 10, 2}, {0, 4, 0}, {3, 0, 0}, {3, -1, 0}, {-1, 4, 0}, {-7, -7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("N " + std::to_string(c.n) + " capacity " + std::to_string(c.capacity));
        std::memset(records.data(), kFill, sizeof records);
        std::vector<File> files;
        for (int32_t i = 0; i < c.n; ++i) files.push_back({static_cast<uint32_t>(100 + i), 0, {}, {}, {}, 0, 0, {}});
        const std::vector<uint8_t> answer = PictAnswer(files, c.n);
        ASSERT_EQ(Fetch(answer, c.capacity), OSL_S_OK);
        EXPECT_EQ(fileCount, c.n);
        EXPECT_EQ(rawLength, 30 + answer.size());
        EXPECT_EQ(rawData, camera.handle()->smallResponse + 30);
        for (size_t i = 0; i < kRecords; ++i) {
            if (i < c.filled)
                EXPECT_EQ(LoadU32(Bytes(records[i]) + 270), 100 + i) << "record " << i;
            else
                EXPECT_TRUE(Untouched(records[i])) << "record " << i;
        }
    }
}

TEST_F(PictFileInfo, TypeTextAndObjectFormat) {
    struct Case {
        std::array<uint8_t, 4> type;
        std::array<uint8_t, 4> fileType;  // the record's bytes afterwards
        uint16_t objectFormat;
    };
    const Case cases[] = {
        {{'J', 'P', 'G', 0}, {'J', 'P', 'G', 0}, 0x3801},
        {{'j', 'p', 'g', 0}, {'j', 'p', 'g', 0}, 0xCDCD},
        {{'J', 'P', 0, 'G'}, {'J', 'P', 0, kFill}, 0xCDCD},
        {{'T', 'I', 'F', 0}, {'T', 'I', 'F', 0}, 0xCDCD},
        {{0, 'J', 'P', 'G'}, {0, kFill, kFill, kFill}, 0xCDCD},
        // Four bytes without a NUL: the first three and a NUL.
        {{'A', 'B', 'C', 'D'}, {'A', 'B', 'C', 0}, 0xCDCD},
        {{'J', 'P', 'G', 'X'}, {'J', 'P', 'G', 0}, 0x3801},
    };
    std::vector<File> files;
    for (const Case& c : cases) files.push_back({0, 0, {}, {}, c.type, 0, 0, {}});
    ASSERT_EQ(Fetch(PictAnswer(files)), OSL_S_OK);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const uint8_t* r = Bytes(records[i]);
        EXPECT_EQ(std::vector<uint8_t>(r + 2, r + 6),
                  std::vector<uint8_t>(cases[i].fileType.begin(), cases[i].fileType.end()));
        EXPECT_EQ(LoadU16(r), cases[i].objectFormat);
    }
}

TEST_F(PictFileInfo, TextsUpTo127CharactersAreCopied) {
    const std::string t127(127, 'a'), t128(128, 'b');
    struct Case {
        std::optional<std::string> textA, textB;
        std::vector<uint8_t> fieldA, fieldB;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, TextField(""), TextField(std::nullopt)},  // absent B keeps all 128 bytes
        {"", "", TextField(""), TextField("")},
        {t127, t127, Field(t127.c_str()), Field(t127.c_str())},  // the NUL fills the field
        {t128, t128, TextField(std::nullopt), TextField(std::nullopt)},  // no NUL in 128 bytes: not written
        {"x", t128, TextField("x"), TextField(std::nullopt)},
    };
    std::vector<File> files;
    for (const Case& c : cases) files.push_back({0, 0, c.textA, c.textB, {}, 0, 0, {}});
    ASSERT_EQ(Fetch(PictAnswer(files)), OSL_S_OK);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const uint8_t* r = Bytes(records[i]);
        EXPECT_EQ(std::vector<uint8_t>(r + 10, r + 138), cases[i].fieldA);
        EXPECT_EQ(std::vector<uint8_t>(r + 138, r + 266), cases[i].fieldB);
    }
}

// What the records are filled from must have been received; the answer's
// bytes stay in the buffer beyond the reported count, so a read past the
// received data would find them.
TEST_F(PictFileInfo, RefusesAnswersThatBreakABound) {
    const std::string t128(128, 'c');
    const std::vector<File> two = {{1, 2, "A", "B", {}, 0, 0, {}}, {3, 4, "C", "DD", {}, 0, 0, {}}};
    const auto textLast = PictAnswer(two);                                   // ends with "DD\0"
    const auto entryLast = PictAnswer(two, {}, true);                        // ends with entry 1
    const auto longLast = PictAnswer({{1, 2, "A", t128, {}, 0, 0, {}}});     // ends with 128 'c' and NUL
    const auto at = [](std::vector<uint8_t> a, uint32_t textA) {
        a[8 + 4 * 2 + 24 + 8] = static_cast<uint8_t>(textA);  // entry 1's text A offset, low byte
        return a;
    };
    std::vector<uint8_t> farAway = PictAnswer({{}});
    farAway[8] = 0xF0;
    farAway[11] = 0xFF;  // entry at 0xFF0000F0: its end wraps around 32 bits
    // Five table slots of 0, all naming the entry at offset 0 that spans the
    // header and the first four slots: only the fifth slot lies beyond 24 bytes.
    std::vector<uint8_t> overlap = {0xC0, 0xC1, 0xC2, 0xC3, 5, 0, 0, 0};
    overlap.resize(28, 0);
    auto size = [](const std::vector<uint8_t>& a) { return static_cast<uint32_t>(30 + a.size()); };

    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::optional<uint32_t> count;
        int32_t capacity;
        OSL_RESULT result;
    };
    const Case cases[] = {
        {"text's NUL is the last byte", textLast, {}, 2, OSL_S_OK},
        {"text's NUL not received", textLast, size(textLast) - 1, 2, OSL_E_INVALID_DATA},
        {"entry ends at the last byte", entryLast, {}, 2, OSL_S_OK},
        {"entry one byte short", entryLast, size(entryLast) - 1, 2, OSL_E_INVALID_DATA},
        {"short entry not to be filled", entryLast, size(entryLast) - 1, 1, OSL_S_OK},
        {"128 bytes without NUL received", longLast, size(longLast) - 1, 1, OSL_S_OK},
        {"127 bytes without NUL received", longLast, size(longLast) - 2, 1, OSL_E_INVALID_DATA},
        {"text offset at the end of the data", at(textLast, static_cast<uint8_t>(textLast.size())), {}, 2,
         OSL_E_INVALID_DATA},
        {"offset table cut", textLast, 30 + 8 + 8 - 1, 2, OSL_E_INVALID_DATA},
        {"table complete, entry in the header", overlap, {}, 5, OSL_S_OK},
        {"table's last slot not received", overlap, 30 + 24, 5, OSL_E_INVALID_DATA},
        {"table slot not to be filled", overlap, 30 + 24, 4, OSL_S_OK},
        {"N not received: no files", {0, 0, 0, 0, 0, 0, 0}, {}, 2, OSL_S_OK},
        {"header only: no files", {}, {}, 2, OSL_S_OK},
        {"N partly received, table missing", {0, 0, 0, 0, 5, 0, 0}, {}, 2, OSL_E_INVALID_DATA},
        {"entry offset wraps around 32 bits", farAway, {}, 1, OSL_E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(records.data(), kFill, sizeof records);
        fileCount = kCount;
        rawData = kData;
        rawLength = 0xFFFFFFFFu;
        const OSL_RESULT result = Fetch(c.data, c.capacity, c.count);
        EXPECT_EQ(result, c.result);
        if (result != OSL_S_OK) ExpectNothingWritten();
    }
}

TEST_F(PictFileInfo, ValidatesEveryEntryBeforeWritingAny) {
    std::vector<File> files = {{1, 2, "good", {}, {}, 0, 0, {}}, {3, 4, {}, {}, {}, 0, 0, 0x7FFFu}};
    const std::vector<uint8_t> answer = PictAnswer(files);
    EXPECT_EQ(Fetch(answer, 2), OSL_E_INVALID_DATA);
    ExpectNothingWritten();
    // The broken entry is not read when it is not to be filled.
    EXPECT_EQ(Fetch(answer, 1), OSL_S_OK);
    EXPECT_EQ(LoadU32(Bytes(records[0]) + 270), 1u);
    EXPECT_EQ(fileCount, 2);
}

TEST_F(PictFileInfo, FailedExchangeWritesOnlyRawLength) {
    const std::vector<uint8_t> good = PictAnswer({{1, 2, "A", "B", {}, 0, 0, {}}});
    struct Case {
        const char* name;
        Reply reply;
        OSL_RESULT result;
    };
    const Case cases[] = {
        {"camera busy", {0, 0x2019, good, {}, false}, static_cast<OSL_RESULT>(0xA0002019u)},
        {"escape failed", {static_cast<int32_t>(0x80070015u), 0x2001, good, {}, false},
         static_cast<OSL_RESULT>(0x80070015u)},
        {"positive escape result", {1, 0x2001, good, {}, false}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rawLength = 0xFFFFFFFFu;
        camera.SetReply(c.reply);
        EXPECT_EQ(Call(), c.result);
        ExpectNothingWritten();
    }
}

}  // namespace
