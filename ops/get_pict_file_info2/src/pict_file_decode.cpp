#include "pict_file_decode.h"

#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>

#include <cstddef>
#include <cstring>

namespace ostrel::ops {

using protocol::LoadU16;
using protocol::LoadU32;
using protocol::LoadU32Within;
using protocol::StoreU16;
using protocol::StoreU32;

namespace {

using namespace protocol::file_table;
constexpr uint32_t kTextRoom = 128;  // a text and its NUL fit textA / textB

// What a text offset leads to.
enum class Text { Absent, Fits, TooLong, Outside };

// Classifies the text at `offset`; for Fits, *size is its length with the
// NUL. The search covers at most 128 bytes and never passes `length`.
Text FindText(const uint8_t* data, uint32_t length, uint32_t offset, uint32_t* size) {
    if (offset == 0) return Text::Absent;
    if (offset >= length) return Text::Outside;
    const uint32_t available = length - offset;
    const uint32_t window = available < kTextRoom ? available : kTextRoom;
    const void* nul = std::memchr(data + offset, 0, window);
    if (nul != nullptr) {
        *size = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (data + offset)) + 1;
        return Text::Fits;
    }
    return window == kTextRoom ? Text::TooLong : Text::Outside;
}

uint32_t EntryOffset(const uint8_t* data, int32_t index) {
    return LoadU32(data + kTableOffset + 4 * static_cast<uint32_t>(index));
}

bool EntryFits(const uint8_t* data, uint32_t length, uint32_t entry) {
    if (static_cast<uint64_t>(entry) + kEntrySize > length) return false;
    uint32_t size = 0;
    const uint8_t* e = data + entry;
    if (FindText(data, length, LoadU32(e + kTextAOffset), &size) == Text::Outside) return false;
    if (FindText(data, length, LoadU32(e + kTextBOffset), &size) == Text::Outside) return false;
    return true;
}

void FillRecord(const uint8_t* data, uint32_t length, const uint8_t* e, uint8_t* r) {
    // The type text with its NUL; four bytes without a NUL give the first three.
    char* type = reinterpret_cast<char*>(r + offsetof(PictFileInfo2, fileType));
    const void* nul = std::memchr(e + kType, 0, kTypeBytes);
    if (nul != nullptr) {
        std::memcpy(type, e + kType, static_cast<size_t>(static_cast<const uint8_t*>(nul) - (e + kType)) + 1);
    } else {
        std::memcpy(type, e + kType, kTypeBytes - 1);
        type[kTypeBytes - 1] = '\0';
    }
    if (std::memcmp(type, "JPG", kTypeBytes) == 0)
        StoreU16(r + offsetof(PictFileInfo2, objectFormat), OSL_OBJECT_FORMAT_EXIF_JPEG);

    StoreU16(r + offsetof(PictFileInfo2, numberA), LoadU16(e + kNumberA));
    StoreU16(r + offsetof(PictFileInfo2, numberB), LoadU16(e + kNumberB));

    // An absent text A is made empty; an absent text B is left alone. A text
    // without a NUL in its first 128 bytes is not copied.
    uint32_t size = 0;
    uint8_t* textA = r + offsetof(PictFileInfo2, textA);
    const uint32_t a = LoadU32(e + kTextAOffset);
    switch (FindText(data, length, a, &size)) {
        case Text::Absent: textA[0] = 0; break;
        case Text::Fits: std::memcpy(textA, data + a, size); break;
        default: break;
    }
    const uint32_t b = LoadU32(e + kTextBOffset);
    if (FindText(data, length, b, &size) == Text::Fits)
        std::memcpy(r + offsetof(PictFileInfo2, textB), data + b, size);

    StoreU32(r + offsetof(PictFileInfo2, valueB), LoadU32(e + kValueB));
    StoreU32(r + offsetof(PictFileInfo2, valueA), LoadU32(e + kValueA));
}

}  // namespace

OSL_RESULT DecodePictFileAnswer(const uint8_t* data, uint32_t length, PictFileInfo2* records, int32_t capacity,
                                int32_t* fileCount) {
    // N's bytes that the camera did not send read as zero, as they do in the
    // cleared response buffer: an answer without data is a camera without files.
    const int32_t n = static_cast<int32_t>(LoadU32Within(data, length, 4));
    const int32_t fill = n < capacity ? n : capacity;  // 0 or less: no record

    if (fill > 0) {
        if (kTableOffset + 4 * static_cast<uint64_t>(fill) > length) return OSL_E_INVALID_DATA;
        for (int32_t i = 0; i < fill; ++i)
            if (!EntryFits(data, length, EntryOffset(data, i))) return OSL_E_INVALID_DATA;
    }

    uint8_t* base = reinterpret_cast<uint8_t*>(records);
    for (int32_t i = 0; i < fill; ++i)
        FillRecord(data, length, data + EntryOffset(data, i),
                   base + sizeof(PictFileInfo2) * static_cast<size_t>(i));
    *fileCount = n;
    return OSL_S_OK;
}

}  // namespace ostrel::ops
