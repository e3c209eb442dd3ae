// What the standard operations change, as the kit's vendor libraries report
// it: settings in the data groups and the settable-values list, pictures in
// the file table, also in a camera of the next process.
#include "sim_test.h"

#include "e2e.h"

#include <ostrel_model/fields.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace ostrel::test {
namespace {

using protocol::kPhaseNoData;
using protocol::kPhaseWriteData;
using sim::Config;
using sim::VirtualCamera;

constexpr unsigned kOffsets5[] = OSL_GRP5_FIELD_OFFSETS;
constexpr unsigned kOffsets4[] = OSL_GRP4_FIELD_OFFSETS;

struct Seen {
    uint16_t sensitivity = 0;
    uint8_t quality = 0, imageSize = 0, jpegQuality = 0;
    uint32_t exposureTimeValues = 0;
    std::vector<uint32_t> handles;
    std::vector<std::string> names;
};

// What the kit reads from the camera of `serial`.
Seen ThroughTheKit(const std::string& serial) {
    Seen seen;
    OpenHandle h(serial);
    EXPECT_EQ(h.openResult(), OSL_S_OK);
    if (h.openResult() != OSL_S_OK) return seen;
    CamDataGrp5 g5{};
    EXPECT_EQ(Kit().GetCamDataGrp5(h.get(), &g5), OSL_S_OK);
    const auto* r5 = reinterpret_cast<const uint8_t*>(&g5);
    seen.sensitivity = protocol::LoadU16(r5 + kOffsets5[model::kG5Sensitivity]);
    seen.quality = r5[kOffsets5[model::kG5Quality]];
    CamDataGrp4 g4{};
    EXPECT_EQ(Kit().GetCamDataGrp4(h.get(), &g4), OSL_S_OK);
    const auto* r4 = reinterpret_cast<const uint8_t*>(&g4);
    seen.imageSize = r4[kOffsets4[model::kG4ImageSize]];
    seen.jpegQuality = r4[kOffsets4[model::kG4JpegQuality]];
    CamCanSetInfo5 list{};
    EXPECT_EQ(Kit().GetCamCanSetInfo5(h.get(), &list), OSL_S_OK);
    for (uint32_t i = 0; i < list.itemCount; ++i)
        if (list.items[i].code == model::kSetExposureTime) seen.exposureTimeValues = list.items[i].valueCount;
    EXPECT_EQ(Kit().FreeArrayMemory(&list), OSL_S_OK);
    std::vector<PictFileInfo2> records(16);
    int32_t count = 0;
    uint8_t* raw = nullptr;
    uint32_t rawLength = 0;
    EXPECT_EQ(Kit().GetPictFileInfo2(h.get(), records.data(), 16, &count, &raw, &rawLength), OSL_S_OK);
    for (int32_t i = 0; i < count && i < 16; ++i) {
        seen.handles.push_back(uint32_t{records[i].valueB});
        seen.names.push_back(records[i].textA);
    }
    return seen;
}

TEST(KitSeesTheState, SettingsAndPicturesShowInTheVendorOperations) {
    char pattern[] = "/tmp/ostrel-sim-kit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    Config config = Camera();
    config.stateFolder = root + "/state";
    {
        VirtualCamera camera(config);
        const Seen before = ThroughTheKit(camera.serial());
        EXPECT_EQ(before.sensitivity, 400);
        EXPECT_EQ(before.exposureTimeValues, 18u);
        EXPECT_EQ(before.handles, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));

        const auto set = [&](uint16_t code, const std::vector<uint8_t>& v) {
            return Send(camera, ptp::kSetDevicePropValue, {code}, kPhaseWriteData, v).code;
        };
        ASSERT_EQ(set(model::kSetSensitivity, Le(6400, 4)), 0x2001);
        ASSERT_EQ(set(model::kSetQuality, {2}), 0x2001);
        ASSERT_EQ(set(model::kSetImageSize, Le(4496u | (3000ull << 32), 8)), 0x2001);
        ASSERT_EQ(set(model::kSetExposureMode, {0}), 0x2001);  // program: the camera picks the exposure time
        ASSERT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
        {
            OpenHandle h(camera.serial());
            ASSERT_EQ(Kit().ClearImageDBSignle(h.get(), 1), OSL_S_OK);
        }
        const Seen after = ThroughTheKit(camera.serial());
        EXPECT_EQ(after.sensitivity, 6400);
        EXPECT_EQ(after.quality, 2);
        EXPECT_EQ(after.imageSize, 1);
        EXPECT_EQ(after.jpegQuality, 80);
        EXPECT_EQ(after.exposureTimeValues, 0u);
        EXPECT_EQ(after.handles, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(after.names.back(), "OST_0007.JPG");
    }
    // The camera of the next process has the same state.
    VirtualCamera next(config);
    const Seen kept = ThroughTheKit(next.serial());
    EXPECT_EQ(kept.sensitivity, 6400);
    EXPECT_EQ(kept.imageSize, 1);
    EXPECT_EQ(kept.exposureTimeValues, 0u);
    EXPECT_EQ(kept.handles, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7}));
    std::filesystem::remove_all(root);
}

// The cameras of OSTREL_VIRTUAL_CAMERAS, as a program gets them: their state
// in OSTREL_VIRTUAL_CAMERA_STATE's folder, their shutter from
// OSTREL_VIRTUAL_CAMERA_SHUTTER.
class ProgramCameras : public testing::Test {
protected:
    void TearDown() override {
        ::setenv("OSTREL_VIRTUAL_CAMERAS", "", 1);
        OpenHandle none(Serial('Z'));  // a new device manager: the cameras go
        ::unsetenv("OSTREL_VIRTUAL_CAMERAS");
        ::unsetenv("OSTREL_VIRTUAL_CAMERA_SHUTTER");
        ::setenv("OSTREL_VIRTUAL_CAMERA_STATE", "off", 1);
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    std::string Folder() {
        char pattern[] = "/tmp/ostrel-sim-program-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return "";
        root_ = pattern;
        return root_ + "/state";
    }
    // Registers the cameras of `serials` anew (a different value first, so
    // that they are created again).
    static void Cameras(const std::string& serials) {
        ::setenv("OSTREL_VIRTUAL_CAMERAS", "", 1);
        { OpenHandle none(Serial('Z')); }
        ::setenv("OSTREL_VIRTUAL_CAMERAS", serials.c_str(), 1);
    }
    std::string root_;
};

TEST_F(ProgramCameras, KeepTheirStateInTheFolderTheEnvironmentNames) {
    const std::string folder = Folder();
    ::setenv("OSTREL_VIRTUAL_CAMERA_STATE", folder.c_str(), 1);
    const std::string serial = Serial('P');
    Cameras(serial);
    {
        OpenHandle h(serial);
        ASSERT_EQ(h.openResult(), OSL_S_OK);
        ASSERT_EQ(Kit().ClearImageDBSignle(h.get(), 2), OSL_S_OK);
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + serial + ".state"));
    Cameras(serial);  // the program's next run
    EXPECT_EQ(ThroughTheKit(serial).handles, (std::vector<uint32_t>{1, 3, 4, 5, 6}));
    // Without a state folder each camera starts afresh.
    ::setenv("OSTREL_VIRTUAL_CAMERA_STATE", "off", 1);
    Cameras(serial);
    EXPECT_EQ(ThroughTheKit(serial).handles, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(ProgramCameras, AMalformedShutterPeriodRegistersNoCamera) {
    const std::string serial = Serial('Q');
    for (const char* bad : {"fast", "5", "0", "99999999999", ":100", "A:B:100"}) {
        SCOPED_TRACE(bad);
        ::setenv("OSTREL_VIRTUAL_CAMERA_SHUTTER", bad, 1);
        Cameras(serial);
        OpenHandle h(serial);
        EXPECT_EQ(h.openResult(), OSL_S_NO_CAMERA);
    }
    // Another camera's period leaves this one alone.
    ::setenv("OSTREL_VIRTUAL_CAMERA_SHUTTER", (Serial('R') + ":100").c_str(), 1);
    Cameras(serial);
    OpenHandle h(serial);
    EXPECT_EQ(h.openResult(), OSL_S_OK);
}

}  // namespace
}  // namespace ostrel::test
