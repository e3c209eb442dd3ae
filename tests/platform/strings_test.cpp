// BSTR layout, PROPVARIANT release and the code-page conversions.
#include "standin_test.h"

#include <ostrel_standin/win32.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using StringsTest = StandinTest;

uint32_t Prefix(BSTR text) {
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const char*>(text) - 4, 4);
    return bytes;
}

TEST_F(StringsTest, BstrCarriesItsByteCountBeforeAndANulAfterTheCharacters) {
    BSTR plain = SysAllocString(u"camera");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Prefix(plain), 12u);
    EXPECT_EQ(SysStringLen(plain), 6u);
    EXPECT_EQ(SysStringByteLen(plain), 12u);
    EXPECT_EQ(plain[6], u'\0');
    EXPECT_EQ(std::u16string(plain), u"camera");

    BSTR embedded = SysAllocStringLen(u"ab\0cd", 5);  // the length counts, not the NUL
    ASSERT_NE(embedded, nullptr);
    EXPECT_EQ(SysStringLen(embedded), 5u);
    EXPECT_EQ(std::u16string(embedded, 5), std::u16string(u"ab\0cd", 5));
    EXPECT_EQ(embedded[5], u'\0');

    BSTR room = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(SysStringLen(room), 3u);
    EXPECT_EQ(room[3], u'\0');

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);

    EXPECT_EQ(ostrel::standin::LiveCounts().bstrs, before_.bstrs + 4);
    for (BSTR b : {plain, embedded, room, empty}) SysFreeString(b);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

WCHAR* TaskText(const std::u16string& text) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
}

TEST_F(StringsTest, ClearingValuesFreesTheirContentAndEmptiesThem) {
    PROPVARIANT values[5] = {};
    values[0].vt = VT_BSTR;
    values[0].bstrVal = SysAllocString(u"text");
    values[1].vt = VT_LPWSTR;
    values[1].pwszVal = TaskText(u"wide");
    values[2].vt = VT_LPSTR;
    values[2].pszVal = static_cast<char*>(CoTaskMemAlloc(8));
    values[3].vt = VT_I4;
    values[3].lVal = 7;
    values[4].vt = VT_BSTR;  // a null BSTR is a valid text value
    EXPECT_EQ(FreePropVariantArray(5, values), S_OK);
    for (const PROPVARIANT& v : values) EXPECT_EQ(v.vt, VT_EMPTY);

    PROPVARIANT one = {};
    one.vt = VT_BSTR;
    one.bstrVal = SysAllocString(u"one");
    EXPECT_EQ(PropVariantClear(&one), S_OK);
    EXPECT_EQ(one.vt, VT_EMPTY);
    EXPECT_EQ(one.bstrVal, nullptr);

    EXPECT_EQ(FreePropVariantArray(2, nullptr), E_INVALIDARG);
    EXPECT_EQ(FreePropVariantArray(0, nullptr), S_OK);
}

struct ToBytesCase {
    const char* name;
    std::u16string input;
    int count;  // cchWideChar
    int room;   // cbMultiByte
    int result;
    DWORD error;          // last error when result is 0
    std::string written;  // bytes expected at the start of the buffer on success
};

TEST_F(StringsTest, WideCharToMultiByteFollowsTheWindowsContract) {
    const std::u16string pair = u"\xD83D\xDE00";  // U+1F600
    const ToBytesCase cases[] = {
        {"size of counted text", u"abc", 3, 0, 3, 0, ""},
        {"size with terminator", u"abc", -1, 0, 4, 0, ""},
        {"counted text", u"abc", 3, 16, 3, 0, "abc"},
        {"terminated text", u"abc", -1, 16, 4, 0, std::string("abc\0", 4)},
        {"exact room", u"abc", 3, 3, 3, 0, "abc"},
        {"room short", u"abc", 3, 2, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {"no room for the terminator", u"abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {"two-byte character", u"\u00E9", 1, 0, 2, 0, ""},
        {"three-byte character", u"\u20AC", 1, 8, 3, 0, "\xE2\x82\xAC"},
        {"three bytes in two", u"\u20AC", 1, 2, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {"surrogate pair", pair, 2, 8, 4, 0, "\xF0\x9F\x98\x80"},
        {"pair cut by the count", pair, 1, 8, 3, 0, "\xEF\xBF\xBD"},
        {"lone high surrogate", u"\xD800" u"a", 2, 8, 4, 0, "\xEF\xBF\xBD" "a"},
        {"lone low surrogate", u"\xDC00", 1, 8, 3, 0, "\xEF\xBF\xBD"},
        {"count of 0", u"abc", 0, 8, 0, ERROR_INVALID_PARAMETER, ""},
        {"count below -1", u"abc", -2, 8, 0, ERROR_INVALID_PARAMETER, ""},
        {"negative room", u"abc", 3, -1, 0, ERROR_INVALID_PARAMETER, ""},
    };
    for (UINT codePage : {CP_ACP, CP_UTF8}) {
        for (const ToBytesCase& c : cases) {
            char buffer[16];
            std::memset(buffer, 0x55, sizeof buffer);
            SetLastError(12345);
            const int result = WideCharToMultiByte(codePage, 0, c.input.c_str(), c.count, c.room > 0 ? buffer : nullptr,
                                                   c.room, nullptr, nullptr);
            EXPECT_EQ(result, c.result) << c.name << ", code page " << codePage;
            if (c.result == 0) {
                EXPECT_EQ(GetLastError(), c.error) << c.name;
            } else {
                if (c.room > 0) { EXPECT_EQ(std::string(buffer, c.written.size()), c.written) << c.name; }
                if (c.room > c.result) { EXPECT_EQ(buffer[c.result], 0x55) << c.name << ": wrote past the result"; }
            }
        }
    }
}

TEST_F(StringsTest, WideCharToMultiByteRefusesBadArguments) {
    char buffer[8];
    struct Case {
        const char* name;
        const WCHAR* source;
        char* target;
        int room;
        DWORD flags;
        const char* defaultChar;
        DWORD error;
    };
    const Case cases[] = {
        {"null source", nullptr, buffer, 8, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"room without buffer", u"a", nullptr, 8, 0, nullptr, ERROR_INVALID_PARAMETER},
        {"default character in UTF-8", u"a", buffer, 8, 0, "?", ERROR_INVALID_PARAMETER},
        {"unknown flag", u"a", buffer, 8, 0x400, nullptr, 1004},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, c.flags, c.source, 1, c.target, c.room, c.defaultChar, nullptr), 0)
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // With WC_ERR_INVALID_CHARS an unpaired surrogate is an error, not U+FFFD.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0x80, u"a\xD800", 2, buffer, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(StringsTest, WideCharToMultiByteAsDiscoveryCallsIt) {
    // Counted identifier, no terminator, 255 bytes of room in a zeroed buffer.
    const std::u16string id = u"usb\\vid_f0ca&pid_0272\\0123456789abcdef";
    char text[256] = {};
    const int n = WideCharToMultiByte(CP_ACP, 0, id.c_str(), static_cast<int>(id.size()), text, 255, nullptr, nullptr);
    EXPECT_EQ(n, static_cast<int>(id.size()));
    EXPECT_STREQ(text, "usb\\vid_f0ca&pid_0272\\0123456789abcdef");

    const std::u16string tooLong(256, u'x');
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, tooLong.c_str(), 256, text, 255, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

struct ToWideCase {
    const char* name;
    std::string input;
    int count;
    int room;
    int result;
    DWORD error;
    std::u16string written;
};

TEST_F(StringsTest, MultiByteToWideCharDecodesUtf8AndReplacesIllFormedBytes) {
    const ToWideCase cases[] = {
        {"size of counted text", "abc", 3, 0, 3, 0, u""},
        {"size with terminator", "abc", -1, 0, 4, 0, u""},
        {"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10, 16, 5, 0, u"a\u00E9\u20AC\xD83D\xDE00"},
        {"truncated sequence at the end", "a\xC3", 2, 16, 2, 0, u"a\xFFFD"},
        {"truncated sequence in the middle", "\xE2\x82" "A", 3, 16, 2, 0, u"\xFFFD" u"A"},
        {"encoded surrogate", "\xED\xA0\x80", 3, 16, 3, 0, u"\xFFFD\xFFFD\xFFFD"},
        {"overlong form", "\xC0\xAF", 2, 16, 2, 0, u"\xFFFD\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 16, 4, 0, u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"room short", "abc", 3, 2, 0, ERROR_INSUFFICIENT_BUFFER, u""},
        {"pair needs two units", "\xF0\x9F\x98\x80", 4, 1, 0, ERROR_INSUFFICIENT_BUFFER, u""},
        {"count of 0", "abc", 0, 16, 0, ERROR_INVALID_PARAMETER, u""},
    };
    for (const ToWideCase& c : cases) {
        WCHAR buffer[16] = {};
        SetLastError(12345);
        const int result =
            MultiByteToWideChar(CP_UTF8, 0, c.input.c_str(), c.count, c.room > 0 ? buffer : nullptr, c.room);
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        } else if (c.room > 0) {
            EXPECT_EQ(std::u16string(buffer, c.written.size()), c.written) << c.name;
        }
    }
    WCHAR buffer[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x08, "\xC3", 1, buffer, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST_F(StringsTest, LastErrorBelongsToTheThread) {
    SetLastError(42);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(7);
    }).join();
    EXPECT_EQ(GetLastError(), 42u);
}

}  // namespace
