// The PTP dataset decoders and the value encoding, over built answers:
// what they read, and that every hostile answer gets its code with the
// caller's record untouched.
#include "decode.h"

#include <ostrel_protocol/bytes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ostrel::protocol::PutU16;
using ostrel::protocol::PutU32;
using namespace ostrel::ptp;

namespace {

using Bytes = std::vector<uint8_t>;

void PutU8(Bytes& b, uint8_t v) { b.push_back(v); }
void PutU64(Bytes& b, uint64_t v) {
    PutU32(b, static_cast<uint32_t>(v));
    PutU32(b, static_cast<uint32_t>(v >> 32));
}
// A PTP string of these UTF-16 units, with its terminator.
void PutUnits(Bytes& b, const std::u16string& units) {
    if (units.empty()) {
        PutU8(b, 0);
        return;
    }
    PutU8(b, static_cast<uint8_t>(units.size() + 1));
    for (char16_t u : units) PutU16(b, u);
    PutU16(b, 0);
}
void PutCodes(Bytes& b, const std::vector<uint16_t>& codes) {
    PutU32(b, static_cast<uint32_t>(codes.size()));
    for (uint16_t c : codes) PutU16(b, c);
}

Bytes DeviceInfo(const std::vector<uint16_t>& operations = {0x1001, 0x1002, 0x101B}) {
    Bytes b;
    PutU16(b, 100);
    PutU32(b, 0x00000006);
    PutU16(b, 110);
    PutUnits(b, u"ext: 1.0");
    PutU16(b, 0);
    PutCodes(b, operations);
    PutCodes(b, {0x4002, 0x400D});
    PutCodes(b, {0x5003, 0x500F});
    PutCodes(b, {0x3801});
    PutCodes(b, {0x3801, 0x300A});
    PutUnits(b, u"Maker \u00e9");           // two bytes in UTF-8
    PutUnits(b, u"Model \U0001F600");       // a surrogate pair: four bytes
    PutUnits(b, std::u16string(u"v") + char16_t(0xD800) + u"!");  // unpaired: U+FFFD
    PutUnits(b, u"0123456789");
    return b;
}

Bytes StorageInfo() {
    Bytes b;
    PutU16(b, 4);
    PutU16(b, 2);
    PutU16(b, 0);
    PutU64(b, 0x0000000780000000ull);
    PutU64(b, 0x0000000100000001ull);
    PutU32(b, 1234);
    PutUnits(b, u"SD");
    PutUnits(b, u"");
    return b;
}

Bytes ObjectInfo() {
    Bytes b;
    PutU32(b, 0x00010001);
    PutU16(b, 0x3801);
    PutU16(b, 0);
    PutU32(b, 5000000);
    PutU16(b, 0x3808);
    PutU32(b, 8000);
    for (uint32_t v : {160u, 120u, 6000u, 4000u, 24u, 0u}) PutU32(b, v);
    PutU16(b, 0);
    PutU32(b, 0);
    PutU32(b, 7);
    PutUnits(b, u"IMG_0001.JPG");
    PutUnits(b, u"20270104T101500");
    PutUnits(b, u"20270104T101501.5");
    PutUnits(b, u"");
    return b;
}

template <class Record>
Record Filled() {
    Record r;
    std::memset(&r, 0xA5, sizeof r);
    return r;
}
template <class Record>
bool Untouched(const Record& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        if (p[i] != 0xA5) return false;
    return true;
}

TEST(PtpDecode, DeviceInfoFieldsListsAndStrings) {
    const Bytes answer = DeviceInfo();
    auto info = Filled<PtpDeviceInfo>();
    ASSERT_EQ(DecodeDeviceInfo(answer.data(), static_cast<uint32_t>(answer.size()), &info), OSL_S_OK);
    EXPECT_EQ(+info.standardVersion, 100);
    EXPECT_EQ(+info.vendorExtensionId, 6u);
    EXPECT_EQ(+info.vendorExtensionVersion, 110);
    EXPECT_STREQ(info.vendorExtensionDesc, "ext: 1.0");
    ASSERT_EQ(+info.operationCount, 3u);
    EXPECT_EQ(+info.operations[2], 0x101B);
    EXPECT_EQ(+info.operations[3], 0);  // the room after the list is cleared
    EXPECT_EQ(+info.imageFormatCount, 2u);
    EXPECT_EQ(+info.imageFormats[1], 0x300A);
    EXPECT_STREQ(info.manufacturer, "Maker \xC3\xA9");
    EXPECT_STREQ(info.model, "Model \xF0\x9F\x98\x80");
    EXPECT_STREQ(info.deviceVersion, "v\xEF\xBF\xBD!");
    EXPECT_STREQ(info.serialNumber, "0123456789");
}

// Every answer cut short of its last field is refused, whatever field the
// cut falls in, and the record keeps its bytes.
TEST(PtpDecode, EveryTruncatedDatasetIsRefusedAndWritesNothing) {
    const Bytes device = DeviceInfo(), storage = StorageInfo(), object = ObjectInfo();
    for (uint32_t n = 0; n < device.size(); ++n) {
        auto r = Filled<PtpDeviceInfo>();
        ASSERT_EQ(DecodeDeviceInfo(device.data(), n, &r), OSL_E_INVALID_DATA) << n;
        ASSERT_TRUE(Untouched(r)) << n;
    }
    for (uint32_t n = 0; n < storage.size(); ++n) {
        auto r = Filled<PtpStorageInfo>();
        ASSERT_EQ(DecodeStorageInfo(storage.data(), n, &r), OSL_E_INVALID_DATA) << n;
        ASSERT_TRUE(Untouched(r)) << n;
    }
    for (uint32_t n = 0; n < object.size(); ++n) {
        auto r = Filled<PtpObjectInfo>();
        ASSERT_EQ(DecodeObjectInfo(object.data(), n, &r), OSL_E_INVALID_DATA) << n;
        ASSERT_TRUE(Untouched(r)) << n;
    }
}

TEST(PtpDecode, HostileDeviceInfos) {
    struct Case {
        const char* name;
        Bytes answer;
        OSL_RESULT expected;
    };
    Bytes noTerminator;  // the extension description's last unit is not NUL
    PutU16(noTerminator, 100);
    PutU32(noTerminator, 6);
    PutU16(noTerminator, 100);
    PutU8(noTerminator, 2);
    PutU16(noTerminator, 'a');
    PutU16(noTerminator, 'b');
    Bytes endless = noTerminator;  // a long count of a string that ends early
    endless[8] = 255;
    Bytes hugeCount;
    PutU16(hugeCount, 100);
    PutU32(hugeCount, 6);
    PutU16(hugeCount, 100);
    PutU8(hugeCount, 0);
    PutU16(hugeCount, 0);
    PutU32(hugeCount, 0xFFFFFFFFu);  // operations: 2^32 - 1 codes
    PutU16(hugeCount, 0x1001);
    std::vector<uint16_t> many(OSL_PTP_LIST_MAX + 1, 0x1001);
    const Case cases[] = {
        {"string without terminator", noTerminator, OSL_E_INVALID_DATA},
        {"string past the answer", endless, OSL_E_INVALID_DATA},
        {"count 2^32-1", hugeCount, OSL_E_INVALID_DATA},
        {"a list longer than the record holds", DeviceInfo(many), OSL_E_PTP_TOO_LONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = Filled<PtpDeviceInfo>();
        EXPECT_EQ(DecodeDeviceInfo(c.answer.data(), static_cast<uint32_t>(c.answer.size()), &info), +c.expected);
        EXPECT_TRUE(Untouched(info));
    }
    // The longest list that fits is taken whole.
    std::vector<uint16_t> full(OSL_PTP_LIST_MAX, 0x1001);
    full.back() = 0x1016;
    const Bytes answer = DeviceInfo(full);
    PtpDeviceInfo info;
    ASSERT_EQ(DecodeDeviceInfo(answer.data(), static_cast<uint32_t>(answer.size()), &info), OSL_S_OK);
    EXPECT_EQ(+info.operations[OSL_PTP_LIST_MAX - 1], 0x1016);
}

// 254 units of three UTF-8 bytes each (the count's 255 with the terminator)
// are the longest string; it fits the room with its NUL.
TEST(PtpDecode, TheLongestStringFitsItsRoom) {
    Bytes b = StorageInfo();
    b.resize(26);
    PutUnits(b, std::u16string(254, u'\u20AC'));
    PutUnits(b, u"L");
    PtpStorageInfo info;
    ASSERT_EQ(DecodeStorageInfo(b.data(), static_cast<uint32_t>(b.size()), &info), OSL_S_OK);
    EXPECT_EQ(std::strlen(+info.storageDescription), 254u * 3);
    EXPECT_LT(254u * 3, OSL_PTP_STRING_SIZE);
    EXPECT_STREQ(info.volumeLabel, "L");
}

TEST(PtpDecode, StorageAndObjectInfo) {
    const Bytes s = StorageInfo();
    PtpStorageInfo storage;
    ASSERT_EQ(DecodeStorageInfo(s.data(), static_cast<uint32_t>(s.size()), &storage), OSL_S_OK);
    EXPECT_EQ(+storage.storageType, 4);
    EXPECT_EQ(+storage.maxCapacity, 0x0000000780000000ull);
    EXPECT_EQ(+storage.freeSpaceInBytes, 0x0000000100000001ull);
    EXPECT_EQ(+storage.freeSpaceInImages, 1234u);
    EXPECT_STREQ(storage.storageDescription, "SD");
    EXPECT_STREQ(storage.volumeLabel, "");

    const Bytes o = ObjectInfo();
    PtpObjectInfo object;
    ASSERT_EQ(DecodeObjectInfo(o.data(), static_cast<uint32_t>(o.size()), &object), OSL_S_OK);
    EXPECT_EQ(+object.storageId, 0x00010001u);
    EXPECT_EQ(+object.objectFormat, 0x3801);
    EXPECT_EQ(+object.objectCompressedSize, 5000000u);
    EXPECT_EQ(+object.thumbFormat, 0x3808);
    EXPECT_EQ(+object.thumbCompressedSize, 8000u);
    EXPECT_EQ(+object.thumbPixWidth, 160u);
    EXPECT_EQ(+object.imagePixHeight, 4000u);
    EXPECT_EQ(+object.imageBitDepth, 24u);
    EXPECT_EQ(+object.sequenceNumber, 7u);
    EXPECT_STREQ(object.filename, "IMG_0001.JPG");
    EXPECT_STREQ(object.captureDate, "20270104T101500");
    EXPECT_STREQ(object.modificationDate, "20270104T101501.5");
}

TEST(PtpDecode, HandleArraysFillTheRoomAndReportTheWholeCount) {
    Bytes b;
    PutU32(b, 4);
    for (uint32_t h : {11u, 22u, 33u, 44u}) PutU32(b, h);
    uint32_t room[3] = {0, 0, 0xEEEEEEEEu};
    uint32_t count = 0;
    ASSERT_EQ(DecodeU32Array(b.data(), static_cast<uint32_t>(b.size()), room, 2, &count), OSL_S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(+room[1], 22u);
    EXPECT_EQ(+room[2], 0xEEEEEEEEu);
    ASSERT_EQ(DecodeU32Array(b.data(), static_cast<uint32_t>(b.size()), nullptr, 0, &count), OSL_S_OK);

    for (uint32_t claimed : {5u, 0xFFFFFFFFu, 0x40000001u}) {  // more than the answer holds
        SCOPED_TRACE(claimed);
        Bytes hostile = b;
        ostrel::protocol::StoreU32(hostile.data(), claimed);
        count = 99;
        EXPECT_EQ(DecodeU32Array(hostile.data(), static_cast<uint32_t>(hostile.size()), room, 3, &count),
                  OSL_E_INVALID_DATA);
        EXPECT_EQ(count, 99u);
    }
}

// A description: code 0x5001, the type, get/set, the two values, the form.
Bytes Desc(uint16_t type, uint8_t getSet, const Bytes& value, const Bytes& form) {
    Bytes b;
    PutU16(b, 0x5001);
    PutU16(b, type);
    PutU8(b, getSet);
    b.insert(b.end(), value.begin(), value.end());
    b.insert(b.end(), value.begin(), value.end());
    b.insert(b.end(), form.begin(), form.end());
    return b;
}
Bytes U16s(std::initializer_list<uint16_t> v) {
    Bytes b;
    for (uint16_t x : v) PutU16(b, x);
    return b;
}
Bytes Enum16(std::initializer_list<uint16_t> v) {
    Bytes b;
    PutU8(b, 2);
    PutU16(b, static_cast<uint16_t>(v.size()));
    for (uint16_t x : v) PutU16(b, x);
    return b;
}

TEST(PtpDecode, PropDescOfEachForm) {
    {  // INT8 range: negative values are sign-extended
        Bytes range = {1, 0xF6, 10, 2};  // -10 .. 10 step 2
        const Bytes d = Desc(OSL_PTP_TYPE_INT8, 1, {0xFE}, range);
        PtpPropDesc desc;
        ASSERT_EQ(DecodePropDesc(d.data(), static_cast<uint32_t>(d.size()), &desc, nullptr, 0), OSL_S_OK);
        EXPECT_EQ(+desc.formFlag, OSL_PTP_FORM_RANGE);
        int64_t current = 0, min = 0;
        std::memcpy(&current, desc.current.data, 8);
        std::memcpy(&min, desc.rangeMin.data, 8);
        EXPECT_EQ(current, -2);
        EXPECT_EQ(min, -10);
        EXPECT_EQ(+desc.current.length, 1u);
    }
    {  // UINT16 enumeration into a room smaller than the list
        const Bytes d = Desc(OSL_PTP_TYPE_UINT16, 1, U16s({0x8004}), Enum16({2, 4, 0x8004, 6}));
        PtpPropDesc desc;
        PtpValue room[3];
        std::memset(room, 0xA5, sizeof room);
        ASSERT_EQ(DecodePropDesc(d.data(), static_cast<uint32_t>(d.size()), &desc, room, 2), OSL_S_OK);
        EXPECT_EQ(+desc.enumCount, 4);
        EXPECT_EQ(+room[1].data[0], 4);
        EXPECT_EQ(+room[1].dataType, OSL_PTP_TYPE_UINT16);
        EXPECT_EQ(+room[2].dataType, 0xA5A5);  // past the capacity: not written
    }
    {  // a string value, no form
        Bytes value;
        PutUnits(value, u"Studio");
        const Bytes d = Desc(OSL_PTP_TYPE_STRING, 0, value, {0});
        PtpPropDesc desc;
        ASSERT_EQ(DecodePropDesc(d.data(), static_cast<uint32_t>(d.size()), &desc, nullptr, 0), OSL_S_OK);
        EXPECT_STREQ(reinterpret_cast<const char*>(desc.current.data), "Studio");
        EXPECT_EQ(+desc.current.length, 6u);
    }
    {  // an array of UINT16
        Bytes value;
        PutU32(value, 2);
        PutU16(value, 7);
        PutU16(value, 9);
        const Bytes d = Desc(OSL_PTP_TYPE_ARRAY | OSL_PTP_TYPE_UINT16, 0, value, {0});
        PtpPropDesc desc;
        ASSERT_EQ(DecodePropDesc(d.data(), static_cast<uint32_t>(d.size()), &desc, nullptr, 0), OSL_S_OK);
        EXPECT_EQ(+desc.current.length, 4u);
        EXPECT_EQ(+desc.current.data[2], 9);
    }
    {  // 65,535 enumeration values, all present, are read in one pass
        Bytes form = {2, 0xFF, 0xFF};
        form.resize(form.size() + 65535, 3);
        const Bytes d = Desc(OSL_PTP_TYPE_UINT8, 1, {3}, form);
        PtpPropDesc desc;
        ASSERT_EQ(DecodePropDesc(d.data(), static_cast<uint32_t>(d.size()), &desc, nullptr, 0), OSL_S_OK);
        EXPECT_EQ(+desc.enumCount, 65535);
    }
}

TEST(PtpDecode, HostilePropDescs) {
    Bytes longEnum = {2, 0xFF, 0xFF, 1, 2, 3};  // 65,535 values claimed, 3 sent
    Bytes hugeArray;
    PutU32(hugeArray, 0xFFFFFFFFu);
    PutU16(hugeArray, 1);
    Bytes bigArray;
    PutU32(bigArray, OSL_PTP_VALUE_SIZE / 2 + 1);
    bigArray.resize(bigArray.size() + OSL_PTP_VALUE_SIZE + 2, 0);
    struct Case {
        const char* name;
        Bytes answer;
        OSL_RESULT expected;
    };
    const Case cases[] = {
        {"undefined type 0", Desc(0x0000, 1, {1}, {0}), OSL_E_PTP_UNKNOWN_TYPE},
        {"type past UINT128", Desc(0x000B, 1, {1}, {0}), OSL_E_PTP_UNKNOWN_TYPE},
        {"array of an unknown type", Desc(0x400B, 1, {0, 0, 0, 0}, {0}), OSL_E_PTP_UNKNOWN_TYPE},
        {"enumeration of 65535 beyond the answer", Desc(OSL_PTP_TYPE_UINT8, 1, {1}, longEnum), OSL_E_INVALID_DATA},
        {"array count 2^32-1", Desc(OSL_PTP_TYPE_ARRAY | OSL_PTP_TYPE_UINT16, 1, hugeArray, {0}),
         OSL_E_INVALID_DATA},
        {"array longer than a value's room", Desc(OSL_PTP_TYPE_ARRAY | OSL_PTP_TYPE_UINT16, 1, bigArray, {0}),
         OSL_E_PTP_TOO_LONG},
        {"form flag 3", Desc(OSL_PTP_TYPE_UINT8, 1, {1}, {3}), OSL_E_INVALID_DATA},
        {"no form flag", Desc(OSL_PTP_TYPE_UINT8, 1, {1}, {}), OSL_E_INVALID_DATA},
        {"range of a string", Desc(OSL_PTP_TYPE_STRING, 1, {0}, {1, 0, 0, 0}), OSL_E_INVALID_DATA},
        {"range cut short", Desc(OSL_PTP_TYPE_UINT16, 1, U16s({1}), {1, 0, 0, 9}), OSL_E_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desc = Filled<PtpPropDesc>();
        PtpValue room[2];
        std::memset(room, 0xA5, sizeof room);
        EXPECT_EQ(DecodePropDesc(c.answer.data(), static_cast<uint32_t>(c.answer.size()), &desc, room, 2),
                  c.expected);
        EXPECT_TRUE(Untouched(desc));
        EXPECT_TRUE(Untouched(room));
    }
}

PtpValue Integer(uint16_t type, int64_t v) {
    PtpValue value{};
    value.dataType = type;
    value.length = IntegerSize(type);
    std::memcpy(value.data, &v, 8);
    if (v < 0) std::memset(value.data + 8, 0xFF, 8);
    return value;
}
PtpValue Text(const char* s) {
    PtpValue value{};
    value.dataType = OSL_PTP_TYPE_STRING;
    value.length = static_cast<uint32_t>(std::strlen(s));
    std::memcpy(value.data, s, value.length + 1);
    return value;
}

TEST(PtpDecode, SetValuesAreCheckedAgainstTheDescription) {
    const Bytes range16 = Desc(OSL_PTP_TYPE_INT16, 1, U16s({0}), {1, 0x9C, 0xFF, 0x64, 0x00, 0x05, 0x00});  // -100..100/5
    const Bytes enum16 = Desc(OSL_PTP_TYPE_UINT16, 1, U16s({2}), Enum16({2, 4, 0x8004}));
    const Bytes readOnly = Desc(OSL_PTP_TYPE_UINT16, 0, U16s({2}), {0});
    const Bytes free16 = Desc(OSL_PTP_TYPE_UINT16, 1, U16s({2}), {0});
    Bytes strings;
    {
        Bytes form = {2, 2, 0};
        PutUnits(form, u"Day");
        PutUnits(form, u"Nacht\u00e9");
        Bytes value;
        PutUnits(value, u"Day");
        strings = Desc(OSL_PTP_TYPE_STRING, 1, value, form);
    }
    PtpValue badExtension = Integer(OSL_PTP_TYPE_UINT16, 4);
    badExtension.data[5] = 1;
    PtpValue badLength = Integer(OSL_PTP_TYPE_UINT16, 4);
    badLength.length = 4;
    PtpValue badUtf8 = Text("ab\xC3");
    struct Case {
        const char* name;
        const Bytes* desc;
        PtpValue value;
        OSL_RESULT expected;
    };
    const Case cases[] = {
        {"range: minimum", &range16, Integer(OSL_PTP_TYPE_INT16, -100), OSL_S_OK},
        {"range: on the step", &range16, Integer(OSL_PTP_TYPE_INT16, 35), OSL_S_OK},
        {"range: maximum", &range16, Integer(OSL_PTP_TYPE_INT16, 100), OSL_S_OK},
        {"range: off the step", &range16, Integer(OSL_PTP_TYPE_INT16, 33), OSL_E_PTP_VALUE_NOT_ALLOWED},
        {"range: below", &range16, Integer(OSL_PTP_TYPE_INT16, -105), OSL_E_PTP_VALUE_NOT_ALLOWED},
        {"range: above", &range16, Integer(OSL_PTP_TYPE_INT16, 105), OSL_E_PTP_VALUE_NOT_ALLOWED},
        {"enumeration: listed", &enum16, Integer(OSL_PTP_TYPE_UINT16, 0x8004), OSL_S_OK},
        {"enumeration: not listed", &enum16, Integer(OSL_PTP_TYPE_UINT16, 3), OSL_E_PTP_VALUE_NOT_ALLOWED},
        {"no form: any value", &free16, Integer(OSL_PTP_TYPE_UINT16, 0xFFFF), OSL_S_OK},
        {"read only", &readOnly, Integer(OSL_PTP_TYPE_UINT16, 2), OSL_E_PTP_READ_ONLY},
        {"another type", &enum16, Integer(OSL_PTP_TYPE_UINT32, 4), OSL_E_PTP_TYPE_MISMATCH},
        {"upper bytes not the extension", &enum16, badExtension, OSL_E_INVALIDARG},
        {"length not the type's size", &enum16, badLength, OSL_E_INVALIDARG},
        {"string enumeration: listed", &strings, Text("Nacht\xC3\xA9"), OSL_S_OK},
        {"string enumeration: not listed", &strings, Text("Night"), OSL_E_PTP_VALUE_NOT_ALLOWED},
        {"string: invalid UTF-8", &strings, badUtf8, OSL_E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t wire[64];
        uint32_t written = 0;
        EXPECT_EQ(CheckSetValue(c.desc->data(), static_cast<uint32_t>(c.desc->size()), c.value, wire, sizeof wire,
                                &written),
                  c.expected);
    }
}

TEST(PtpDecode, ValuesEncodeInTheirWireForm) {
    uint8_t wire[600];
    uint32_t n = 0;
    ASSERT_EQ(EncodeValue(Integer(OSL_PTP_TYPE_INT16, -2), wire, sizeof wire, &n), OSL_S_OK);
    EXPECT_EQ(Bytes(wire, wire + n), (Bytes{0xFE, 0xFF}));
    ASSERT_EQ(EncodeValue(Text("A\xC3\xA9"), wire, sizeof wire, &n), OSL_S_OK);
    EXPECT_EQ(Bytes(wire, wire + n), (Bytes{3, 'A', 0, 0xE9, 0, 0, 0}));
    ASSERT_EQ(EncodeValue(Text(""), wire, sizeof wire, &n), OSL_S_OK);
    EXPECT_EQ(Bytes(wire, wire + n), (Bytes{0}));
    // 254 characters and the terminator are the most a string holds.
    const std::string longest(254, 'x');
    ASSERT_EQ(EncodeValue(Text(longest.c_str()), wire, sizeof wire, &n), OSL_S_OK);
    EXPECT_EQ(+wire[0], 255);
    const std::string tooLong(255, 'x');
    EXPECT_EQ(EncodeValue(Text(tooLong.c_str()), wire, sizeof wire, &n), OSL_E_INVALIDARG);
    // A value decoded from the wire encodes back to the same bytes.
    const Bytes s = {4, 'D', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};  // "D" and U+1F600
    PtpValue decoded;
    ASSERT_EQ(DecodeValue(s.data(), static_cast<uint32_t>(s.size()), OSL_PTP_TYPE_STRING, &decoded), OSL_S_OK);
    ASSERT_EQ(EncodeValue(decoded, wire, sizeof wire, &n), OSL_S_OK);
    EXPECT_EQ(Bytes(wire, wire + n), s);
}

}  // namespace
