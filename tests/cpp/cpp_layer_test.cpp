// The C++ layer over the kit: a whole session against the virtual camera
// through both ways of reaching the libraries, errors as exceptions and as
// error codes, the list released once, the views' lifetime, moves, the
// loader's messages, and the debug check of the opening thread.
#include <ostrel/ostrel.hpp>

#include <ostrel_test/kit.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_test/leak_check.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const ostrel::Api& Kit() { return ostrel::test::LoadedKit(ostrel::ProgramDirectory()); }

TEST(CppErrors, CodesCarryTheirNameAndMeaningInTheOstrelCategory) {
    struct Row {
        OSL_RESULT result;
        const char* name;
        const char* inMessage;
    };
    const Row rows[] = {
        {OSL_E_INVALIDARG, "E_INVALIDARG", "E_INVALIDARG (0x80070057)"},
        {OSL_S_NO_CAMERA, "S_NO_CAMERA", "no camera"},
        {OSL_E_CHECKSUM, "E_CHECKSUM", "checksum"},
        {OSL_E_CAMERA(0x2019), "CAMERA", "CAMERA 0x2019 (Device Busy) (0xA0002019)"},
        {OSL_E_CAMERA(0x2FFF), "CAMERA", "response code 0x2FFF"},
        {static_cast<OSL_RESULT>(0x80001234u), "PLATFORM_ERROR", "0x80001234"},
        {5, "S_POSITIVE", "positive"},
    };
    for (const Row& row : rows) {
        const std::error_code ec = ostrel::MakeErrorCode(row.result);
        EXPECT_STREQ(ec.category().name(), "ostrel");
        EXPECT_EQ(ec.value(), row.result);
        EXPECT_NE(ec.message().find(row.inMessage), std::string::npos) << ec.message();
        const ostrel::Error error(row.result, "osl_Call");
        EXPECT_STREQ(error.name(), row.name);
        EXPECT_EQ(error.result(), row.result);
        EXPECT_NE(std::string(error.what()).find("osl_Call"), std::string::npos);
    }
}

TEST(CppLoader, NamesTheMissingLibraryOrExportAndKeepsNothing) {
    const fs::path dir =
        fs::temp_directory_path() / ("ostrel-cpp-loader-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    fs::remove_all(dir);
    fs::create_directories(dir);

    std::string error;
    {
        const ostrel::Library empty(dir.string(), &error);
        EXPECT_FALSE(empty.loaded());
        EXPECT_EQ(empty.api().CamOpen, nullptr);
    }
    EXPECT_NE(error.find("cannot load library " + ostrel::LibraryFileName("OSTREL_cmd")), std::string::npos) << error;
    EXPECT_THROW(ostrel::Library{dir.string()}, std::runtime_error);

    // Every library present, but the view-frame one is another library.
    const fs::path kit = ostrel::ProgramDirectory();
    for (const char* name : {"OSTREL_cmd", "OSTREL_GetCamDataGrp5", "OSTREL_GetCamDataGrp4", "OSTREL_GetCamStatus2",
                             "OSTREL_GetCamCanSetInfo5", "OSTREL_GetPictFileInfo2", "OSTREL_GetPartialMovieFile",
                             "OSTREL_ClearImageDBSingle"})
        fs::copy_file(kit / ostrel::LibraryFileName(name), dir / ostrel::LibraryFileName(name));
    fs::copy_file(kit / ostrel::LibraryFileName("OSTREL_GetCamStatus2"),
                  dir / ostrel::LibraryFileName("OSTREL_GetCamViewFrame"));
    {
        const ostrel::Library wrong(dir.string(), &error);
        EXPECT_FALSE(wrong.loaded());
    }
    EXPECT_NE(error.find("library " + ostrel::LibraryFileName("OSTREL_GetCamViewFrame") +
                         " has no export osl_GetCamViewFrame"),
              std::string::npos)
        << error;
    fs::remove_all(dir);
}

TEST(CppCamera, AShortKeyIsRefusedBeforeAnyCameraIsSought) {
    std::error_code ec;
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), "SHORT", ec);
    EXPECT_EQ(ec, ostrel::MakeErrorCode(OSL_E_INVALIDARG));
    EXPECT_FALSE(camera.is_open());
    try {
        ostrel::Camera::Open(Kit(), "SHORT");
        FAIL() << "no exception";
    } catch (const ostrel::Error& e) {
        EXPECT_EQ(e.result(), OSL_E_INVALIDARG);
        EXPECT_STREQ(e.name(), "E_INVALIDARG");
    }
    // A key with a NUL inside is refused: the kit would read only its start
    // and open whatever camera that start selects.
    const std::string withNul = std::string("OSTRELSIM0000001") + '\0' + "X";
    ostrel::Camera::Open(Kit(), withNul, ec);
    EXPECT_EQ(ec.value(), OSL_E_INVALIDARG);
    // Calls on a camera that did not open report the closed handle.
    camera.GetDataGroup5(ec);
    EXPECT_EQ(ec.value(), OSL_E_NOINTERFACE);
}

#if defined(_WIN32)

// Wine's image acquisition service lists no devices (its enumerator is not
// implemented): open fails with the platform's code, as an exception.
TEST(CppCamera, OpenAgainstTheSystemServiceReportsItsFailure) {
    std::error_code ec;
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), "OSTRELCPPLAYERWINE01", ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(camera.is_open());
    EXPECT_STREQ(ec.category().name(), "ostrel");
}

#else

std::string Serial(char tag) { return ostrel::test::ProcessKey("CPP", static_cast<unsigned char>(tag)); }

ostrel::sim::Config CameraConfig(char tag) {
    ostrel::sim::Config config;
    config.serial = Serial(tag);
    return config;
}

// The same session through the loaded libraries and through the linked ones.
class CppSession : public ::testing::TestWithParam<bool> {
protected:
    const ostrel::Api& api() const { return GetParam() ? ostrel::LinkedApi() : Kit(); }
};

TEST_P(CppSession, EveryOperationAgreesWithTheCamera) {
    const ostrel::test::LeakCheck leaks;
    {
        ostrel::sim::VirtualCamera sim(CameraConfig('A'));
        ostrel::Camera camera = ostrel::Camera::Open(api(), sim.serial());
        ASSERT_TRUE(camera.is_open());

        const ostrel::DataGroup5 g5 = camera.GetDataGroup5();
        EXPECT_TRUE(g5.has(0));
        const ostrel::ByteView clock = g5.field(0);
        ASSERT_EQ(clock.size, 6u);
        EXPECT_EQ(std::vector<uint8_t>(clock.begin(), clock.end()),
                  std::vector<uint8_t>(std::begin(sim.config().shooting.clock), std::end(sim.config().shooting.clock)));
        EXPECT_EQ(g5.value(1), sim.config().shooting.shutter);
        const ostrel::DataGroup4 g4 = camera.GetDataGroup4();
        EXPECT_EQ(g4.value(1), sim.config().optics.zoom);

        const ostrel::StatusBlock status = camera.GetStatus(0, 0, 0);
        ASSERT_GE(status.bytes.size(), 20u);
        EXPECT_EQ(status.u32(0), status.bytes.size());
        EXPECT_EQ(status.reportedCount, camera.handle().lastResponseLength);

        {
            const ostrel::Settings settings = camera.GetSettings();
            const auto expected = ostrel::sim::DefaultSettings();
            ASSERT_EQ(settings.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const ostrel::Setting s = settings[i];
                // The kit leaves the item of a setting without values all zero.
                EXPECT_EQ(s.code(), expected[i].count == 0 ? 0 : expected[i].code);
                EXPECT_EQ(s.count(), expected[i].count);
                const ostrel::ByteView bytes = s.bytes();
                EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected[i].values) << "setting " << i;
                if (s.count() > 0 && s.element_size() > 0) {
                    uint64_t first = 0;
                    for (unsigned b = s.element_size(); b > 0; --b) first = (first << 8) | expected[i].values[b - 1];
                    EXPECT_EQ(s.value(0), first);
                }
            }
            EXPECT_THROW(settings.at_code(0x0001), std::out_of_range);
        }

        const ostrel::FileTable table = camera.GetFiles();
        const auto files = sim.files();
        ASSERT_EQ(table.files.size(), files.size());
        EXPECT_EQ(table.reportedCount, static_cast<int32_t>(files.size()));
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(table.files[i].name, files[i].name);
            EXPECT_EQ(table.files[i].size, files[i].size);
            EXPECT_EQ(table.files[i].handle, files[i].handle);
            EXPECT_EQ(table.files[i].captured, files[i].captured);
            EXPECT_EQ(table.files[i].jpeg, files[i].type == "JPG");
        }

        const ostrel::ByteView frame = camera.GetViewFrame();
        ASSERT_GE(frame.size, 4u);
        EXPECT_EQ(frame.data[0], 0xFF);
        EXPECT_EQ(frame.data[1], 0xD8);
        EXPECT_EQ(frame.size + 30, camera.handle().lastResponseLength);

        const ostrel::sim::File* movie = nullptr;
        for (const auto& f : files)
            if (f.IsMovie()) movie = &f;
        ASSERT_NE(movie, nullptr);
        const std::vector<uint8_t> whole = sim.MovieFile(movie->handle);
        const ostrel::ByteView slice = camera.GetMovieSlice(movie->handle, 1000, 4096);
        ASSERT_EQ(slice.size, 4096u);
        EXPECT_TRUE(std::equal(slice.begin(), slice.end(), whole.begin() + 1000));

        const ostrel::LastCommand last = camera.GetLastCommand();
        EXPECT_TRUE(last.large);
        EXPECT_EQ(last.request.size(), 38u);
        EXPECT_EQ(last.response.size(), 4096u + 30u);

        camera.Clear(movie->handle);
        EXPECT_FALSE(sim.file(movie->handle).has_value());
        EXPECT_EQ(camera.GetFiles().files.size(), files.size() - 1);
    }
    EXPECT_EQ(leaks.Leaks(), "") << "the session left platform objects behind";
}

INSTANTIATE_TEST_SUITE_P(LoadedAndLinked, CppSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Linked" : "Loaded"; });

TEST(CppCamera, FailuresComeAsTheKitsCodes) {
    ostrel::sim::VirtualCamera sim(CameraConfig('B'));
    // No camera for a key that occurs in no identifier.
    try {
        ostrel::Camera::Open(Kit(), Serial('Z'));
        FAIL() << "no exception";
    } catch (const ostrel::Error& e) {
        EXPECT_EQ(e.result(), OSL_S_NO_CAMERA);
    }

    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    // The key is held while the camera is open.
    std::error_code ec;
    ostrel::Camera::Open(Kit(), sim.serial(), ec);
    EXPECT_EQ(ec.value(), OSL_E_INVALIDARG);

    sim.MisbehaveOnce(ostrel::sim::Op::ViewFrame, ostrel::sim::Misbehaviour::Response(0x2019));
    try {
        camera.GetViewFrame();
        FAIL() << "no exception";
    } catch (const ostrel::Error& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.result()), 0xA0002019u);
        EXPECT_NE(e.code().message().find("Device Busy"), std::string::npos);
    }
    sim.MisbehaveOnce(ostrel::sim::Op::Settings, ostrel::sim::Misbehaviour::Of(ostrel::sim::Misbehaviour::Kind::BadCheckByte));
    const ostrel::Settings none = camera.GetSettings(ec);
    EXPECT_EQ(ec.value(), OSL_E_CHECKSUM);
    EXPECT_TRUE(none.empty());
    // A status block larger than the room asked for.
    camera.GetStatus(0, 0, 0, 8, ec);
    EXPECT_EQ(ec.value(), OSL_E_OUTOFMEMORY);
    // The camera works on after each of them.
    EXPECT_FALSE(camera.GetViewFrame().empty());
}

TEST(CppCamera, MovesHandOverTheHandleAndTheListIsReleasedOnce) {
    const ostrel::test::LeakCheck leaks;
    {
        ostrel::sim::VirtualCamera sim(CameraConfig('C'));
        ostrel::Camera first = ostrel::Camera::Open(Kit(), sim.serial());
        ostrel::Camera second = std::move(first);
        EXPECT_FALSE(first.is_open());
        EXPECT_TRUE(second.is_open());
        std::error_code ec;
        first.Close(ec);
        EXPECT_EQ(ec.value(), OSL_E_NOINTERFACE);

        ostrel::Settings a = second.GetSettings();
        const std::size_t n = a.size();
        ostrel::Settings b = std::move(a);
        EXPECT_EQ(a.size(), 0u);
        EXPECT_EQ(b.size(), n);
        b = second.GetSettings();  // the first list goes back now
        EXPECT_EQ(b.size(), n);
        second.Close();
        EXPECT_FALSE(second.is_open());
        // The list outlives the camera.
        EXPECT_EQ(b[0].code(), ostrel::sim::DefaultSettings()[0].code);
    }
    EXPECT_EQ(leaks.Leaks(), "") << "a list or handle was not released exactly once";
}

TEST(CppCamera, AViewEndsWithTheNextCommandOnItsPair) {
    ostrel::sim::VirtualCamera sim(CameraConfig('D'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    const ostrel::ByteView frame = camera.GetViewFrame();
    const std::vector<uint8_t> kept = frame.copy();
    camera.GetDataGroup5();  // small pair: the frame stays
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), frame.begin()));
    camera.GetStatus(0, 0, 0);  // large pair: cleared and reused
    EXPECT_FALSE(std::equal(kept.begin(), kept.end(), frame.begin()));
}

#ifndef NDEBUG
TEST(CppCameraDeathTest, UseFromAnotherThreadAbortsInDebugBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ostrel::sim::VirtualCamera sim(CameraConfig('E'));
    EXPECT_DEATH(
        {
            ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
            std::thread([&camera] { camera.GetDataGroup5(); }).join();
        },
        "another thread");
}

// Only an open camera is bound to its thread: a closed one may be closed
// again or assigned to elsewhere.
TEST(CppCamera, AClosedCameraIsBoundToNoThread) {
    ostrel::sim::VirtualCamera sim(CameraConfig('F'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    camera.Close();
    std::error_code ec;
    std::thread([&camera, &ec] {
        camera.Close(ec);
        camera = ostrel::Camera::Open(Kit(), "SHORT", ec);
    }).join();
    EXPECT_EQ(ec.value(), OSL_E_INVALIDARG);
    EXPECT_FALSE(camera.is_open());
}
#endif

#endif

}  // namespace
