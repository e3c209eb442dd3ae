// Keys that select one camera, and whether a key is open somewhere.
#include <ostrel_discovery/discovery.h>

#include <cstring>

namespace ostrel::discovery {

namespace {

bool IsPrintable(const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) > 0x7E) return false;
    return true;
}

// True when `key` occurs in the text of any camera of [0, end) but `index`.
bool OccursInOther(const char* const* idTexts, size_t end, size_t index, const char* key) {
    for (size_t i = 0; i < end; ++i)
        if (i != index && std::strstr(idTexts[i], key) != nullptr) return true;
    return false;
}

bool IsSeparator(char c) { return c == '\\' || c == '#'; }

// The part of `text` after the part that holds the vendor marker: its start
// and length; length 0 when there is none.
size_t SerialOf(const char* text, const char** serial) {
    const char* marker = std::strstr(text, kVendorMarker);
    *serial = nullptr;
    if (marker == nullptr) return 0;
    const char* p = marker;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    if (*p == '\0') return 0;
    *serial = ++p;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    return static_cast<size_t>(p - *serial);
}

}  // namespace

bool SelectingKey(const char* const* idTexts, size_t count, size_t index, IdText* key) {
    key->text[0] = '\0';
    if (index >= count) return false;
    const char* const own = idTexts[index];
    const char* serial = nullptr;
    const size_t length = SerialOf(own, &serial);
    if (length >= OSL_MIN_DEVICE_KEY_LENGTH && length < kIdTextSize && IsPrintable(serial, length)) {
        std::memcpy(key->text, serial, length);
        key->text[length] = '\0';
        if (!OccursInOther(idTexts, count, index, key->text)) return true;
    }
    const size_t whole = std::strlen(own);
    if (whole >= OSL_MIN_DEVICE_KEY_LENGTH && whole < kIdTextSize && IsPrintable(own, whole) &&
        !OccursInOther(idTexts, index, index, own)) {
        std::memcpy(key->text, own, whole + 1);
        return true;
    }
    key->text[0] = '\0';
    return false;
}

HRESULT KeyHeld(const char* key) {
    if (key == nullptr) return E_INVALIDARG;
    const HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, key);
    if (mutex != nullptr) {
        CloseHandle(mutex);
        return 1;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return 0;
    if (error == ERROR_ACCESS_DENIED) return 1;
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace ostrel::discovery
