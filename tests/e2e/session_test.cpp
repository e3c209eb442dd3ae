// Every operation of the kit, loaded at run time, against the virtual
// camera: what the camera holds is what the caller gets.
#include "e2e.h"

#include <ostrel_protocol/bytes.h>
#include <ostrel_model/fields.h>
#include <ostrel_sim/virtual_camera.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace ostrel::test {
namespace {

using protocol::LoadU16;
using protocol::LoadU32;
using protocol::LoadU64;
using sim::Config;
using sim::VirtualCamera;

constexpr uint8_t kUntouched = 0xEE;  // what the caller put in its records
constexpr uint32_t kLargeRoom = OSL_LARGE_RESPONSE_SIZE - OSL_RESPONSE_HEADER_SIZE;  // 2097186

TEST(Discovery, TheKeyOpensItsCameraAndNoOther) {
    VirtualCamera camera(Camera());
    const LeakCheck leaks;
    std::string lower = camera.serial();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string key;
        int32_t result;
    };
    const Case cases[] = {
        {camera.serial(), OSL_S_OK},
        {lower, OSL_S_NO_CAMERA},                     // keys are not upper-cased
        {Serial('B'), OSL_S_NO_CAMERA},               // another camera's key
        {camera.serial().substr(1), OSL_S_OK},        // any part of the PnP id selects
        {camera.serial().substr(0, 15), OSL_E_INVALIDARG},  // 15 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        OpenHandle h(c.key);
        EXPECT_EQ(h.openResult(), c.result);
        EXPECT_EQ(h.get()->extras != nullptr, c.result == OSL_S_OK);
    }
    EXPECT_EQ(leaks.Leaks(), "");
}

TEST(Session, DataGroupsCarryTheCameraState) {
    Config config = Camera();
    config.shooting.sensitivity = 3200;
    config.shooting.shutter = 1000;
    config.optics.temperature = -5;
    VirtualCamera camera(config);
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);

    CamDataGrp5 g5;
    std::memset(&g5, kUntouched, sizeof g5);
    ASSERT_EQ(Kit().GetCamDataGrp5(h.get(), &g5), OSL_S_OK);
    const auto* r5 = reinterpret_cast<const uint8_t*>(&g5);
    constexpr unsigned kOffsets5[] = OSL_GRP5_FIELD_OFFSETS;
    EXPECT_EQ(g5.fieldMask, model::kGroup5Present);
    EXPECT_EQ(std::vector<uint8_t>(r5 + kOffsets5[model::kG5Clock], r5 + kOffsets5[model::kG5Clock] + 6),
              std::vector<uint8_t>(config.shooting.clock, config.shooting.clock + 6));
    EXPECT_EQ(LoadU16(r5 + kOffsets5[model::kG5Shutter]), 1000);
    EXPECT_EQ(LoadU16(r5 + kOffsets5[model::kG5Sensitivity]), 3200);
    EXPECT_EQ(LoadU32(r5 + kOffsets5[model::kG5ShotsLeft]), camera.freeBytes() / 6000000);
    // Fields the camera does not send keep the caller's bytes.
    EXPECT_EQ(r5[kOffsets5[model::kG5Drive]], kUntouched);
    EXPECT_EQ(r5[kOffsets5[model::kG5CardState]], kUntouched);

    CamDataGrp4 g4;
    std::memset(&g4, kUntouched, sizeof g4);
    ASSERT_EQ(Kit().GetCamDataGrp4(h.get(), &g4), OSL_S_OK);
    const auto* r4 = reinterpret_cast<const uint8_t*>(&g4);
    constexpr unsigned kOffsets4[] = OSL_GRP4_FIELD_OFFSETS;
    EXPECT_EQ(g4.fieldMask, model::kGroup4Present);
    EXPECT_EQ(std::vector<uint8_t>(r4 + kOffsets4[model::kG4BodyId], r4 + kOffsets4[model::kG4BodyId] + 6),
              std::vector<uint8_t>(config.optics.bodyId, config.optics.bodyId + 6));
    EXPECT_EQ(static_cast<int8_t>(r4[kOffsets4[model::kG4Temperature]]), -5);
    EXPECT_EQ(r4[kOffsets4[model::kG4Recording]], kUntouched);
}

TEST(Session, StatusPagesAreVerifiedBlocks) {
    VirtualCamera camera(Camera());
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);
    for (uint32_t page = 0; page < model::kStatusPageCount; ++page) {
        SCOPED_TRACE(page);
        uint8_t block[64];
        std::memset(block, kUntouched, sizeof block);
        uint32_t length = 0;
        ASSERT_EQ(Kit().GetCamStatus2(h.get(), page, 7, 9, block, sizeof block, &length), OSL_S_OK);
        const uint32_t n = model::kStatusPages[page].length;
        EXPECT_EQ(length, OSL_RESPONSE_HEADER_SIZE + n);
        EXPECT_EQ(LoadU32(block + model::kStatusLength), n);
        EXPECT_EQ(LoadU32(block + model::kStatusPage), page);
        EXPECT_EQ(LoadU32(block + model::kStatusParam1), 7u);
        EXPECT_EQ(LoadU32(block + model::kStatusParam2), 9u);
        EXPECT_EQ(LoadU32(block + model::kStatusSummed), n - 1);
        EXPECT_EQ(block[n], kUntouched);  // only the block is copied
    }
    uint8_t block[64];
    uint32_t length = 0;
    ASSERT_EQ(Kit().GetCamStatus2(h.get(), model::kPageStorage, 0, 0, block, sizeof block, &length), OSL_S_OK);
    EXPECT_EQ(LoadU64(block + 28), camera.freeBytes());
    EXPECT_EQ(LoadU32(block + 36), camera.files().size());
    EXPECT_EQ(LoadU32(block + 40), 2u);  // two of the files are movies

    EXPECT_EQ(Kit().GetCamStatus2(h.get(), model::kStatusPageCount, 0, 0, block, sizeof block, &length),
              static_cast<int32_t>(0xA000201Du));  // Invalid Parameter
    EXPECT_EQ(Kit().GetCamStatus2(h.get(), model::kPageCamera, 0, 0, block, model::kCameraPageLength - 1, &length),
              OSL_E_OUTOFMEMORY);
}

TEST(Session, SettingsListHoldsTheCamerasSettings) {
    VirtualCamera camera(Camera());
    const LeakCheck leaks;
    {
        OpenHandle h(camera.serial());
        ASSERT_EQ(h.openResult(), OSL_S_OK);
        CamCanSetInfo5 list{};
        ASSERT_EQ(Kit().GetCamCanSetInfo5(h.get(), &list), OSL_S_OK);
        const std::vector<sim::Setting>& expected = camera.config().settings;
        ASSERT_EQ(list.itemCount, expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const sim::Setting& e = expected[i];
            const CanSetItem& item = list.items[i];
            SCOPED_TRACE(e.code);
            if (e.count == 0) {  // a setting with no values comes as an all-zero item
                EXPECT_EQ(item.code, 0);
                EXPECT_EQ(item.values, nullptr);
                continue;
            }
            EXPECT_EQ(item.code, e.code);
            EXPECT_EQ(item.dataType, e.type);
            EXPECT_EQ(item.valueCount, e.count);
            const auto* v = static_cast<const uint8_t*>(item.values);
            EXPECT_EQ(std::vector<uint8_t>(v, v + e.values.size()), e.values);
        }
        EXPECT_EQ(Kit().FreeArrayMemory(&list), OSL_S_OK);
    }
    EXPECT_EQ(leaks.Leaks(), "");
}

TEST(Session, FileTableListsEveryFile) {
    VirtualCamera camera(Camera());
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);
    const std::vector<sim::File> files = camera.files();

    std::vector<PictFileInfo2> records(files.size() + 2);
    std::memset(records.data(), kUntouched, records.size() * sizeof(PictFileInfo2));
    int32_t count = -1;
    uint8_t* raw = nullptr;
    uint32_t rawLength = 0;
    ASSERT_EQ(Kit().GetPictFileInfo2(h.get(), records.data(), static_cast<int32_t>(records.size()), &count, &raw,
                                     &rawLength),
              OSL_S_OK);
    ASSERT_EQ(count, static_cast<int32_t>(files.size()));
    EXPECT_EQ(LoadU32(raw), model::kFileTableVersion);
    for (size_t i = 0; i < files.size(); ++i) {
        const sim::File& f = files[i];
        const PictFileInfo2& r = records[i];
        SCOPED_TRACE(f.name);
        EXPECT_EQ(uint32_t{r.valueB}, f.handle);
        EXPECT_EQ(uint32_t{r.valueA}, f.size);
        EXPECT_STREQ(r.fileType, f.type.c_str());
        EXPECT_STREQ(r.textA, f.name.c_str());
        EXPECT_EQ(uint16_t{r.numberA}, f.width);
        EXPECT_EQ(uint16_t{r.numberB}, f.height);
        EXPECT_EQ(uint16_t{r.objectFormat}, f.type == "JPG" ? OSL_OBJECT_FORMAT_EXIF_JPEG : 0xEEEEu);
        if (f.captured.empty())
            EXPECT_EQ(static_cast<uint8_t>(r.textB[0]), kUntouched);  // an absent text B is not written
        else
            EXPECT_STREQ(r.textB, f.captured.c_str());
    }
    EXPECT_EQ(static_cast<uint8_t>(records[files.size()].fileType[0]), kUntouched);

    // Fewer records than files: the count is still the camera's.
    ASSERT_EQ(Kit().GetPictFileInfo2(h.get(), records.data(), 2, &count, &raw, &rawLength), OSL_S_OK);
    EXPECT_EQ(count, static_cast<int32_t>(files.size()));
}

TEST(Session, ViewFramesAreJpegImagesOfTheCamerasSizeThatChange) {
    struct Case {
        uint16_t width, height;
    };
    for (const Case c : {Case{640, 480}, Case{320, 240}, Case{1280, 720}}) {
        SCOPED_TRACE(c.width);
        Config config = Camera();
        config.frameWidth = c.width;
        config.frameHeight = c.height;
        VirtualCamera camera(config);
        OpenHandle h(camera.serial());
        ASSERT_EQ(h.openResult(), OSL_S_OK);
        Image first, second;
        for (Image* image : {&first, &second}) {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(Kit().GetCamViewFrame(h.get(), &data, &length), OSL_S_OK);
            ASSERT_GT(length, OSL_RESPONSE_HEADER_SIZE);
            ASSERT_TRUE(DecodeJpeg(data, length - OSL_RESPONSE_HEADER_SIZE, image));
            EXPECT_EQ(image->width, c.width);
            EXPECT_EQ(image->height, c.height);
            EXPECT_EQ(image->components, 3u);
        }
        EXPECT_NE(first.pixels, second.pixels);  // the counter and the bar move
        EXPECT_EQ(camera.framesServed(), 2u);
    }
}

TEST(Session, MovieReassembledFromSlicesIsTheCamerasFile) {
    VirtualCamera camera(Camera());
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);
    const sim::File movie = *camera.file(3);
    const std::vector<uint8_t> expected = camera.MovieFile(movie.handle);
    ASSERT_EQ(expected.size(), movie.size);
    ASSERT_GT(movie.size, kLargeRoom);  // several slices, whatever their size

    // Slices up to the whole room of the large pair; asking for more than the
    // room gives the room.
    for (uint64_t slice : {uint64_t{1} << 20, uint64_t{777777}, uint64_t{kLargeRoom}, uint64_t{1} << 40}) {
        SCOPED_TRACE(slice);
        std::vector<uint32_t> lengths;
        int32_t result = 0;
        const std::vector<uint8_t> got = DownloadMovie(h.get(), movie.handle, movie.size, slice, &lengths, &result);
        ASSERT_EQ(result, OSL_S_OK);
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(lengths.front(), std::min<uint64_t>(slice, kLargeRoom));
    }
    // The same movie in another camera is the same bytes.
    Config second;
    second.serial = Serial('B');
    VirtualCamera other(second);
    EXPECT_TRUE(other.MovieFile(movie.handle) == expected);
}

TEST(Session, MovieRequestsOutsideAMovieAreRefused) {
    VirtualCamera camera(Camera());
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);
    const uint32_t size = camera.file(5)->size;
    struct Case {
        const char* name;
        uint32_t handle;
        uint64_t offset;
        int32_t result;
        uint32_t length;
    };
    const Case cases[] = {
        {"no such file", 99, 0, static_cast<int32_t>(0xA0002009u), 0},        // Invalid ObjectHandle
        {"a picture, not a movie", 1, 0, static_cast<int32_t>(0xA000200Bu), 0},  // Invalid ObjectFormatCode
        {"past the end", 5, uint64_t{size} + 1, static_cast<int32_t>(0xA000201Du), 0},
        {"beyond 4 GiB", 5, uint64_t{1} << 32, static_cast<int32_t>(0xA000201Du), 0},
        {"at the end", 5, size, OSL_S_OK, 0},
        {"the last byte", 5, uint64_t{size} - 1, OSL_S_OK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* data = nullptr;
        uint32_t length = 0xFFFFFFFFu;
        EXPECT_EQ(Kit().GetPartialMovieFile(h.get(), c.handle, c.offset, 4096, &data, &length), c.result);
        if (c.result == OSL_S_OK) {
            EXPECT_EQ(length, c.length);
        }
    }
}

TEST(Session, ClearRemovesTheFile) {
    VirtualCamera camera(Camera());
    OpenHandle h(camera.serial());
    ASSERT_EQ(h.openResult(), OSL_S_OK);
    const uint64_t freeBefore = camera.freeBytes();
    const uint32_t size = camera.file(3)->size;

    ASSERT_EQ(Kit().ClearImageDBSignle(h.get(), 3), OSL_S_OK);
    EXPECT_FALSE(camera.file(3).has_value());
    EXPECT_EQ(camera.freeBytes(), freeBefore + size);

    std::vector<PictFileInfo2> records(8);
    int32_t count = 0;
    uint8_t* raw = nullptr;
    uint32_t rawLength = 0;
    ASSERT_EQ(Kit().GetPictFileInfo2(h.get(), records.data(), 8, &count, &raw, &rawLength), OSL_S_OK);
    ASSERT_EQ(count, 5);
    for (int32_t i = 0; i < count; ++i) EXPECT_NE(uint32_t{records[static_cast<size_t>(i)].valueB}, 3u);

    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(Kit().GetPartialMovieFile(h.get(), 3, 0, 1024, &data, &length), static_cast<int32_t>(0xA0002009u));
    EXPECT_EQ(Kit().ClearImageDBSignle(h.get(), 3), static_cast<int32_t>(0xA0002009u));
    EXPECT_EQ(Kit().ClearImageDBSignle(h.get(), 0), static_cast<int32_t>(0xA0002009u));
}

TEST(Session, TwoCamerasWithTwoKeysKeepApart) {
    Config a = Camera('A');
    a.shooting.sensitivity = 100;
    Config b = Camera('B');
    b.shooting.sensitivity = 6400;
    b.files = {{7, "JPG", "OST_0007.JPG", "2026-12-02 08:00:00", 4000000, 6000, 4000},
               {8, "MOV", "OST_0008.MOV", "2026-12-02 08:05:00", 2500000, 1920, 1080}};
    VirtualCamera camA(a), camB(b);
    const LeakCheck leaks;
    {
        OpenHandle ha(camA.serial()), hb(camB.serial());
        ASSERT_EQ(ha.openResult(), OSL_S_OK);
        ASSERT_EQ(hb.openResult(), OSL_S_OK);
        constexpr unsigned kOffsets5[] = OSL_GRP5_FIELD_OFFSETS;
        const unsigned iso = kOffsets5[model::kG5Sensitivity];
        CamDataGrp5 ga{}, gb{};
        ASSERT_EQ(Kit().GetCamDataGrp5(ha.get(), &ga), OSL_S_OK);
        ASSERT_EQ(Kit().GetCamDataGrp5(hb.get(), &gb), OSL_S_OK);
        const auto* ra = reinterpret_cast<const uint8_t*>(&ga);
        const auto* rb = reinterpret_cast<const uint8_t*>(&gb);
        EXPECT_EQ(LoadU16(ra + iso), 100);
        EXPECT_EQ(LoadU16(rb + iso), 6400);

        // Clearing on one camera leaves the other's table alone.
        ASSERT_EQ(Kit().ClearImageDBSignle(hb.get(), 7), OSL_S_OK);
        EXPECT_EQ(Kit().ClearImageDBSignle(ha.get(), 7), static_cast<int32_t>(0xA0002009u));
        EXPECT_EQ(camA.files().size(), 6u);
        EXPECT_EQ(camB.files().size(), 1u);

        std::vector<PictFileInfo2> records(8);
        int32_t count = 0;
        uint8_t* raw = nullptr;
        uint32_t rawLength = 0;
        ASSERT_EQ(Kit().GetPictFileInfo2(hb.get(), records.data(), 8, &count, &raw, &rawLength), OSL_S_OK);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(uint32_t{records[0].valueB}, 8u);

        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(Kit().GetCamViewFrame(ha.get(), &data, &length), OSL_S_OK);
        EXPECT_EQ(camA.framesServed(), 1u);
        EXPECT_EQ(camB.framesServed(), 0u);

        // The last command of each handle is its own.
        uint8_t request[64], response[4096];
        uint32_t requestLength = sizeof request, responseLength = sizeof response;
        ASSERT_EQ(Kit().GetLastCommandData(hb.get(), request, &requestLength, response, &responseLength), OSL_S_OK);
        EXPECT_EQ(LoadU16(request), 0x902D);
    }
    EXPECT_EQ(leaks.Leaks(), "");
}

}  // namespace
}  // namespace ostrel::test
