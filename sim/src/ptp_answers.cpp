// The standard datasets and the property model, built from the camera's
// state (pure).
#include "answers.h"
#include "file_content.h"
#include "operations.h"

#include <ostrel_config/config.h>
#include <ostrel_model/fields.h>
#include <ostrel_protocol/bytes.h>

#include <algorithm>

namespace ostrel::sim {

// Builds standard PTP datasets as little-endian bytes and converts property values between their
// list bytes and the shooting state. The builders append to a Built's data in wire order; fields
// carry no tags, so a reader finds each by its position and a changed order or width shifts all
// that follow. InitialValues turns the configured shooting state into bytes per property, and
// ApplyValue takes such bytes back into Shooting and Optics, so their encodings must stay each
// other's inverse. Settable adjusts the value lists to the exposure mode, and PropDesc describes
// one property from such a list.
uint16_t standard::DataType(uint16_t listType) {
    using namespace model;
    switch (listType) {
        case kTypeInt8: return 0x0001;
        case kTypeUInt8:
        case kTypeEnum:
        case kTypeBool: return 0x0002;
        case kTypeInt16: return 0x0003;
        case kTypeUInt16: return 0x0004;
        case kTypeInt32: return 0x0005;
        case kTypeUInt32:
        case kTypeRatio: return 0x0006;
        case kTypeInt64: return 0x0007;
        case kTypeUInt64:
        case kTypeSize: return 0x0008;
        default: return 0;
    }
}

uint16_t VirtualCamera::Event::code() const { return protocol::LoadU16(bytes + 6); }

// An event may carry fewer than three parameters, so the offset is checked against its length:
// with 16 bytes, param(0) ends exactly at 16 and is read, while param(1) would end at 20 and gives
// 0.
uint32_t VirtualCamera::Event::param(unsigned i) const {
    const uint32_t at = 12 + 4 * i;
    return i < 3 && at + 4 <= length ? protocol::LoadU32(bytes + at) : 0;
}

namespace detail {

using protocol::PutU16;
using protocol::PutU32;
using protocol::PutU64;

// A PTP string is a count byte, 16-bit characters and a closing null that the count includes; an
// empty one is the single byte 0. "AB" becomes 03 41 00 42 00 00 00.
void PutString(std::vector<uint8_t>& v, const std::string& text) {
    if (text.empty()) {
        v.push_back(0);
        return;
    }
    // The count byte holds at most 255 with the null, which leaves room for 254 characters; longer
    // text is cut.
    const size_t n = std::min<size_t>(text.size(), 254);
    v.push_back(static_cast<uint8_t>(n + 1));
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Input is taken byte by byte, so a character of two UTF-8 bytes comes out as two question
        // marks.
        PutU16(v, c < 0x80 ? c : '?');
    }
    PutU16(v, 0);
}

// Turns "2024-05-06 07:08:09" into "20240506T070809" by position; the separators are not looked
// at. Text of another length gives an empty date, which PutString writes as one zero byte.
std::string PtpDate(const std::string& c) {
    // YYYY-MM-DD hh:mm:ss
    if (c.size() != 19) return "";
    return c.substr(0, 4) + c.substr(5, 2) + c.substr(8, 2) + "T" + c.substr(11, 2) + c.substr(14, 2) +
           c.substr(17, 2);
}

uint16_t ObjectFormat(const File& f) {
    if (f.type == "JPG") return standard::kFormatJpeg;
    if (f.type == "RAW") return standard::kFormatRaw;
    if (f.type == "MOV") return standard::kFormatMovie;
    if (f.type == "WAV") return standard::kFormatWav;
    return standard::kFormatUndefined;
}

namespace {

// A PTP array: a 32-bit element count, then the elements; an empty list is four zero bytes.
void PutArray16(std::vector<uint8_t>& v, const std::vector<uint16_t>& items) {
    PutU32(v, static_cast<uint32_t>(items.size()));
    for (uint16_t x : items) PutU16(v, x);
}

// Extends the sign of a little-endian value narrower than 8 bytes by flipping its sign bit and
// subtracting it again. For the single byte FE: FE ^ 80 is 7E, and 7E - 80 is -2.
int64_t Signed(const uint8_t* p, size_t size) {
    const uint64_t u = protocol::LoadLE(p, size);
    if (size >= 8) return static_cast<int64_t>(u);
    const uint64_t sign = 1ull << (8 * size - 1);
    return static_cast<int64_t>((u ^ sign) - sign);
}

bool IsSignedType(uint16_t t) {
    return t == model::kTypeInt8 || t == model::kTypeInt16 || t == model::kTypeInt32 || t == model::kTypeInt64;
}
// Enum, bool, ratio and size types are left out, so PropDesc lists their values one by one even
// when they happen to be evenly spaced. A ratio packs two numbers, so a difference between two of
// them is no step.
bool IsRangeType(uint16_t t) {
    return IsSignedType(t) || t == model::kTypeUInt8 || t == model::kTypeUInt16 || t == model::kTypeUInt32 ||
           t == model::kTypeUInt64;
}

// The low `size` bytes of v, lowest first: 0x0190 in two bytes is 90 01. Higher bytes are dropped,
// and size must not exceed 8, as a shift by 64 bits is undefined.
std::vector<uint8_t> Bytes(uint64_t v, size_t size) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

// The pointer goes into the caller's vector and holds only while that vector is unchanged; the
// first entry with the code wins.
const Setting* FindSetting(const std::vector<Setting>& settings, uint16_t code) {
    for (const Setting& s : settings)
        if (s.code == code) return &s;
    return nullptr;
}

}  // namespace

Built DeviceInfo(const Config& config, const std::vector<uint16_t>& properties) {
    Built b;
    PutU16(b.data, 100);  // standard version 1.00
    // stoul reads the id as hexadecimal and throws on text without digits, so the id must have
    // been checked before.
    PutU32(b.data, static_cast<uint32_t>(std::stoul(config.vendorId.empty() ? OSTREL_VENDOR_ID : config.vendorId,
                                                    nullptr, 16)));
    PutU16(b.data, 100);
    PutString(b.data, "ostrel: 1.0");
    PutU16(b.data, 0);  // functional mode: standard
    std::vector<uint16_t> ops;
    for (Op op : SupportedOps()) ops.push_back(static_cast<uint16_t>(op));
    PutArray16(b.data, ops);
    PutArray16(b.data, {standard::kObjectAdded, standard::kObjectRemoved, standard::kDevicePropChanged,
                        standard::kStoreFull, standard::kCaptureComplete});
    PutArray16(b.data, properties);
    // Two format lists in a row: first what a capture produces, then what objects on the card can
    // be.
    PutArray16(b.data, {standard::kFormatJpeg});
    PutArray16(b.data, {standard::kFormatJpeg, standard::kFormatRaw, standard::kFormatMovie, standard::kFormatWav});
    PutString(b.data, "Ostrel");
    PutString(b.data, config.name);
    char version[16];
    // snprintf ends the text within the 16 bytes, cutting it if need be, so PutString gets a
    // terminated string.
    std::snprintf(version, sizeof version, "%u.%u.%u", config.shooting.firmware[0], config.shooting.firmware[1],
                  config.shooting.firmware[2]);
    PutString(b.data, version);
    PutString(b.data, config.serial);
    return b;
}

Built StorageInfo(uint64_t capacity, uint64_t freeBytes, uint32_t freeImages) {
    Built b;
    PutU16(b.data, 0x0004);  // removable RAM
    PutU16(b.data, 0x0002);  // generic hierarchical
    PutU16(b.data, 0x0000);  // read-write
    PutU64(b.data, capacity);
    PutU64(b.data, freeBytes);
    PutU32(b.data, freeImages);
    PutString(b.data, "Memory card");
    PutString(b.data, "OSTREL");
    return b;
}

// `content` must belong to `f`: sizes and names come from the file record, the thumbnail fields
// from the content.
Built ObjectInfo(const File& f, const FileContent& content) {
    Built b;
    PutU32(b.data, standard::kStorageId);
    PutU16(b.data, ObjectFormat(f));
    PutU16(b.data, 0);  // no protection
    PutU32(b.data, f.size);
    const bool thumb = !content.thumbnail().empty();
    // Without a thumbnail the format is 0, in step with the compressed size of 0 written next.
    PutU16(b.data, thumb ? standard::kFormatJfif : 0);
    PutU32(b.data, static_cast<uint32_t>(content.thumbnail().size()));
    PutU32(b.data, content.thumbWidth());
    PutU32(b.data, content.thumbHeight());
    PutU32(b.data, f.width);
    PutU32(b.data, f.height);
    PutU32(b.data, f.type == "JPG" ? 24 : f.type == "RAW" ? 14 : 0);
    // Parent, association type, association description and sequence number; all zero for a plain
    // file in the root. They differ in width, so the 16-bit one must stay second.
    PutU32(b.data, 0);  // in the root
    PutU16(b.data, 0);
    PutU32(b.data, 0);
    PutU32(b.data, 0);
    PutString(b.data, f.name);
    const std::string date = PtpDate(f.captured);
    PutString(b.data, date);
    // The capture time serves as the modification time too; the empty string after it is the
    // keywords field.
    PutString(b.data, date);
    PutString(b.data, "");
    return b;
}

// The factory and current bytes go in unchanged, so both must have the width of the list type's
// element. The last part is a form: 0 for no list, 1 for a range (minimum, maximum, step), 2 for
// an enumeration.
Built PropDesc(uint16_t code, uint16_t listType, bool settable, const std::vector<uint8_t>& factory,
               const std::vector<uint8_t>& current, const Setting* allowed) {
    Built b;
    PutU16(b.data, code);
    PutU16(b.data, standard::DataType(listType));
    // A property without any allowed value is reported as read-only, even when the caller calls it
    // settable.
    b.data.push_back(settable && allowed != nullptr && allowed->count > 0 ? 1 : 0);
    b.data.insert(b.data.end(), factory.begin(), factory.end());
    b.data.insert(b.data.end(), current.begin(), current.end());
    if (allowed == nullptr || allowed->count == 0) {
        b.data.push_back(0);
        return b;
    }
    const size_t size = protocol::kSettingElementSize[listType];
    const uint32_t n = allowed->count;
    const uint8_t* v = allowed->values.data();
    // A range where the values are an ascending progression of integers.
    bool range = IsRangeType(listType) && n >= 3;
    // Three values are the least that can show a constant step. A UInt8 list 1, 2, 3, 4 becomes
    // the range 1 to 4 step 1; for 0, 3, 5 the step starts as 3, the next difference is 2, and the
    // list goes out as an enumeration.
    if (range) {
        const bool sign = IsSignedType(listType);
        const auto at = [&](uint32_t i) {
            return sign ? Signed(v + i * size, size) : static_cast<int64_t>(protocol::LoadLE(v + i * size, size));
        };
        const int64_t step = at(1) - at(0);
        range = step > 0;
        for (uint32_t i = 2; range && i < n; ++i) range = at(i) - at(i - 1) == step;
        if (range) {
            b.data.push_back(1);
            b.data.insert(b.data.end(), v, v + size);
            b.data.insert(b.data.end(), v + (n - 1) * size, v + n * size);
            const std::vector<uint8_t> s = Bytes(static_cast<uint64_t>(step), size);
            b.data.insert(b.data.end(), s.begin(), s.end());
            return b;
        }
    }
    b.data.push_back(2);
    // The count field has 16 bits, so count and values are cut at the same 65535 entries;
    // otherwise the reader would take surplus values for something else.
    PutU16(b.data, static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF)));
    b.data.insert(b.data.end(), v, v + std::min<uint32_t>(n, 0xFFFF) * size);
    return b;
}

uint8_t JpegQualityOf(uint8_t quality) {
    switch (quality) {
        case 1: return 60;
        case 2: return 80;
        default: return 92;
    }
}

// Gives each listed property a value of exactly its element size. Where the shooting state has
// nothing to offer, the value falls back to the list's first entry, or to zeros for an empty list.
std::map<uint16_t, std::vector<uint8_t>> InitialValues(const std::vector<Setting>& settings, const Shooting& s,
                                                       const Optics& o) {
    using namespace model;
    std::map<uint16_t, std::vector<uint8_t>> values;
    for (const Setting& setting : settings) {
        // The type indexes the size table, so one beyond its end has to be skipped before the
        // lookup.
        if (setting.type >= protocol::kSettingTypeCount) continue;
        const size_t size = protocol::kSettingElementSize[setting.type];
        if (size == 0) continue;
        std::vector<uint8_t> v;
        switch (setting.code) {
            case kSetImageSize:
                // Optics keeps an index into the list, not a value. With 2-byte elements and index
                // 1, bytes 2 and 3 are copied; an index past the list leaves v empty for the
                // fallback below.
                if (setting.count > o.imageSize && setting.values.size() >= (o.imageSize + 1u) * size)
                    v.assign(setting.values.begin() + o.imageSize * size,
                             setting.values.begin() + (o.imageSize + 1) * size);
                break;
            case kSetQuality: v = Bytes(s.quality, size); break;
            case kSetWhiteBalance: v = Bytes(s.whiteBalance, size); break;
            // The property is ten times the state's number: 56 is stored as 560, and ApplyValue
            // divides it by 10 again.
            case kSetAperture: v = Bytes(s.aperture * 10u, size); break;
            case kSetFlash: v = Bytes(s.flash, size); break;
            case kSetExposureTime:
                // The numerator 1 goes into the low half and the shutter's N into the high half:
                // 1/250 s is 0x00FA0001.
                if (setting.type == kTypeRatio) v = Bytes(1u | (static_cast<uint32_t>(s.shutter) << 16), size);
                break;
            case kSetExposureMode: v = Bytes(s.exposureMode, size); break;
            case kSetSensitivity: v = Bytes(s.sensitivity, size); break;
            case kSetCompensation: v = Bytes(static_cast<uint16_t>(s.compensation), size); break;
            case kSetSharpness: v = Bytes(0, size); break;
            default: break;
        }
        if (v.empty()) {
            // The first value the list offers, or zero.
            if (setting.count > 0 && setting.values.size() >= size)
                v.assign(setting.values.begin(), setting.values.begin() + size);
            else
                v.assign(size, 0);
        }
        values[setting.code] = v;
    }
    return values;
}

// `value` must have the element size of the property's list, since its own size is the stride
// through that list. Codes without a case change nothing here.
void ApplyValue(uint16_t code, const std::vector<uint8_t>& value, const std::vector<Setting>& settings, Shooting& s,
                Optics& o) {
    using namespace model;
    if (value.empty()) return;
    const uint64_t u = protocol::LoadLE(value.data(), value.size());
    switch (code) {
        case kSetImageSize:
            if (const Setting* list = FindSetting(settings, code)) {
                // Finds the index whose bytes equal the value. Without a match the image size
                // stays as it was; among equal entries the last one wins.
                for (uint32_t i = 0; i < list->count; ++i)
                    if (std::equal(value.begin(), value.end(), list->values.begin() + i * value.size()))
                        o.imageSize = static_cast<uint8_t>(i);
            }
            break;
        case kSetQuality:
            s.quality = static_cast<uint8_t>(u);
            o.jpegQuality = JpegQualityOf(s.quality);
            break;
        case kSetWhiteBalance: s.whiteBalance = static_cast<uint8_t>(u); break;
        case kSetAperture: s.aperture = static_cast<uint16_t>(u / 10); break;
        case kSetFlash: s.flash = static_cast<uint8_t>(u); break;
        case kSetExposureTime: {
            // Data group 5 holds N of 1/N s: exposures of 1 s or longer are 1.
            const uint32_t numerator = static_cast<uint32_t>(u & 0xFFFF), denominator = static_cast<uint32_t>(u >> 16);
            // A numerator of 0 is caught before the division. 1/250 gives 250 and 10/25 gives 2,
            // while 2/1 divides to 0 and is raised to 1.
            s.shutter = static_cast<uint16_t>(numerator == 0 ? 0 : std::max<uint32_t>(1, denominator / numerator));
            break;
        }
        case kSetExposureMode: s.exposureMode = static_cast<uint8_t>(u); break;
        // The property may be wider than the 16-bit field; a larger value stops at 65535 instead
        // of wrapping to a small one.
        case kSetSensitivity: s.sensitivity = static_cast<uint16_t>(std::min<uint64_t>(u, 0xFFFF)); break;
        case kSetCompensation: s.compensation = static_cast<int16_t>(static_cast<uint16_t>(u)); break;
        default: break;
    }
}

// Works on a copy, so the configured lists survive a mode change. Blocked properties keep their
// entry with no values, which makes PropDesc report them as read-only.
std::vector<Setting> Settable(const std::vector<Setting>& settings, uint8_t exposureMode) {
    using namespace model;
    std::vector<Setting> list = settings;
    for (Setting& s : list) {
        const bool none = (exposureMode == 0 && (s.code == kSetExposureTime || s.code == kSetAperture)) ||
                          (exposureMode == 3 && s.code == kSetCompensation);
        if (none) {
            s.count = 0;
            s.values.clear();
        }
        // The three numbers are written as single bytes, which is right only for one-byte
        // elements, hence the type check. A list the configuration already fills is kept.
        if (exposureMode == 3 && s.code == kSetBracketing && s.count == 0 && s.type == kTypeUInt8) {
            s.values = {0, 3, 5};
            s.count = 3;
        }
    }
    return list;
}

}  // namespace detail
}  // namespace ostrel::sim
