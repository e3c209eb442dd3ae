// The standard operations of the virtual camera, request bytes in and
// dataset bytes out, against the state the camera reports through its
// vendor operations.
#include "sim_test.h"

#include "e2e.h"

#include <ostrel_model/fields.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

namespace ostrel::test {
namespace {

using protocol::kPhaseNoData;
using protocol::kPhaseReadData;
using protocol::kPhaseWriteData;
using sim::Config;
using sim::File;
using sim::VirtualCamera;

Config Unlisted(char tag = 'A') {
    Config c = Camera(tag);
    c.listed = false;
    return c;
}

TEST(StandardOperations, DeviceInfoListsExactlyWhatTheCameraAnswers) {
    VirtualCamera camera(Unlisted());
    const Reply r = Send(camera, ptp::kGetDeviceInfo);
    ASSERT_EQ(r.code, 0x2001);
    Reader d(r.data);
    EXPECT_EQ(d.U16(), 100);
    d.U32();
    d.U16();
    EXPECT_FALSE(d.String().empty());
    EXPECT_EQ(d.U16(), 0);
    const std::vector<uint16_t> ops = d.Array16();
    const std::vector<uint16_t> events = d.Array16();
    const std::vector<uint16_t> properties = d.Array16();
    EXPECT_EQ(d.Array16(), std::vector<uint16_t>{ptp::kFormatJpeg});
    d.Array16();
    EXPECT_EQ(d.String(), "Ostrel");
    EXPECT_EQ(d.String(), camera.config().name);
    EXPECT_EQ(d.String(), "1.4.2");
    EXPECT_EQ(d.String(), camera.serial());
    EXPECT_TRUE(d.AtEnd());

    // Every listed operation is answered, the eight vendor ones among them;
    // an unlisted one is not.
    EXPECT_EQ(ops.size(), 20u);
    for (protocol::Op v : protocol::kAllOps)
        EXPECT_NE(std::find(ops.begin(), ops.end(), protocol::Code(v)), ops.end()) << std::hex << protocol::Code(v);
    struct Request {
        uint16_t op;
        std::initializer_list<uint32_t> params;
        uint32_t phase;
        std::vector<uint8_t> write;
    };
    const Request requests[] = {
        {ptp::kGetDeviceInfo, {}, kPhaseReadData, {}},
        {ptp::kGetStorageIds, {}, kPhaseReadData, {}},
        {ptp::kGetStorageInfo, {ptp::kStorageId}, kPhaseReadData, {}},
        {ptp::kGetObjectHandles, {0xFFFFFFFF, 0, 0}, kPhaseReadData, {}},
        {ptp::kGetObjectInfo, {1}, kPhaseReadData, {}},
        {ptp::kGetObject, {6}, kPhaseReadData, {}},
        {ptp::kGetThumb, {1}, kPhaseReadData, {}},
        {ptp::kInitiateCapture, {0, 0}, kPhaseNoData, {}},
        {ptp::kGetDevicePropDesc, {model::kSetSensitivity}, kPhaseReadData, {}},
        {ptp::kGetDevicePropValue, {model::kSetSensitivity}, kPhaseReadData, {}},
        {ptp::kSetDevicePropValue, {model::kSetSensitivity}, kPhaseWriteData, Le(800, 4)},
        {ptp::kGetPartialObject, {2, 0, 100}, kPhaseReadData, {}},
        {protocol::Code(protocol::Op::Clear), {5}, kPhaseWriteData, std::vector<uint8_t>(8)},
        {protocol::Code(protocol::Op::DataGroup4), {}, kPhaseReadData, {}},
        {protocol::Code(protocol::Op::DataGroup5), {}, kPhaseReadData, {}},
        {protocol::Code(protocol::Op::ViewFrame), {}, kPhaseReadData, {}},
        {protocol::Code(protocol::Op::Status), {0, 0, 0}, kPhaseReadData, {}},
        {protocol::Code(protocol::Op::FileInfo), {}, kPhaseReadData, {}},
        {protocol::Code(protocol::Op::Settings), {}, kPhaseReadData, {}},
        {protocol::Code(protocol::Op::Movie), {3, 0, 0, 100, 0}, kPhaseReadData, {}},
    };
    std::set<uint16_t> answered;
    for (const Request& r : requests) {
        EXPECT_EQ(Send(camera, r.op, r.params, r.phase, r.write).code, 0x2001) << std::hex << r.op;
        answered.insert(r.op);
    }
    EXPECT_EQ(answered, std::set<uint16_t>(ops.begin(), ops.end()));
    EXPECT_EQ(Send(camera, 0x1002, {1}).code, 0x2005);
    // The events it raises, and no others.
    EXPECT_EQ(std::set<uint16_t>(events.begin(), events.end()),
              (std::set<uint16_t>{ptp::kObjectAdded, ptp::kObjectRemoved, ptp::kDevicePropChanged, ptp::kStoreFull,
                                  ptp::kCaptureComplete}));
    // The properties are the settable-values list's codes and the battery level.
    std::set<uint16_t> expected = {ptp::kBatteryLevel};
    for (const sim::Setting& s : camera.config().settings) expected.insert(s.code);
    EXPECT_EQ(std::set<uint16_t>(properties.begin(), properties.end()), expected);
}

TEST(StandardOperations, StorageAndObjectHandlesAgreeWithTheVendorFileTable) {
    Config config = Unlisted();
    config.files.pop_back();  // no sound memo
    VirtualCamera camera(config);
    Reply r = Send(camera, ptp::kGetStorageIds);
    ASSERT_EQ(r.code, 0x2001);
    EXPECT_EQ(Reader(r.data).Array32(), std::vector<uint32_t>{ptp::kStorageId});

    r = Send(camera, ptp::kGetStorageInfo, {ptp::kStorageId});
    ASSERT_EQ(r.code, 0x2001);
    Reader s(r.data);
    EXPECT_EQ(s.U16(), 4);
    s.U16();
    EXPECT_EQ(s.U16(), 0);
    EXPECT_EQ(s.U64(), config.cardCapacity);
    EXPECT_EQ(s.U64(), camera.freeBytes());
    EXPECT_EQ(s.U32(), camera.freeBytes() / 6000000);
    s.String();
    s.String();
    EXPECT_TRUE(s.AtEnd());

    std::vector<uint32_t> table;
    for (const File& f : camera.files()) table.push_back(f.handle);
    struct Case {
        std::initializer_list<uint32_t> params;
        uint16_t code;
        std::vector<uint32_t> handles;
    };
    const Case cases[] = {
        {{0xFFFFFFFF, 0, 0}, 0x2001, table},
        {{ptp::kStorageId}, 0x2001, table},
        {{ptp::kStorageId, ptp::kFormatJpeg, 0xFFFFFFFF}, 0x2001, {1, 4}},
        {{0xFFFFFFFF, ptp::kFormatMovie, 0}, 0x2001, {3, 5}},
        {{0xFFFFFFFF, ptp::kFormatWav, 0}, 0x2001, {}},
        {{0x00020001, 0, 0}, ptp::kInvalidStorageId, {}},
        {{0xFFFFFFFF, 0, 1}, ptp::kInvalidParentObject, {}},  // a file is no folder
        {{0xFFFFFFFF, 0, 99}, 0x2009, {}},
    };
    for (const Case& c : cases) {
        r = Send(camera, ptp::kGetObjectHandles, c.params);
        EXPECT_EQ(r.code, c.code);
        if (c.code == 0x2001) {
            EXPECT_EQ(Reader(r.data).Array32(), c.handles);
        }
    }
    EXPECT_EQ(Send(camera, ptp::kGetStorageInfo, {7}).code, ptp::kInvalidStorageId);
}

TEST(StandardOperations, ObjectInfoDescribesEachFileOfTheTable) {
    VirtualCamera camera(Unlisted());
    struct Case {
        uint32_t handle;
        uint16_t format;
        bool thumbnail;
        const char* date;
    };
    const Case cases[] = {
        {1, ptp::kFormatJpeg, true, "20261201T091231"},  {2, ptp::kFormatRaw, false, "20261201T091231"},
        {3, ptp::kFormatMovie, false, "20261201T092005"}, {4, ptp::kFormatJpeg, true, "20261201T094158"},
        {6, ptp::kFormatWav, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        const File f = *camera.file(c.handle);
        const Reply r = Send(camera, ptp::kGetObjectInfo, {c.handle});
        ASSERT_EQ(r.code, 0x2001);
        const ObjectInfo o = ReadObjectInfo(r.data);
        EXPECT_EQ(o.storage, ptp::kStorageId);
        EXPECT_EQ(o.format, c.format);
        EXPECT_EQ(o.size, f.size);
        EXPECT_EQ(o.width, f.width);
        EXPECT_EQ(o.height, f.height);
        EXPECT_EQ(o.parent, 0u);
        EXPECT_EQ(o.name, f.name);
        EXPECT_EQ(o.captured, c.date);
        EXPECT_EQ(o.thumbFormat, c.thumbnail ? ptp::kFormatJfif : 0);
        const Reply thumb = Send(camera, ptp::kGetThumb, {c.handle});
        if (!c.thumbnail) {
            EXPECT_EQ(thumb.code, ptp::kNoThumbnailPresent);
            continue;
        }
        // The thumbnail is a JPEG of the stated size and pixels, the one
        // the file itself carries in its Exif segment.
        ASSERT_EQ(thumb.code, 0x2001);
        EXPECT_EQ(thumb.data.size(), o.thumbSize);
        Image image;
        ASSERT_TRUE(DecodeJpeg(thumb.data.data(), thumb.data.size(), &image));
        EXPECT_EQ(image.width, o.thumbWidth);
        EXPECT_EQ(image.height, o.thumbHeight);
        EXPECT_EQ(std::max(image.width, image.height), 160u);
        EXPECT_EQ(image.width > image.height, f.width > f.height);
        const std::vector<uint8_t> file = camera.FileBytes(c.handle);
        EXPECT_NE(std::search(file.begin(), file.begin() + 100000, thumb.data.begin(), thumb.data.end()),
                  file.begin() + 100000);
    }
    for (uint16_t op : {ptp::kGetObjectInfo, ptp::kGetThumb, ptp::kGetObject})
        EXPECT_EQ(Send(camera, op, {99}).code, 0x2009);
    EXPECT_EQ(Send(camera, ptp::kGetPartialObject, {99, 0, 10}).code, 0x2009);
}

TEST(FileContents, PicturesDecodeAtTheTableSizeAndEveryFileHasItsStatedBytes) {
    Config config = Unlisted();
    config.files.push_back({7, "JPG", "OST_0007.JPG", "2026-12-02 08:00:00", 300000, 1000, 667});
    config.files.push_back({8, "JPG", "OST_0008.JPG", "2026-12-02 08:00:00", 1000, 6000, 4000});  // too small
    VirtualCamera camera(config);
    for (const File& f : camera.files()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> bytes = camera.FileBytes(f.handle);
        ASSERT_EQ(bytes.size(), f.IsMovie() ? f.MovieLength() : f.size);
        EXPECT_EQ(bytes, camera.FileBytes(f.handle)) << "the same every time";
        if (f.IsMovie()) {
            EXPECT_EQ(bytes, camera.MovieFile(f.handle));
        }
        if (f.type == "WAV") {
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
        }
        if (f.type != "JPG") continue;
        Image image;
        const bool decodes = DecodeJpeg(bytes.data(), bytes.size(), &image);
        EXPECT_EQ(decodes, f.handle != 8);
        if (!decodes) continue;
        EXPECT_EQ(image.width, f.width);
        EXPECT_EQ(image.height, f.height);
        EXPECT_EQ(image.components, 3u);
    }
    // Another camera has the same files.
    VirtualCamera other(Unlisted('B'));
    EXPECT_EQ(other.FileBytes(2), camera.FileBytes(2));
}

TEST(FileContents, PartialObjectServesAnySliceOfTheFile) {
    VirtualCamera camera(Unlisted());
    const std::vector<uint8_t> raw = camera.FileBytes(2);
    const std::vector<uint8_t> jpeg = camera.FileBytes(1);
    struct Case {
        uint32_t handle, offset, wanted;
        uint32_t room;
        uint16_t code;
        uint32_t sent;
    };
    const uint32_t rawSize = static_cast<uint32_t>(raw.size()), jpegSize = static_cast<uint32_t>(jpeg.size());
    const Case cases[] = {
        {2, 0, 1 << 20, protocol::kLargeAnswerRoom, 0x2001, 1 << 20},
        {2, rawSize - 100, 1 << 20, protocol::kLargeAnswerRoom, 0x2001, 100},  // the file's end
        {2, rawSize, 10, protocol::kLargeAnswerRoom, 0x2001, 0},               // at the end: nothing
        {2, rawSize + 1, 10, protocol::kLargeAnswerRoom, 0x201D, 0},
        {2, 12345, 0xFFFFFFFF, 4096, 0x2001, 4096},                             // as much as the room holds
        {1, 0, 65536 * 3 + 7, protocol::kLargeAnswerRoom, 0x2001, 65536 * 3 + 7},  // across comment segments
        {1, jpegSize - 300000, 300000, protocol::kLargeAnswerRoom, 0x2001, 300000},  // the picture itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.handle << " at " << c.offset);
        const Reply r = Send(camera, ptp::kGetPartialObject, {c.handle, c.offset, c.wanted}, kPhaseReadData, {},
                             c.room);
        ASSERT_EQ(r.code, c.code);
        if (c.code != 0x2001) continue;
        EXPECT_EQ(r.param1, c.sent);
        ASSERT_EQ(r.data.size(), c.sent);
        const std::vector<uint8_t>& file = c.handle == 2 ? raw : jpeg;
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), file.begin() + c.offset));
    }
    // The whole picture in slices is the file.
    std::vector<uint8_t> fetched;
    while (fetched.size() < jpeg.size()) {
        const Reply r = Send(camera, ptp::kGetPartialObject, {1, static_cast<uint32_t>(fetched.size()), 1000003});
        ASSERT_EQ(r.code, 0x2001);
        ASSERT_FALSE(r.data.empty());
        fetched.insert(fetched.end(), r.data.begin(), r.data.end());
    }
    EXPECT_EQ(fetched, jpeg);
    // GetObject where the file fits the room; the buffer error where not.
    const Reply wav = Send(camera, ptp::kGetObject, {6});
    ASSERT_EQ(wav.code, 0x2001);
    EXPECT_EQ(wav.data, camera.FileBytes(6));
    EXPECT_EQ(Send(camera, ptp::kGetObject, {2}).hr, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Properties, DescsGiveTypeValuesAndTheSettableValuesAsTheirForm) {
    VirtualCamera camera(Unlisted());
    struct Case {
        uint16_t code;
        uint16_t type;
        uint64_t current;
        uint8_t form;
        size_t count;  // enumeration entries
    };
    const Case cases[] = {
        {model::kSetExposureTime, 0x0006, 1u | (250u << 16), 2, 18},
        {model::kSetAperture, 0x0004, 560, 2, 17},
        {model::kSetSensitivity, 0x0006, 400, 2, 9},
        {model::kSetWhiteBalance, 0x0002, 0, 2, 4},
        {model::kSetImageSize, 0x0008, 6000u | (4000ull << 32), 2, 3},
        {model::kSetQuality, 0x0002, 3, 1, 0},          // 1, 2, 3: a range
        {model::kSetCompensation, 0x0003, 0xFFF9, 2, 19},  // -0.7 EV
        {model::kSetSharpness, 0x0001, 0, 1, 0},        // -3 .. 3
        {model::kSetInterval, 0x0008, 2000000, 2, 1},
        {model::kSetBracketing, 0x0002, 0, 0, 0},       // nothing to choose: no form, read only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        const Reply r = Send(camera, ptp::kGetDevicePropDesc, {c.code});
        ASSERT_EQ(r.code, 0x2001);
        const PropDesc d = ReadPropDesc(r.data);
        const size_t size = TypeSize(c.type);
        EXPECT_EQ(d.code, c.code);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.current, Le(c.current, size));
        EXPECT_EQ(d.factory, d.current);
        EXPECT_EQ(d.form, c.form);
        EXPECT_EQ(d.getSet, c.form == 0 ? 0 : 1);
        if (c.form == 2) {
            EXPECT_EQ(d.values.size(), c.count);
        }
        const Reply value = Send(camera, ptp::kGetDevicePropValue, {c.code});
        ASSERT_EQ(value.code, 0x2001);
        EXPECT_EQ(value.data, d.current);
    }
    // The enumeration is the list's values, the range its ends and step.
    PropDesc iso = ReadPropDesc(Send(camera, ptp::kGetDevicePropDesc, {model::kSetSensitivity}).data);
    EXPECT_EQ(iso.values.front(), Le(100, 4));
    EXPECT_EQ(iso.values.back(), Le(25600, 4));
    PropDesc sharpness = ReadPropDesc(Send(camera, ptp::kGetDevicePropDesc, {model::kSetSharpness}).data);
    EXPECT_EQ(sharpness.values, (std::vector<std::vector<uint8_t>>{{0xFD}, {3}, {1}}));

    const PropDesc battery = ReadPropDesc(Send(camera, ptp::kGetDevicePropDesc, {ptp::kBatteryLevel}).data);
    EXPECT_EQ(battery.getSet, 0);
    EXPECT_EQ(battery.current, std::vector<uint8_t>{87});
    for (uint32_t unknown : {0x5002u, 0xD1FFu, 0x15003u}) {
        EXPECT_EQ(Send(camera, ptp::kGetDevicePropDesc, {unknown}).code, ptp::kDevicePropNotSupported);
        EXPECT_EQ(Send(camera, ptp::kGetDevicePropValue, {unknown}).code, ptp::kDevicePropNotSupported);
    }
}

TEST(Properties, SetValueChecksItAgainstTheListAndRaisesDevicePropChanged) {
    VirtualCamera camera(Unlisted());
    struct Case {
        uint16_t code;
        std::vector<uint8_t> value;
        uint32_t phase;
        uint16_t response;
    };
    const Case cases[] = {
        {model::kSetSensitivity, Le(1600, 4), kPhaseWriteData, 0x2001},
        {model::kSetSensitivity, Le(500, 4), kPhaseWriteData, ptp::kInvalidDevicePropValue},
        {model::kSetSensitivity, Le(1600, 2), kPhaseWriteData, 0x201D},  // the wrong size for its type
        {model::kSetSensitivity, {}, kPhaseWriteData, 0x2007},          // no data phase
        {model::kSetSensitivity, Le(1600, 4), kPhaseReadData, 0x2002},
        {model::kSetBracketing, {0}, kPhaseWriteData, ptp::kInvalidDevicePropValue},  // nothing allowed now
        {ptp::kBatteryLevel, {50}, kPhaseWriteData, ptp::kAccessDenied},
        {0x5002, {1}, kPhaseWriteData, ptp::kDevicePropNotSupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " response " << c.response);
        const std::vector<uint8_t> before = camera.PropertyValue(c.code);
        EXPECT_EQ(Send(camera, ptp::kSetDevicePropValue, {c.code}, c.phase, c.value).code, c.response);
        const std::vector<sim::VirtualCamera::Event> events = Drain(camera);
        if (c.response == 0x2001) {
            EXPECT_EQ(camera.PropertyValue(c.code), c.value);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].code(), ptp::kDevicePropChanged);
            EXPECT_EQ(events[0].param(0), c.code);
            EXPECT_EQ(events[0].length, 16u);
        } else {
            EXPECT_EQ(camera.PropertyValue(c.code), before);
            EXPECT_TRUE(events.empty());
        }
    }
    // The same value again changes nothing and says nothing.
    EXPECT_EQ(Send(camera, ptp::kSetDevicePropValue, {model::kSetSensitivity}, kPhaseWriteData, Le(1600, 4)).code,
              0x2001);
    EXPECT_TRUE(Drain(camera).empty());
}

// Offsets of fields in the data groups' answers (after L and the bitmap).
size_t GroupOffset(const int8_t* sizes, uint16_t present, unsigned field) {
    size_t at = 3;
    for (unsigned i = 0; i < field; ++i)
        if (present & (1u << i)) at += static_cast<size_t>(sizes[i]);
    return at;
}

TEST(Properties, ANewValueShowsInTheDataGroupsStatusAndSettableValues) {
    VirtualCamera camera(Unlisted());
    const auto set = [&](uint16_t code, const std::vector<uint8_t>& v) {
        return Send(camera, ptp::kSetDevicePropValue, {code}, kPhaseWriteData, v).code;
    };
    ASSERT_EQ(set(model::kSetSensitivity, Le(3200, 4)), 0x2001);
    ASSERT_EQ(set(model::kSetExposureTime, Le(1u | (1000u << 16), 4)), 0x2001);
    ASSERT_EQ(set(model::kSetAperture, Le(800, 2)), 0x2001);
    ASSERT_EQ(set(model::kSetWhiteBalance, {2}), 0x2001);
    ASSERT_EQ(set(model::kSetQuality, {1}), 0x2001);
    ASSERT_EQ(set(model::kSetCompensation, Le(10, 2)), 0x2001);
    ASSERT_EQ(set(model::kSetImageSize, Le(2992u | (2000ull << 32), 8)), 0x2001);

    const std::vector<uint8_t> g5 = camera.AnswerData(protocol::Op::DataGroup5);
    const auto at5 = [&](unsigned f) { return GroupOffset(protocol::kGroup5FieldSizes.data(), model::kGroup5Present, f); };
    EXPECT_EQ(protocol::LoadU16(&g5[at5(model::kG5Sensitivity)]), 3200);
    EXPECT_EQ(protocol::LoadU16(&g5[at5(model::kG5Shutter)]), 1000);
    EXPECT_EQ(protocol::LoadU16(&g5[at5(model::kG5Aperture)]), 80);
    EXPECT_EQ(g5[at5(model::kG5WhiteBalance)], 2);
    EXPECT_EQ(g5[at5(model::kG5Quality)], 1);
    EXPECT_EQ(protocol::LoadU16(&g5[at5(model::kG5Compensation)]), 10);
    const std::vector<uint8_t> g4 = camera.AnswerData(protocol::Op::DataGroup4);
    const auto at4 = [&](unsigned f) { return GroupOffset(protocol::kGroup4FieldSizes.data(), model::kGroup4Present, f); };
    EXPECT_EQ(g4[at4(model::kG4ImageSize)], 2);  // small
    EXPECT_EQ(g4[at4(model::kG4JpegQuality)], 60);
    const std::vector<uint8_t> page = camera.AnswerData(protocol::Op::Status, {0, 0, 0}, OSL_LARGE_RESPONSE_SIZE);
    EXPECT_EQ(protocol::LoadU16(&page[30]), 3200);

    // Manual exposure: compensation has no values, bracketing has some; the
    // settable-values list says so next, and events name both.
    Drain(camera);
    ASSERT_EQ(set(model::kSetExposureMode, {3}), 0x2001);
    std::vector<uint16_t> changed;
    for (const auto& e : Drain(camera)) changed.push_back(static_cast<uint16_t>(e.param(0)));
    EXPECT_EQ(changed, (std::vector<uint16_t>{model::kSetExposureMode, model::kSetCompensation, model::kSetBracketing}));
    const std::vector<uint8_t> list = camera.AnswerData(protocol::Op::Settings, {}, OSL_LARGE_RESPONSE_SIZE);
    const uint32_t n = protocol::LoadU32(&list[4]);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = &list[8 + 12 * i];
        const uint16_t code = protocol::LoadU16(e);
        if (code == model::kSetCompensation) {
            EXPECT_EQ(protocol::LoadU32(e + 4), 0u);
        }
        if (code == model::kSetBracketing) {
            EXPECT_EQ(protocol::LoadU32(e + 4), 3u);
        }
    }
    EXPECT_EQ(set(model::kSetCompensation, Le(0, 2)), ptp::kInvalidDevicePropValue);
    EXPECT_EQ(set(model::kSetBracketing, {3}), 0x2001);
}

TEST(Capture, ANewPictureFromTheViewFrameAtTheCurrentSizeWithItsEvents) {
    VirtualCamera camera(Unlisted());
    const uint64_t freeBefore = camera.freeBytes();
    camera.AnswerData(protocol::Op::ViewFrame, {}, OSL_LARGE_RESPONSE_SIZE);  // live view runs
    ASSERT_EQ(Send(camera, ptp::kSetDevicePropValue, {model::kSetImageSize}, kPhaseWriteData,
                   Le(2992u | (2000ull << 32), 8)).code, 0x2001);
    ASSERT_EQ(Send(camera, ptp::kSetDevicePropValue, {model::kSetQuality}, kPhaseWriteData, {2}).code, 0x2001);
    Drain(camera);

    const Reply r = Send(camera, ptp::kInitiateCapture, {0, 0}, kPhaseNoData);
    ASSERT_EQ(r.code, 0x2001);
    const std::vector<File> files = camera.files();
    ASSERT_EQ(files.size(), 7u);
    const File f = files.back();
    EXPECT_EQ(f.handle, 7u);
    EXPECT_EQ(f.name, "OST_0007.JPG");
    EXPECT_EQ(f.type, "JPG");
    EXPECT_EQ(f.width, 2992);
    EXPECT_EQ(f.height, 2000);
    EXPECT_EQ(f.jpegQuality, 80);
    EXPECT_EQ(f.captured.size(), 19u);
    EXPECT_EQ(camera.freeBytes(), freeBefore - f.size);

    const auto events = Drain(camera);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code(), ptp::kObjectAdded);
    EXPECT_EQ(events[0].param(0), 7u);
    EXPECT_EQ(events[1].code(), ptp::kCaptureComplete);
    EXPECT_EQ(events[1].param(0), r.transaction);
    EXPECT_EQ(protocol::LoadU32(events[1].bytes + 8), r.transaction);

    // The standard handles, the vendor table and the picture agree.
    EXPECT_EQ(Reader(Send(camera, ptp::kGetObjectHandles, {0xFFFFFFFF}).data).Array32().back(), 7u);
    const std::vector<uint8_t> table = camera.AnswerData(protocol::Op::FileInfo);
    EXPECT_EQ(protocol::LoadU32(&table[4]), 7u);
    const ObjectInfo info = ReadObjectInfo(Send(camera, ptp::kGetObjectInfo, {7}).data);
    EXPECT_EQ(info.size, f.size);
    const std::vector<uint8_t> bytes = camera.FileBytes(7);
    ASSERT_EQ(bytes.size(), f.size);
    Image image;
    ASSERT_TRUE(DecodeJpeg(bytes.data(), bytes.size(), &image));
    EXPECT_EQ(image.width, 2992u);
    EXPECT_EQ(image.height, 2000u);

    // A second picture gets the next handle; bad parameters take none.
    EXPECT_EQ(Send(camera, ptp::kInitiateCapture, {0x00020001, 0}, kPhaseNoData).code, ptp::kInvalidStorageId);
    EXPECT_EQ(Send(camera, ptp::kInitiateCapture, {0, ptp::kFormatRaw}, kPhaseNoData).code, ptp::kFormatUnsupported);
    EXPECT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
    EXPECT_EQ(camera.files().back().handle, 8u);
}

TEST(Capture, AFullCardRefusesThePicture) {
    Config config = Unlisted();
    uint64_t used = 0;
    for (const File& f : config.files) used += f.size;
    config.cardCapacity = used + 1000;
    VirtualCamera camera(config);
    EXPECT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, ptp::kStoreFullResponse);
    EXPECT_EQ(camera.files().size(), config.files.size());
    const auto events = Drain(camera);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code(), ptp::kStoreFull);
    EXPECT_EQ(events[0].param(0), ptp::kStorageId);
}

TEST(Capture, ACardWhoseFileTableWouldNotFitTheAnswerIsFull) {
    Config config = Unlisted();
    // Files until the next picture's entry would take the table past the
    // small pair's answer room.
    for (uint32_t h = 7;; ++h) {
        config.files.push_back({h, "JPG", "OST_" + std::to_string(h) + ".JPG", "2026-12-01 10:00:00", 1000, 10, 10});
        VirtualCamera probe(config);
        if (probe.AnswerData(protocol::Op::FileInfo).size() + 70 > protocol::kSmallAnswerRoom) break;
    }
    VirtualCamera camera(config);
    uint16_t code = 0x2001;
    int taken = 0;
    while ((code = Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code) == 0x2001) ++taken;
    EXPECT_EQ(code, ptp::kStoreFullResponse);
    EXPECT_LE(taken, 1);
    EXPECT_GT(camera.files().size(), 500u);
    // The table still comes whole.
    const std::vector<uint8_t> table = camera.AnswerData(protocol::Op::FileInfo);
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(protocol::LoadU32(&table[4]), camera.files().size());
}

TEST(Events, TheQueueIsBoundedAndClearRaisesObjectRemoved) {
    Config config = Unlisted();
    config.eventCapacity = 3;
    VirtualCamera camera(config);
    for (uint32_t handle : {1u, 2u, 3u, 4u, 5u}) {
        std::vector<uint8_t> eight(8, 0);
        ASSERT_EQ(Send(camera, protocol::Code(protocol::Op::Clear), {handle}, kPhaseWriteData, eight).code, 0x2001);
    }
    EXPECT_EQ(camera.eventsHeld(), 3u);
    EXPECT_EQ(camera.eventsDropped(), 2u);
    const auto events = Drain(camera);
    ASSERT_EQ(events.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].code(), ptp::kObjectRemoved);
        EXPECT_EQ(events[i].param(0), i + 1);  // the oldest kept, the newest dropped
        EXPECT_EQ(protocol::LoadU16(events[i].bytes + 4), 4);
    }
    EXPECT_FALSE(camera.WaitEvent(20).has_value());
}

TEST(Events, AWaiterOnAnotherThreadWakesForTheEventACommandRaises) {
    VirtualCamera camera(Unlisted());
    std::optional<VirtualCamera::Event> got;
    std::thread waiter([&] { got = camera.WaitEvent(10000); });
    ASSERT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
    waiter.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code(), ptp::kObjectAdded);
    EXPECT_EQ(got->param(0), 7u);
    const auto rest = Drain(camera);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].code(), ptp::kCaptureComplete);
}

TEST(Misbehaviour, StandardOperationsMisbehaveOnDemand) {
    using Kind = sim::Misbehaviour::Kind;
    struct Case {
        const char* fault;
        uint16_t op;
        std::initializer_list<uint32_t> params;
    };
    const Case cases[] = {
        {"response=2019", ptp::kGetDeviceInfo, {}},  {"short", ptp::kGetObjectInfo, {1}},
        {"extra", ptp::kGetDevicePropDesc, {model::kSetSensitivity}},
        {"hang", ptp::kInitiateCapture, {}},        {"flood", ptp::kGetStorageIds, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Config config = Unlisted();
        config.eventCapacity = 8;
        VirtualCamera camera(config);
        const Reply good = Send(camera, c.op, c.params, c.op == ptp::kInitiateCapture ? kPhaseNoData : kPhaseReadData);
        Drain(camera);
        const size_t filesBefore = camera.files().size();
        const auto m = sim::ParseMisbehaviour(c.fault);
        ASSERT_TRUE(m.has_value());
        camera.MisbehaveOnce(*sim::ParseOp(sim::OpName(static_cast<sim::Op>(c.op))), *m);
        const Reply bad = Send(camera, c.op, c.params, c.op == ptp::kInitiateCapture ? kPhaseNoData : kPhaseReadData);
        switch (m->kind) {
            case Kind::ResponseCode:
                EXPECT_EQ(bad.code, 0x2019);
                EXPECT_TRUE(bad.data.empty());
                break;
            case Kind::ShortCount:
                EXPECT_EQ(bad.data.size(), (good.data.size() + 1) / 2);
                break;
            case Kind::ExtraBytes:
                ASSERT_EQ(bad.data.size(), good.data.size() + 16);
                EXPECT_TRUE(std::equal(good.data.begin(), good.data.end(), bad.data.begin()));
                EXPECT_EQ(bad.data.back(), 0xEE);
                break;
            case Kind::NoCompletion:
                EXPECT_EQ(bad.code, 0x2001);
                EXPECT_EQ(camera.files().size(), filesBefore);
                EXPECT_FALSE(camera.WaitEvent(50).has_value());
                break;
            case Kind::Flood:
                EXPECT_EQ(bad.code, 0x2001);
                EXPECT_EQ(camera.eventsHeld(), 8u);
                break;
            default:
                FAIL();
        }
    }
}

}  // namespace
}  // namespace ostrel::test
