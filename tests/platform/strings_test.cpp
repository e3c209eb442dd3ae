// BSTR layout, PROPVARIANT release and the code-page conversions.
#include "platform_test.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostrel::test::WString;
using StringsTest = ostrel::test::PlatformTest;

uint32_t Prefix(BSTR text) {
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const char*>(text) - 4, 4);
    return bytes;
}

TEST_F(StringsTest, BstrCarriesItsByteCountBeforeAndANulAfterTheCharacters) {
    BSTR plain = SysAllocString(WIDE("camera"));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Prefix(plain), 12u);
    EXPECT_EQ(SysStringLen(plain), 6u);
    EXPECT_EQ(SysStringByteLen(plain), 12u);
    EXPECT_EQ(plain[6], 0);
    EXPECT_EQ(WString(plain), WIDE("camera"));

    BSTR embedded = SysAllocStringLen(WIDE("ab\0cd"), 5);  // the length counts, not the NUL
    ASSERT_NE(embedded, nullptr);
    EXPECT_EQ(SysStringLen(embedded), 5u);
    EXPECT_EQ(WString(embedded, 5), WString(WIDE("ab\0cd"), 5));
    EXPECT_EQ(embedded[5], 0);

    BSTR room = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(SysStringLen(room), 3u);
    EXPECT_EQ(room[3], 0);

    BSTR empty = SysAllocString(WIDE(""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);

    STANDIN_ONLY(EXPECT_EQ(ostrel::standin::LiveCounts().bstrs, leaks_.before().bstrs + 4));
    for (BSTR b : {plain, embedded, room, empty}) SysFreeString(b);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

WCHAR* TaskText(const WString& text) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return p;
}

TEST_F(StringsTest, ClearingValuesFreesTheirContentAndEmptiesThem) {
    PROPVARIANT values[5] = {};
    values[0].vt = VT_BSTR;
    values[0].bstrVal = SysAllocString(WIDE("text"));
    values[1].vt = VT_LPWSTR;
    values[1].pwszVal = TaskText(WIDE("wide"));
    values[2].vt = VT_LPSTR;
    values[2].pszVal = static_cast<char*>(CoTaskMemAlloc(8));
    values[3].vt = VT_I4;
    values[3].lVal = 7;
    values[4].vt = VT_BSTR;  // a null BSTR is a valid text value
    EXPECT_EQ(FreePropVariantArray(5, values), S_OK);
    for (const PROPVARIANT& v : values) EXPECT_EQ(v.vt, VT_EMPTY);

    PROPVARIANT one = {};
    one.vt = VT_BSTR;
    one.bstrVal = SysAllocString(WIDE("one"));
    EXPECT_EQ(PropVariantClear(&one), S_OK);
    EXPECT_EQ(one.vt, VT_EMPTY);
    EXPECT_EQ(one.bstrVal, nullptr);

    // A null array is no error, whatever the count.
    SKIP_UNDER_WINE("FreePropVariantArray of a null array gives E_INVALIDARG");
    EXPECT_EQ(FreePropVariantArray(2, nullptr), S_OK);
    EXPECT_EQ(FreePropVariantArray(0, nullptr), S_OK);
}

TEST_F(StringsTest, AValueOfNoPropertyTypeIsRefusedAndTheOthersAreStillFreed) {
    constexpr VARTYPE kNoType = 15;  // no property type has this number
    PROPVARIANT bad = {};
    bad.vt = kNoType;
    EXPECT_EQ(PropVariantClear(&bad), STG_E_INVALIDPARAMETER);

    PROPVARIANT values[3] = {};
    values[0].vt = VT_BSTR;
    values[0].bstrVal = SysAllocString(WIDE("before"));
    values[1].vt = kNoType;
    values[2].vt = VT_LPWSTR;
    values[2].pwszVal = TaskText(WIDE("after"));
    const HRESULT hr = FreePropVariantArray(3, values);
    for (const PROPVARIANT& v : values) EXPECT_EQ(v.vt, VT_EMPTY);  // every value is zeroed on exit
    SKIP_UNDER_WINE("FreePropVariantArray reports S_OK over a value of no property type");
    EXPECT_EQ(hr, STG_E_INVALIDPARAMETER);
}

struct ToBytesCase {
    const char* name;
    WString input;
    int count;  // cchWideChar
    int room;   // cbMultiByte
    int result;
    DWORD error;          // last error when result is 0
    std::string written;  // bytes expected at the start of the buffer on success
};

TEST_F(StringsTest, WideCharToMultiByteFollowsTheWindowsContract) {
    const WString pair = WIDE("\xD83D\xDE00");  // U+1F600
    const ToBytesCase cases[] = {
        {"size of counted text", WIDE("abc"), 3, 0, 3, 0, ""},
        {"size with terminator", WIDE("abc"), -1, 0, 4, 0, ""},
        {"counted text", WIDE("abc"), 3, 16, 3, 0, "abc"},
        {"terminated text", WIDE("abc"), -1, 16, 4, 0, std::string("abc\0", 4)},
        {"exact room", WIDE("abc"), 3, 3, 3, 0, "abc"},
        {"room short", WIDE("abc"), 3, 2, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {"no room for the terminator", WIDE("abc"), -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {"two-byte character", WIDE("\u00E9"), 1, 0, 2, 0, ""},
        {"three-byte character", WIDE("\u20AC"), 1, 8, 3, 0, "\xE2\x82\xAC"},
        {"three bytes in two", WIDE("\u20AC"), 1, 2, 0, ERROR_INSUFFICIENT_BUFFER, ""},
        {"surrogate pair", pair, 2, 8, 4, 0, "\xF0\x9F\x98\x80"},
        {"pair cut by the count", pair, 1, 8, 3, 0, "\xEF\xBF\xBD"},
        {"lone high surrogate", WIDE("\xD800" "a"), 2, 8, 4, 0, "\xEF\xBF\xBD" "a"},
        {"lone low surrogate", WIDE("\xDC00"), 1, 8, 3, 0, "\xEF\xBF\xBD"},
        {"count of 0", WIDE("abc"), 0, 8, 0, ERROR_INVALID_PARAMETER, ""},
        {"any negative count means terminated text", WIDE("abc"), -2002, 8, 4, 0, std::string("abc\0", 4)},
        {"negative room", WIDE("abc"), 3, -1, 0, ERROR_INVALID_PARAMETER, ""},
    };
    // CP_ACP converts as UTF-8 where UTF-8 is the system's ANSI code page (the
    // stand-in's); other ANSI code pages map these characters differently.
    std::vector<UINT> codePages = {CP_UTF8};
    if (ostrel::test::AnsiCodePage() == CP_UTF8) codePages.push_back(CP_ACP);
    for (UINT codePage : codePages) {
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
        DWORD error;
        const char* wine;  // how Wine differs, if it does
    };
    const Case cases[] = {
        {"null source", nullptr, buffer, 8, 0, ERROR_INVALID_PARAMETER, nullptr},
        {"room without buffer", WIDE("a"), nullptr, 8, 0, ERROR_INVALID_PARAMETER, nullptr},
        {"flag UTF-8 does not take", WIDE("a"), buffer, 8, 0x400, ERROR_INVALID_FLAGS,
         "WC_NO_BEST_FIT_CHARS is taken with CP_UTF8"},
        {"bad argument and bad flag", nullptr, buffer, 8, 0x100, ERROR_INVALID_PARAMETER, nullptr},
    };
    ostrel::test::WineRows wine;
    for (const Case& c : cases) {
        if (wine.PassOver(c.name, c.wine)) continue;
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, c.flags, c.source, 1, c.target, c.room, nullptr, nullptr), 0)
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // With WC_ERR_INVALID_CHARS an unpaired surrogate is an error, not U+FFFD.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0x80, WIDE("a\xD800"), 2, buffer, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

    // UTF-8 takes a default character (since Windows 10 1709) and never
    // needs it.
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, WIDE("ab"), 2, buffer, 8, "?", &used), 2);
    EXPECT_EQ(used, FALSE);
    wine.Report();
}

TEST_F(StringsTest, WideCharToMultiByteAsDiscoveryCallsIt) {
    // Counted identifier, no terminator, 255 bytes of room in a zeroed buffer.
    const WString id = WIDE("usb\\vid_f0ca&pid_0272\\0123456789abcdef");
    char text[256] = {};
    const int n = WideCharToMultiByte(CP_ACP, 0, id.c_str(), static_cast<int>(id.size()), text, 255, nullptr, nullptr);
    EXPECT_EQ(n, static_cast<int>(id.size()));
    EXPECT_STREQ(text, "usb\\vid_f0ca&pid_0272\\0123456789abcdef");

    const WString tooLong(256, u'x');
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
    WString written;
    const char* wine = nullptr;  // how Wine differs, if it does
};

// How many U+FFFD replace an ill-formed sequence is not documented for
// Windows; the stand-in follows Unicode's advice (one per maximal ill-formed
// part), Wine replaces some sequences with fewer.
constexpr const char* kWineReplacesDifferently = "fewer U+FFFD for this ill-formed sequence";

TEST_F(StringsTest, MultiByteToWideCharDecodesUtf8AndReplacesIllFormedBytes) {
    const ToWideCase cases[] = {
        {"size of counted text", "abc", 3, 0, 3, 0, WIDE("")},
        {"size with terminator", "abc", -1, 0, 4, 0, WIDE("")},
        {"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10, 16, 5, 0, WIDE("a\u00E9\u20AC\xD83D\xDE00")},
        {"truncated sequence at the end", "a\xC3", 2, 16, 2, 0, WIDE("a\xFFFD")},
        {"truncated sequence in the middle", "\xE2\x82" "A", 3, 16, 2, 0, WIDE("\xFFFD") WIDE("A")},
        {"encoded surrogate", "\xED\xA0\x80", 3, 16, 3, 0, WIDE("\xFFFD\xFFFD\xFFFD"), kWineReplacesDifferently},
        {"overlong form", "\xC0\xAF", 2, 16, 2, 0, WIDE("\xFFFD\xFFFD")},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 16, 4, 0, WIDE("\xFFFD\xFFFD\xFFFD\xFFFD"),
         kWineReplacesDifferently},
        {"room short", "abc", 3, 2, 0, ERROR_INSUFFICIENT_BUFFER, WIDE("")},
        {"pair needs two units", "\xF0\x9F\x98\x80", 4, 1, 0, ERROR_INSUFFICIENT_BUFFER, WIDE(""),
         "one unit of room takes half of a surrogate pair"},
        {"count of 0", "abc", 0, 16, 0, ERROR_INVALID_PARAMETER, WIDE("")},
        {"any negative count means terminated text", "abc", -2002, 16, 4, 0, WString(WIDE("abc"), 4)},
        {"negative room", "abc", 3, -1, 0, ERROR_INVALID_PARAMETER, WIDE("")},
    };
    ostrel::test::WineRows wine;
    for (const ToWideCase& c : cases) {
        if (wine.PassOver(c.name, c.wine)) continue;
        WCHAR buffer[16] = {};
        SetLastError(12345);
        const int result =
            MultiByteToWideChar(CP_UTF8, 0, c.input.c_str(), c.count, c.room > 0 ? buffer : nullptr, c.room);
        EXPECT_EQ(result, c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        } else if (c.room > 0) {
            EXPECT_EQ(WString(buffer, c.written.size()), c.written) << c.name;
        }
    }
    WCHAR buffer[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x08, "\xC3", 1, buffer, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    // UTF-8 takes no other flag, MB_PRECOMPOSED included.
    if (!wine.PassOver("MB_PRECOMPOSED", "MultiByteToWideChar takes MB_PRECOMPOSED with CP_UTF8")) {
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x01, "a", 1, buffer, 4), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    }
    wine.Report();
}

TEST_F(StringsTest, LastErrorBelongsToTheThread) {
    // Both threads hold their own value at the same time. Each reads its
    // value with no other call in between: starting and joining a thread may
    // set the last error of the thread that does it.
    std::atomic<int> stage{0};
    DWORD atStart = 99, otherSees = 99;
    std::thread other([&] {
        atStart = GetLastError();
        SetLastError(7);
        stage = 1;
        while (stage != 2) {
        }
        otherSees = GetLastError();
    });
    SetLastError(42);
    while (stage != 1) {
    }
    const DWORD mainSees = GetLastError();
    stage = 2;
    other.join();
    EXPECT_EQ(atStart, 0u);  // a new thread starts with no error
    EXPECT_EQ(mainSees, 42u);
    EXPECT_EQ(otherSees, 7u);
}

}  // namespace
