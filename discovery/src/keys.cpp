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

// The part of `text` that holds the vendor marker (`model`) and the part
// after it (`serial`), as start and length; lengths 0 where there is none.
struct Parts {
    const char* model = nullptr;
    size_t modelLength = 0;
    const char* serial = nullptr;
    size_t serialLength = 0;
};
Parts PartsOf(const char* text) {
    Parts parts;
    const char* marker = std::strstr(text, kVendorMarker);
    if (marker == nullptr) return parts;
    const char* start = marker;
    while (start > text && !IsSeparator(start[-1])) --start;
    const char* p = marker;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    parts.model = start;
    parts.modelLength = static_cast<size_t>(p - start);
    if (*p == '\0') return parts;
    parts.serial = ++p;
    while (*p != '\0' && !IsSeparator(*p)) ++p;
    parts.serialLength = static_cast<size_t>(p - parts.serial);
    return parts;
}

// Takes `part` as the key when it has a key's length, is printable ASCII and
// occurs in no other camera's text. A part never holds '\\': a mutex name
// with one is not created (on Windows it names a namespace), so such a key
// would open the camera without marking it open.
bool TakePart(const char* const* idTexts, size_t count, size_t index, const char* part, size_t length,
              IdText* key) {
    if (part == nullptr || length < OSL_MIN_DEVICE_KEY_LENGTH || length >= kIdTextSize || !IsPrintable(part, length))
        return false;
    std::memcpy(key->text, part, length);
    key->text[length] = '\0';
    if (!OccursInOther(idTexts, count, index, key->text)) return true;
    key->text[0] = '\0';
    return false;
}

}  // namespace

bool SelectingKey(const char* const* idTexts, size_t count, size_t index, IdText* key) {
    key->text[0] = '\0';
    if (index >= count) return false;
    const Parts parts = PartsOf(idTexts[index]);
    return TakePart(idTexts, count, index, parts.serial, parts.serialLength, key) ||
           TakePart(idTexts, count, index, parts.model, parts.modelLength, key);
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
