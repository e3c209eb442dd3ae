#include "decode.h"

#include <ostrel_protocol/bytes.h>

#include <cstddef>
#include <cstring>

namespace ostrel::ptp {

using protocol::LoadU16;
using protocol::LoadU32;
using protocol::LoadU64;

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

namespace {

constexpr uint16_t kArrayFlag = OSL_PTP_TYPE_ARRAY;
constexpr uint32_t kMaxStringUnits = 255;

bool SignedType(uint16_t type) { return (type & 1u) != 0; }  // INT8, INT16, ... INT128

// A cursor over the answer; every read is checked against what is left.
class Reader {
public:
    Reader(const uint8_t* data, uint32_t length) : data_(data), length_(length) {}

    uint32_t Left() const { return length_ - at_; }
    uint32_t At() const { return at_; }
    const uint8_t* Here() const { return data_ + at_; }

    bool Take(uint32_t n, const uint8_t** p) {
        if (n > Left()) return false;
        *p = data_ + at_;
        at_ += n;
        return true;
    }
    bool U8(uint8_t* v) {
        const uint8_t* p;
        if (!Take(1, &p)) return false;
        *v = *p;
        return true;
    }
    bool U16(uint16_t* v) {
        const uint8_t* p;
        if (!Take(2, &p)) return false;
        *v = LoadU16(p);
        return true;
    }
    bool U32(uint32_t* v) {
        const uint8_t* p;
        if (!Take(4, &p)) return false;
        *v = LoadU32(p);
        return true;
    }
    bool U64(uint64_t* v) {
        const uint8_t* p;
        if (!Take(8, &p)) return false;
        *v = LoadU64(p);
        return true;
    }

private:
    const uint8_t* data_;
    uint32_t length_;
    uint32_t at_ = 0;
};

#define PTP_TRY(expr)                          \
    do {                                       \
        const OSL_RESULT tried_ = (expr);      \
        if (tried_ != OSL_S_OK) return tried_; \
    } while (0)
#define PTP_NEED(cond)                            \
    do {                                          \
        if (!(cond)) return OSL_E_INVALID_DATA;   \
    } while (0)

// Appends code point `c` as UTF-8; at most 4 bytes.
uint32_t PutUtf8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// A PTP string: a u8 count of UTF-16 units, the terminator included, then
// the units. Written to `out` (OSL_PTP_STRING_SIZE bytes, may be null: only
// checked) as UTF-8 up to the first NUL; *bytes its length. Each unit gives
// at most 3 bytes (a pair 4 for 2 units), so 254 units and the NUL fit.
OSL_RESULT ReadString(Reader& r, char* out, uint32_t* bytes) {
    uint8_t count = 0;
    PTP_NEED(r.U8(&count));
    const uint8_t* units = nullptr;
    PTP_NEED(r.Take(uint32_t{count} * 2, &units));
    if (count != 0) PTP_NEED(LoadU16(units + 2 * (count - 1u)) == 0);  // the terminator is the last unit
    uint32_t n = 0;
    char local[4];
    for (uint32_t i = 0; i + 1 < count; ++i) {
        uint32_t c = LoadU16(units + 2 * i);
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 2 < count) {
            const uint32_t low = LoadU16(units + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        n += PutUtf8(c, out != nullptr ? out + n : local);
    }
    if (out != nullptr) out[n] = '\0';
    if (bytes != nullptr) *bytes = n;
    return OSL_S_OK;
}

// A u16 array into `out` (OSL_PTP_LIST_MAX little-endian u16 entries, zero
// after the count; a packed record's bytes).
OSL_RESULT ReadCodeList(Reader& r, uint8_t* out, uint32_t* count) {
    uint32_t n = 0;
    PTP_NEED(r.U32(&n));
    PTP_NEED(n <= r.Left() / 2);
    if (n > OSL_PTP_LIST_MAX) return OSL_E_PTP_TOO_LONG;
    const uint8_t* p = nullptr;
    r.Take(n * 2, &p);
    if (n != 0) std::memcpy(out, p, 2 * size_t{n});
    std::memset(out + 2 * size_t{n}, 0, 2 * size_t{OSL_PTP_LIST_MAX - n});
    *count = n;
    return OSL_S_OK;
}

// One value of `type`; `value` may be null (the value is only checked and
// passed over).
OSL_RESULT ReadValue(Reader& r, uint16_t type, PtpValue* value) {
    if (!KnownType(type)) return OSL_E_PTP_UNKNOWN_TYPE;
    if (value != nullptr) {
        value->dataType = type;
        value->reserved = 0;
        std::memset(value->data, 0, sizeof value->data);
    }
    if (type == OSL_PTP_TYPE_STRING) {
        uint32_t bytes = 0;
        PTP_TRY(ReadString(r, value != nullptr ? reinterpret_cast<char*>(value->data) : nullptr, &bytes));
        if (value != nullptr) value->length = bytes;
        return OSL_S_OK;
    }
    if ((type & kArrayFlag) != 0) {
        const uint32_t size = IntegerSize(static_cast<uint16_t>(type & ~kArrayFlag));
        uint32_t count = 0;
        PTP_NEED(r.U32(&count));
        const uint64_t total = uint64_t{count} * size;
        PTP_NEED(total <= r.Left());
        if (total > OSL_PTP_VALUE_SIZE) return OSL_E_PTP_TOO_LONG;
        const uint8_t* p = nullptr;
        r.Take(static_cast<uint32_t>(total), &p);
        if (value != nullptr) {
            if (total != 0) std::memcpy(value->data, p, static_cast<size_t>(total));
            value->length = static_cast<uint32_t>(total);
        }
        return OSL_S_OK;
    }
    const uint32_t size = IntegerSize(type);
    const uint8_t* p = nullptr;
    PTP_NEED(r.Take(size, &p));
    if (value != nullptr) {
        std::memcpy(value->data, p, size);
        if (SignedType(type) && (p[size - 1] & 0x80u) != 0) std::memset(value->data + size, 0xFF, 16 - size);
        value->length = size;
    }
    return OSL_S_OK;
}

UInt128 Unsigned16(const uint8_t* p) {
    UInt128 v = 0;
    for (int i = 15; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// a < b for the type's signedness, over values widened to 16 bytes.
bool Less(uint16_t type, const uint8_t* a, const uint8_t* b) {
    const UInt128 ua = Unsigned16(a), ub = Unsigned16(b);
    if (SignedType(type)) return static_cast<Int128>(ua) < static_cast<Int128>(ub);
    return ua < ub;
}

}  // namespace

uint32_t IntegerSize(uint16_t dataType) {
    switch (dataType) {
        case OSL_PTP_TYPE_INT8:
        case OSL_PTP_TYPE_UINT8: return 1;
        case OSL_PTP_TYPE_INT16:
        case OSL_PTP_TYPE_UINT16: return 2;
        case OSL_PTP_TYPE_INT32:
        case OSL_PTP_TYPE_UINT32: return 4;
        case OSL_PTP_TYPE_INT64:
        case OSL_PTP_TYPE_UINT64: return 8;
        case OSL_PTP_TYPE_INT128:
        case OSL_PTP_TYPE_UINT128: return 16;
        default: return 0;
    }
}

bool KnownType(uint16_t dataType) {
    if (dataType == OSL_PTP_TYPE_STRING) return true;
    if ((dataType & kArrayFlag) != 0) return IntegerSize(static_cast<uint16_t>(dataType & ~kArrayFlag)) != 0;
    return IntegerSize(dataType) != 0;
}

OSL_RESULT DecodeDeviceInfo(const uint8_t* data, uint32_t length, PtpDeviceInfo* info) {
    static_assert(sizeof(PtpDeviceInfo) < 16 * 1024, "the working copy lives on the stack");
    PtpDeviceInfo work;
    auto* const bytes = reinterpret_cast<uint8_t*>(&work);
    Reader r(data, length);
    uint16_t standardVersion = 0;
    PTP_NEED(r.U16(&standardVersion));
    work.standardVersion = standardVersion;
    uint32_t extensionId = 0;
    PTP_NEED(r.U32(&extensionId));
    work.vendorExtensionId = extensionId;
    uint16_t extensionVersion = 0;
    PTP_NEED(r.U16(&extensionVersion));
    work.vendorExtensionVersion = extensionVersion;
    PTP_TRY(ReadString(r, work.vendorExtensionDesc, nullptr));
    uint16_t mode = 0;
    PTP_NEED(r.U16(&mode));
    work.functionalMode = mode;
    uint32_t count = 0;
    PTP_TRY(ReadCodeList(r, bytes + offsetof(PtpDeviceInfo, operations), &count));
    work.operationCount = count;
    PTP_TRY(ReadCodeList(r, bytes + offsetof(PtpDeviceInfo, events), &count));
    work.eventCount = count;
    PTP_TRY(ReadCodeList(r, bytes + offsetof(PtpDeviceInfo, properties), &count));
    work.propertyCount = count;
    PTP_TRY(ReadCodeList(r, bytes + offsetof(PtpDeviceInfo, captureFormats), &count));
    work.captureFormatCount = count;
    PTP_TRY(ReadCodeList(r, bytes + offsetof(PtpDeviceInfo, imageFormats), &count));
    work.imageFormatCount = count;
    PTP_TRY(ReadString(r, work.manufacturer, nullptr));
    PTP_TRY(ReadString(r, work.model, nullptr));
    PTP_TRY(ReadString(r, work.deviceVersion, nullptr));
    PTP_TRY(ReadString(r, work.serialNumber, nullptr));
    std::memcpy(info, &work, sizeof work);
    return OSL_S_OK;
}

OSL_RESULT DecodeStorageInfo(const uint8_t* data, uint32_t length, PtpStorageInfo* info) {
    PtpStorageInfo work;
    Reader r(data, length);
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    PTP_NEED(r.U16(&u16));
    work.storageType = u16;
    PTP_NEED(r.U16(&u16));
    work.filesystemType = u16;
    PTP_NEED(r.U16(&u16));
    work.accessCapability = u16;
    PTP_NEED(r.U64(&u64));
    work.maxCapacity = u64;
    PTP_NEED(r.U64(&u64));
    work.freeSpaceInBytes = u64;
    PTP_NEED(r.U32(&u32));
    work.freeSpaceInImages = u32;
    PTP_TRY(ReadString(r, work.storageDescription, nullptr));
    PTP_TRY(ReadString(r, work.volumeLabel, nullptr));
    std::memcpy(info, &work, sizeof work);
    return OSL_S_OK;
}

OSL_RESULT DecodeObjectInfo(const uint8_t* data, uint32_t length, PtpObjectInfo* info) {
    PtpObjectInfo work;
    Reader r(data, length);
    uint16_t u16 = 0;
    uint32_t u32 = 0;
#define PTP_FIELD(reader, var, field) \
    PTP_NEED(r.reader(&var));         \
    work.field = var
    PTP_FIELD(U32, u32, storageId);
    PTP_FIELD(U16, u16, objectFormat);
    PTP_FIELD(U16, u16, protectionStatus);
    PTP_FIELD(U32, u32, objectCompressedSize);
    PTP_FIELD(U16, u16, thumbFormat);
    PTP_FIELD(U32, u32, thumbCompressedSize);
    PTP_FIELD(U32, u32, thumbPixWidth);
    PTP_FIELD(U32, u32, thumbPixHeight);
    PTP_FIELD(U32, u32, imagePixWidth);
    PTP_FIELD(U32, u32, imagePixHeight);
    PTP_FIELD(U32, u32, imageBitDepth);
    PTP_FIELD(U32, u32, parentObject);
    PTP_FIELD(U16, u16, associationType);
    PTP_FIELD(U32, u32, associationDesc);
    PTP_FIELD(U32, u32, sequenceNumber);
#undef PTP_FIELD
    PTP_TRY(ReadString(r, work.filename, nullptr));
    PTP_TRY(ReadString(r, work.captureDate, nullptr));
    PTP_TRY(ReadString(r, work.modificationDate, nullptr));
    PTP_TRY(ReadString(r, work.keywords, nullptr));
    std::memcpy(info, &work, sizeof work);
    return OSL_S_OK;
}

OSL_RESULT DecodeU32Array(const uint8_t* data, uint32_t length, uint32_t* out, uint32_t capacity, uint32_t* count) {
    Reader r(data, length);
    uint32_t n = 0;
    PTP_NEED(r.U32(&n));
    PTP_NEED(n <= r.Left() / 4);
    const uint8_t* p = r.Here();
    const uint32_t written = n < capacity ? n : capacity;
    for (uint32_t i = 0; i < written; ++i) out[i] = LoadU32(p + 4 * i);
    *count = n;
    return OSL_S_OK;
}

namespace {

// The desc up to its form's values; enumeration values go to `enumValues`
// for the first `capacity` (null: only checked).
OSL_RESULT ReadPropDesc(Reader& r, PtpPropDesc* desc, PtpValue* enumValues, uint32_t capacity) {
    uint16_t code = 0, type = 0;
    uint8_t getSet = 0, form = 0;
    PTP_NEED(r.U16(&code));
    PTP_NEED(r.U16(&type));
    PTP_NEED(r.U8(&getSet));
    desc->propertyCode = code;
    desc->dataType = type;
    desc->getSet = getSet;
    PTP_TRY(ReadValue(r, type, &desc->factoryDefault));
    PTP_TRY(ReadValue(r, type, &desc->current));
    PTP_NEED(r.U8(&form));
    desc->formFlag = form;
    desc->enumCount = 0;
    std::memset(&desc->rangeMin, 0, sizeof desc->rangeMin);
    std::memset(&desc->rangeMax, 0, sizeof desc->rangeMax);
    std::memset(&desc->rangeStep, 0, sizeof desc->rangeStep);
    if (form == OSL_PTP_FORM_NONE) return OSL_S_OK;
    if (form == OSL_PTP_FORM_RANGE) {
        PTP_NEED(IntegerSize(type) != 0);  // a range of strings or arrays means nothing
        PTP_TRY(ReadValue(r, type, &desc->rangeMin));
        PTP_TRY(ReadValue(r, type, &desc->rangeMax));
        PTP_TRY(ReadValue(r, type, &desc->rangeStep));
        return OSL_S_OK;
    }
    PTP_NEED(form == OSL_PTP_FORM_ENUMERATION);
    uint16_t count = 0;
    PTP_NEED(r.U16(&count));
    // Each value takes at least one byte: a count the answer cannot hold is
    // refused before the walk.
    PTP_NEED(count <= r.Left());
    desc->enumCount = count;
    for (uint32_t i = 0; i < count; ++i)
        PTP_TRY(ReadValue(r, type, enumValues != nullptr && i < capacity ? &enumValues[i] : nullptr));
    return OSL_S_OK;
}

}  // namespace

OSL_RESULT DecodePropDesc(const uint8_t* data, uint32_t length, PtpPropDesc* desc, PtpValue* enumValues,
                          uint32_t capacity) {
    PtpPropDesc work;
    {
        Reader check(data, length);
        PTP_TRY(ReadPropDesc(check, &work, nullptr, 0));
    }
    if (enumValues != nullptr && capacity != 0 && work.enumCount != 0) {
        Reader fill(data, length);
        PTP_TRY(ReadPropDesc(fill, &work, enumValues, capacity));
    }
    std::memcpy(desc, &work, sizeof work);
    return OSL_S_OK;
}

OSL_RESULT DecodeValue(const uint8_t* data, uint32_t length, uint16_t dataType, PtpValue* value) {
    PtpValue work;
    Reader r(data, length);
    PTP_TRY(ReadValue(r, dataType, &work));
    std::memcpy(value, &work, sizeof work);
    return OSL_S_OK;
}

namespace {

// Decodes one UTF-8 sequence at s[*i]; false on a malformed one.
bool NextCodePoint(const uint8_t* s, uint32_t n, uint32_t* i, uint32_t* c) {
    const uint8_t b = s[*i];
    uint32_t need = 0, cp = 0, min = 0;
    if (b < 0x80) {
        *c = b;
        *i += 1;
        return true;
    }
    if ((b & 0xE0) == 0xC0) need = 1, cp = b & 0x1F, min = 0x80;
    else if ((b & 0xF0) == 0xE0) need = 2, cp = b & 0x0F, min = 0x800;
    else if ((b & 0xF8) == 0xF0) need = 3, cp = b & 0x07, min = 0x10000;
    else return false;
    if (*i + need >= n) return false;
    for (uint32_t k = 1; k <= need; ++k) {
        const uint8_t t = s[*i + k];
        if ((t & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (t & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    *c = cp;
    *i += need + 1;
    return true;
}

}  // namespace

OSL_RESULT EncodeValue(const PtpValue& value, uint8_t* out, uint32_t room, uint32_t* written) {
    const uint16_t type = value.dataType;
    if (!KnownType(type)) return OSL_E_INVALIDARG;
    if (type == OSL_PTP_TYPE_STRING) {
        const uint8_t* s = value.data;
        if (value.length >= OSL_PTP_VALUE_SIZE || s[value.length] != 0) return OSL_E_INVALIDARG;
        if (std::memchr(s, 0, value.length) != nullptr) return OSL_E_INVALIDARG;
        uint8_t units[2 * kMaxStringUnits];
        uint32_t n = 0;
        for (uint32_t i = 0; i < value.length;) {
            uint32_t c = 0;
            if (!NextCodePoint(s, value.length, &i, &c)) return OSL_E_INVALIDARG;
            const uint32_t need = c >= 0x10000 ? 2 : 1;
            if (n + need + 1 > kMaxStringUnits) return OSL_E_INVALIDARG;  // room for the terminator
            if (c >= 0x10000) {
                c -= 0x10000;
                protocol::StoreU16(units + 2 * n++, static_cast<uint16_t>(0xD800 + (c >> 10)));
                protocol::StoreU16(units + 2 * n++, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                protocol::StoreU16(units + 2 * n++, static_cast<uint16_t>(c));
            }
        }
        const uint32_t count = n == 0 ? 0 : n + 1;
        const uint32_t total = 1 + 2 * count;
        if (total > room) return OSL_E_INVALIDARG;
        out[0] = static_cast<uint8_t>(count);
        if (n != 0) {
            std::memcpy(out + 1, units, 2 * n);
            protocol::StoreU16(out + 1 + 2 * n, 0);
        }
        *written = total;
        return OSL_S_OK;
    }
    if ((type & kArrayFlag) != 0) {
        const uint32_t size = IntegerSize(static_cast<uint16_t>(type & ~kArrayFlag));
        if (value.length > OSL_PTP_VALUE_SIZE || value.length % size != 0) return OSL_E_INVALIDARG;
        if (room < 4 || value.length > room - 4) return OSL_E_INVALIDARG;
        protocol::StoreU32(out, value.length / size);
        if (value.length != 0) std::memcpy(out + 4, value.data, value.length);
        *written = 4 + value.length;
        return OSL_S_OK;
    }
    const uint32_t size = IntegerSize(type);
    if (value.length != size || room < size) return OSL_E_INVALIDARG;
    // The bytes above the type's size must extend its value.
    const uint8_t fill = SignedType(type) && (value.data[size - 1] & 0x80u) != 0 ? 0xFF : 0x00;
    for (uint32_t i = size; i < 16; ++i)
        if (value.data[i] != fill) return OSL_E_INVALIDARG;
    std::memcpy(out, value.data, size);
    *written = size;
    return OSL_S_OK;
}

OSL_RESULT CheckSetValue(const uint8_t* desc, uint32_t length, const PtpValue& value, uint8_t* wire, uint32_t room,
                         uint32_t* written) {
    Reader r(desc, length);
    uint16_t code = 0, type = 0;
    uint8_t getSet = 0, form = 0;
    PTP_NEED(r.U16(&code));
    PTP_NEED(r.U16(&type));
    PTP_NEED(r.U8(&getSet));
    if (!KnownType(type)) return OSL_E_PTP_UNKNOWN_TYPE;
    PTP_TRY(ReadValue(r, type, nullptr));
    PTP_TRY(ReadValue(r, type, nullptr));
    PTP_NEED(r.U8(&form));
    if (value.dataType != type) return OSL_E_PTP_TYPE_MISMATCH;
    if (getSet == 0) return OSL_E_PTP_READ_ONLY;
    uint32_t wireLength = 0;
    PTP_TRY(EncodeValue(value, wire, room, &wireLength));

    if (form == OSL_PTP_FORM_RANGE) {
        PTP_NEED(IntegerSize(type) != 0);
        PtpValue min, max, step;
        PTP_TRY(ReadValue(r, type, &min));
        PTP_TRY(ReadValue(r, type, &max));
        PTP_TRY(ReadValue(r, type, &step));
        if (Less(type, value.data, min.data) || Less(type, max.data, value.data)) return OSL_E_PTP_VALUE_NOT_ALLOWED;
        const UInt128 stepBits = Unsigned16(step.data);
        const bool positive = SignedType(type) ? static_cast<Int128>(stepBits) > 0 : stepBits != 0;
        if (positive) {
            const UInt128 offset = Unsigned16(value.data) - Unsigned16(min.data);  // value >= min: no wrap
            if (offset % stepBits != 0) return OSL_E_PTP_VALUE_NOT_ALLOWED;
        }
    } else if (form == OSL_PTP_FORM_ENUMERATION) {
        uint16_t count = 0;
        PTP_NEED(r.U16(&count));
        PTP_NEED(count <= r.Left());
        bool found = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t start = r.At();
            const uint8_t* at = r.Here();
            PTP_TRY(ReadValue(r, type, nullptr));
            if (!found && r.At() - start == wireLength && std::memcmp(at, wire, wireLength) == 0) found = true;
        }
        if (!found) return OSL_E_PTP_VALUE_NOT_ALLOWED;
    } else {
        PTP_NEED(form == OSL_PTP_FORM_NONE);
    }
    *written = wireLength;
    return OSL_S_OK;
}

}  // namespace ostrel::ptp
