// Code-page conversion and the thread's last error. The stand-in's ANSI code
// page is UTF-8, so CP_ACP and CP_UTF8 convert alike.
#include "internal.h"

#include <climits>

namespace {

using ostrel::standin::Call;

thread_local DWORD t_lastError = 0;

constexpr DWORD kWcErrInvalidChars = 0x80;  // WC_ERR_INVALID_CHARS
constexpr DWORD kMbErrInvalidChars = 0x08;  // MB_ERR_INVALID_CHARS
constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point at s[i] of n UTF-16 units; advances i. An unpaired
// surrogate reads as U+FFFD and sets `bad`.
char32_t NextFrom16(const char16_t* s, size_t n, size_t& i, bool& bad) {
    const char32_t u = s[i++];
    if (IsHighSurrogate(u)) {
        if (i < n && IsLowSurrogate(s[i])) {
            const char32_t low = s[i++];
            return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        bad = true;
        return kReplacement;
    }
    if (IsLowSurrogate(u)) {
        bad = true;
        return kReplacement;
    }
    return u;
}

// The code point at s[i] of n UTF-8 bytes; advances i. An ill-formed
// sequence reads as one U+FFFD per maximal ill-formed part and sets `bad`.
char32_t NextFrom8(const unsigned char* s, size_t n, size_t& i, bool& bad) {
    const unsigned char c = s[i++];
    if (c < 0x80) return c;
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;  // no overlong forms
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = true;
        return kReplacement;
    }
    for (int k = 0; k < need; ++k) {
        if (i >= n || s[i] < lo || s[i] > hi) {
            bad = true;
            return kReplacement;
        }
        cp = (cp << 6) | (s[i++] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return cp;
}

size_t Put8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

size_t Put16(char32_t cp, char16_t* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<char16_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

int Fail(DWORD error) {
    t_lastError = error;
    return 0;
}

bool IsStandInCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

}  // namespace

namespace ostrel::standin::detail {

std::u16string Utf8To16(std::string_view utf8) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    char16_t units[2];
    bool bad = false;
    for (size_t i = 0; i < utf8.size();) out.append(units, Put16(NextFrom8(s, utf8.size(), i, bad), units));
    return out;
}

std::string Utf16To8(std::u16string_view utf16) {
    std::string out;
    char bytes[4];
    bool bad = false;
    for (size_t i = 0; i < utf16.size();) out.append(bytes, Put8(NextFrom16(utf16.data(), utf16.size(), i, bad), bytes));
    return out;
}

}  // namespace ostrel::standin::detail

extern "C" {

DWORD GetLastError(void) { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    HRESULT code;
    if (ostrel::standin::detail::Intercept(Call::WideCharToMultiByte, &code)) return Fail(static_cast<DWORD>(code));
    if (!IsStandInCodePage(CodePage)) return Fail(ERROR_INVALID_PARAMETER);
    // Bad arguments are reported before bad flags.
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~kWcErrInvalidChars) != 0) return Fail(ERROR_INVALID_FLAGS);
    // UTF-8 reaches every character, so a default character is never used.
    static_cast<void>(lpDefaultChar);
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;

    // Any negative count means text up to and with its terminator.
    size_t n = static_cast<size_t>(cchWideChar);
    if (cchWideChar < 0) {
        n = 0;
        while (lpWideCharStr[n] != 0) ++n;
        ++n;  // the terminator is converted too
    }
    const bool strict = (dwFlags & kWcErrInvalidChars) != 0;
    const size_t room = static_cast<size_t>(cbMultiByte);
    size_t total = 0;
    char bytes[4];
    for (size_t i = 0; i < n;) {
        bool bad = false;
        const size_t length = Put8(NextFrom16(lpWideCharStr, n, i, bad), bytes);
        if (bad && strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        if (room != 0) {
            if (total + length > room) return Fail(ERROR_INSUFFICIENT_BUFFER);
            for (size_t k = 0; k < length; ++k) lpMultiByteStr[total + k] = bytes[k];
        }
        total += length;
        if (total > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return static_cast<int>(total);
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    if (!IsStandInCodePage(CodePage)) return Fail(ERROR_INVALID_PARAMETER);
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~kMbErrInvalidChars) != 0) return Fail(ERROR_INVALID_FLAGS);

    const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    size_t n = static_cast<size_t>(cbMultiByte);
    if (cbMultiByte < 0) {
        n = 0;
        while (s[n] != 0) ++n;
        ++n;
    }
    const bool strict = (dwFlags & kMbErrInvalidChars) != 0;
    const size_t room = static_cast<size_t>(cchWideChar);
    size_t total = 0;
    char16_t units[2];
    for (size_t i = 0; i < n;) {
        bool bad = false;
        const size_t length = Put16(NextFrom8(s, n, i, bad), units);
        if (bad && strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        if (room != 0) {
            if (total + length > room) return Fail(ERROR_INSUFFICIENT_BUFFER);
            for (size_t k = 0; k < length; ++k) lpWideCharStr[total + k] = units[k];
        }
        total += length;
        if (total > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return static_cast<int>(total);
}

}  // extern "C"
