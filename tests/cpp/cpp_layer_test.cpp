// The C++ layer over the kit: a whole session against the virtual camera
// through both ways of reaching the libraries, errors as exceptions and as
// error codes, an Api that cannot call, the list released once, the views'
// lifetime, moves, the loader's messages, the whole file table, movie
// downloads (the table shared with the Python package's tests), and the
// debug check of the opening thread.
#include <ostrel/loader.hpp>

#include <ostrel_test/kit.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <ostrel_sim/virtual_camera.h>
#include <ostrel_test/leak_check.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const ostrel::Api& Kit() { return ostrel::test::LoadedKit(ostrel::ProgramDirectory()); }

TEST(CppErrors, CodesCarryTheirNameAndMeaningInTheOstrelCategory) {
    // Codes are named with the result table of the first kit loaded.
    ASSERT_NE(Kit().CamOpen, nullptr);
    ASSERT_NE(ostrel::CurrentResultTable(), nullptr);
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
        // E_FAIL comes from failing platform calls (the escape call) as well
        // as from a handle without buffers: its meaning names both.
        {OSL_E_FAIL, "E_FAIL", "a platform call"},
        {ostrel::result::Of(ostrel::Errc::held), "E_HELD", "the camera with this key is open in another program"},
        {ostrel::result::Of(ostrel::Errc::not_loaded), "E_NOT_LOADED", "not loaded"},
        {ostrel::result::Of(ostrel::Errc::movie_cut_short), "E_MOVIE_CUT_SHORT", "incomplete"},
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
    const std::error_code held = ostrel::Errc::held;
    EXPECT_EQ(held, ostrel::Errc::held);
    EXPECT_NE(held, ostrel::MakeErrorCode(OSL_E_INVALIDARG));
    EXPECT_EQ(held.category(), ostrel::Category());
}

const char* const kKitLibraries[] = {"OSTREL_cmd",           "OSTREL_GetCamDataGrp5",    "OSTREL_GetCamDataGrp4",
                                     "OSTREL_GetCamStatus2", "OSTREL_GetCamCanSetInfo5", "OSTREL_GetPictFileInfo2",
                                     "OSTREL_GetCamViewFrame", "OSTREL_GetPartialMovieFile",
                                     "OSTREL_ClearImageDBSingle", "ostrel_results"};

// A folder of this test's own, emptied. The first result table loaded stays
// loaded for the process's life: the build's kit is loaded first, so that
// no copy in a test folder is the one kept (Windows cannot remove a loaded
// DLL).
fs::path TestFolder(const std::string& name) {
    (void)Kit();
    const fs::path dir = fs::temp_directory_path() /
                         ("ostrel-cpp-" + name + "-" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Copies of the kit's libraries in `dir`; `swap` names one to be a copy of
// the status library instead, `skip` one to leave out.
void CopyKit(const fs::path& dir, const std::string& swap = "", const std::string& skip = "") {
    const fs::path kit = ostrel::ProgramDirectory();
    for (const char* name : kKitLibraries) {
        if (name == skip) continue;
        const std::string from = name == swap ? "OSTREL_GetCamStatus2" : name;
        fs::copy_file(kit / ostrel::LibraryFileName(from), dir / ostrel::LibraryFileName(name));
    }
}

TEST(CppLoader, NamesTheMissingLibraryOrExportAndTheFolderAndKeepsNothing) {
    const fs::path empty = TestFolder("loader-empty");
    const fs::path kit = TestFolder("loader-kit");
    struct Row {
        const char* what;
        std::vector<std::string> folders;
        std::string swap, skip;
        std::string message;
    };
    const Row rows[] = {
        {"no kit in the folder", {empty.string()}, "", "",
         "cannot load library " + ostrel::LibraryFileName("OSTREL_cmd") + " from " + empty.string() + ": "},
        {"no kit in either folder", {empty.string(), empty.string() + "2"}, "", "",
         "cannot load library " + ostrel::LibraryFileName("OSTREL_cmd") + " from " + empty.string() + " or " +
             empty.string() + "2: "},
        // An installed program looks beside itself, then in the library
        // folder: what is missing there is named, with that folder.
        {"an operation library missing", {empty.string(), kit.string()}, "", "OSTREL_GetCamStatus2",
         "cannot load library " + ostrel::LibraryFileName("OSTREL_GetCamStatus2") + " from " + kit.string() + ": "},
        {"a library without its export", {kit.string()}, "OSTREL_GetCamViewFrame", "",
         "library " + ostrel::LibraryFileName("OSTREL_GetCamViewFrame") + " has no export osl_GetCamViewFrame (in " +
             kit.string() + ")"},
        // The result table is part of the kit.
        {"the result table missing", {kit.string()}, "", "ostrel_results",
         "cannot load library " + ostrel::LibraryFileName("ostrel_results") + " from " + kit.string() + ": "},
        {"a result table without its exports", {kit.string()}, "ostrel_results", "",
         "library " + ostrel::LibraryFileName("ostrel_results") + " has no export ostrel_result_name (in " +
             kit.string() + ")"},
    };
    for (const Row& row : rows) {
        fs::remove_all(kit);
        fs::create_directories(kit);
        CopyKit(kit, row.swap, row.skip);
        std::string error;
        {
            const ostrel::Library library(row.folders, &error);
            EXPECT_FALSE(library.loaded()) << row.what;
            EXPECT_TRUE(library.directory().empty()) << row.what;
        }
        EXPECT_NE(error.find(row.message), std::string::npos) << row.what << ": " << error;
        EXPECT_THROW(ostrel::Library{row.folders}, std::runtime_error) << row.what;
    }
    // The first folder that holds the command library is the kit's.
    fs::remove_all(kit);
    fs::create_directories(kit);
    CopyKit(kit);
    {
        const ostrel::Library found({empty.string(), kit.string()});
        EXPECT_TRUE(found.loaded());
        EXPECT_EQ(found.directory(), kit.string());
    }  // unloaded: a loaded DLL cannot be removed
    fs::remove_all(empty);
    fs::remove_all(kit);
}

// A kit folder without a usable camera listing loads; the Library says why
// the listing is missing (its Api's listing answers Errc::not_loaded, whose
// meaning points to the loader's message).
// The standard operations are a library of their own too: a kit folder
// without it (or with one that lacks an export) loads, says why, and its
// standard calls answer Errc::not_loaded instead of reaching a null pointer.
TEST(CppLoader, SaysWhyAKitFolderGaveNoStandardOperations) {
    const fs::path kit = TestFolder("loader-ptp");
    const std::string ptp = ostrel::LibraryFileName("ostrel_ptp");
    struct Row {
        const char* what;
        const char* library;  // copied in as ostrel_ptp; none when null
        std::string message;  // empty: the library is there
    };
    const Row rows[] = {
        {"no standard library", nullptr, "cannot load library " + ptp + " from " + kit.string() + ": "},
        {"one without its exports", "OSTREL_GetCamStatus2",
         "library " + ptp + " has no export osl_PtpOpen (in " + kit.string() + ")"},
        {"the standard library", "ostrel_ptp", ""},
    };
    for (const Row& row : rows) {
        fs::remove_all(kit);
        fs::create_directories(kit);
        CopyKit(kit);
        if (row.library != nullptr)
            fs::copy_file(fs::path(ostrel::ProgramDirectory()) / ostrel::LibraryFileName(row.library), kit / ptp);
        const ostrel::Library library(kit.string());
        EXPECT_TRUE(library.loaded()) << row.what;
        EXPECT_EQ(library.has_ptp(), row.message.empty()) << row.what;
        EXPECT_EQ(library.ptp_error().rfind(row.message, 0), 0u) << row.what << ": " << library.ptp_error();
        if (row.message.empty()) {
            EXPECT_TRUE(library.ptp_error().empty()) << library.ptp_error();
        }
        const OSL_RESULT r = library.api().PtpOpen(nullptr, nullptr, nullptr);
        EXPECT_EQ(r == ostrel::result::Of(ostrel::Errc::not_loaded), !row.message.empty()) << row.what;
    }
    fs::remove_all(kit);
}

TEST(CppLoader, SaysWhyAKitFolderGaveNoListing) {
    const fs::path kit = TestFolder("loader-listing");
    const std::string devices = ostrel::LibraryFileName("ostrel_devices");
    struct Row {
        const char* what;
        const char* listing;  // the library copied in as ostrel_devices; none when null
        std::string message;  // empty: the listing is there
    };
    const Row rows[] = {
        {"no listing library", nullptr, "cannot load library " + devices + " from " + kit.string() + ": "},
        {"a listing library without its exports", "OSTREL_GetCamStatus2",
         "library " + devices + " has no export ostrel_list_cameras (in " + kit.string() + ")"},
        {"the listing library", "ostrel_devices", ""},
    };
    for (const Row& row : rows) {
        fs::remove_all(kit);
        fs::create_directories(kit);
        CopyKit(kit);
        if (row.listing != nullptr)
            fs::copy_file(fs::path(ostrel::ProgramDirectory()) / ostrel::LibraryFileName(row.listing), kit / devices);
        {
            const ostrel::Library library(kit.string());
            EXPECT_TRUE(library.loaded()) << row.what;
            EXPECT_EQ(library.has_listing(), row.message.empty()) << row.what;
            if (row.message.empty()) {
                EXPECT_TRUE(library.listing_error().empty()) << library.listing_error();
            } else {
                EXPECT_EQ(library.listing_error().rfind(row.message, 0), 0u) << row.what << ": " << library.listing_error();
            }
            std::error_code ec;
            ostrel::ListCameras(library.api(), ec);
            EXPECT_EQ(ec == ostrel::Errc::not_loaded, !row.message.empty()) << row.what << ": " << ec.message();
        }
    }
    // A Library that did not load has the loader's error, and no listing error of its own.
    const fs::path none = TestFolder("loader-listing-none");
    const ostrel::Library failed(none.string(), nullptr);
    EXPECT_TRUE(failed.listing_error().empty());
    fs::remove_all(none);
    fs::remove_all(kit);
}

// An Api that cannot call (a Library that did not load, a default Api, one
// with a null pointer) fails every call with a code, through the layer and
// when called directly: nothing reaches a null function pointer.
// A file table finds a handle's entry; a camera that lists a handle twice
// gets its first entry, wherever the table is looked in.
TEST(CppFileTable, FindGivesTheFirstEntryOfAHandle) {
    ostrel::FileTable table;
    for (const auto& [handle, size] : {std::pair{7u, 10u}, {9u, 20u}, {7u, 30u}}) {
        ostrel::FileInfo f;
        f.handle = handle;
        f.size = size;
        table.files.push_back(f);
    }
    ASSERT_NE(table.Find(7), nullptr);
    EXPECT_EQ(table.Find(7)->size, 10u);
    ASSERT_NE(table.Find(9), nullptr);
    EXPECT_EQ(table.Find(9)->size, 20u);
    EXPECT_EQ(table.Find(8), nullptr);
    EXPECT_EQ(ostrel::FileTable{}.Find(0), nullptr);
}

TEST(CppApi, AnUnusableApiFailsEveryCallWithACode) {
    const fs::path empty = TestFolder("unusable");
    const ostrel::Library failed(empty.string(), nullptr);
    ostrel::Api nulls;  // filled by hand, with a null pointer
    nulls.CamOpen = nullptr;
    const std::string key = "OSTRELCPPNOKIT0001";
    for (const ostrel::Api* api : {&failed.api(), static_cast<const ostrel::Api*>(&nulls)}) {
        std::error_code ec;
        ostrel::Camera camera = ostrel::Camera::Open(*api, key, ec);
        EXPECT_EQ(ec, ostrel::Errc::not_loaded);
        EXPECT_FALSE(camera.is_open());
        EXPECT_THROW(ostrel::Camera::Open(*api, key), ostrel::Error);
    }
    const ostrel::Api& api = failed.api();
    CamHandle handle{};
    CamDataGrp5 group{};
    CamCanSetInfo5 list{};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const OSL_RESULT notLoaded = ostrel::result::Of(ostrel::Errc::not_loaded);
    EXPECT_EQ(api.CamOpen(key.c_str(), &handle), notLoaded);
    EXPECT_EQ(api.CamClose(&handle), notLoaded);
    EXPECT_EQ(api.GetCamDataGrp5(&handle, &group), notLoaded);
    EXPECT_EQ(api.FreeArrayMemory(&list), notLoaded);
    EXPECT_EQ(api.GetPartialMovieFile(&handle, 3, 0, 1, &data, &length), notLoaded);
    EXPECT_EQ(ostrel::Api{}.ClearImageDBSignle(&handle, 1), notLoaded);
    fs::remove_all(empty);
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
    // The key is held while the camera is open: a key long enough, refused,
    // is held (and not "a null pointer, a short key or a held key").
    std::error_code ec;
    ostrel::Camera::Open(Kit(), sim.serial(), ec);
    EXPECT_EQ(ec, ostrel::Errc::held);
    EXPECT_NE(ec.message().find("the camera with this key is open in another program"), std::string::npos)
        << ec.message();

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

// A camera opened with the api() of a temporary Library keeps that kit
// loaded: a copy of the kit of its own (its own path, so loaded apart from
// the kit the test links) serves the session after the Library is gone.
TEST(CppCamera, KeepsTheKitItWasOpenedWithLoaded) {
    const fs::path dir = TestFolder("temporary-library");
    CopyKit(dir);
    ostrel::sim::VirtualCamera sim(CameraConfig('G'));
    {
        ostrel::Settings settings;
        {
            ostrel::Camera camera = ostrel::Camera::Open(ostrel::Library(dir.string()).api(), sim.serial());
            EXPECT_EQ(camera.GetDataGroup4().value(1), sim.config().optics.zoom);
            settings = camera.GetSettings();
        }
        // The list outlives camera and Library, and is released by their kit.
        EXPECT_EQ(settings.size(), ostrel::sim::DefaultSettings().size());
    }
    fs::remove_all(dir);
}

TEST(CppCamera, GetFilesReturnsTheWholeTable) {
    ostrel::sim::Config config = CameraConfig('H');
    for (uint32_t handle = 100; config.files.size() < 300; ++handle) {
        ostrel::sim::File f;
        f.handle = handle;
        f.type = "JPG";
        f.name = "OST_" + std::to_string(handle) + ".JPG";
        f.size = handle;
        config.files.push_back(f);
    }
    ostrel::sim::VirtualCamera sim(config);
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    std::error_code ec;
    const ostrel::FileTable whole = camera.GetFiles();
    ASSERT_EQ(whole.files.size(), 300u);
    EXPECT_EQ(whole.reportedCount, 300);
    EXPECT_EQ(whole.files.back().handle, config.files.back().handle);
    // Any capacity is room enough, without memory for more records than an
    // answer can describe: no exception from the error_code form.
    EXPECT_EQ(camera.GetFiles(0x7FFFFFFF, ec).files.size(), 300u);
    EXPECT_FALSE(ec) << ec.message();
    const ostrel::FileTable first = camera.GetFiles(10);
    EXPECT_EQ(first.files.size(), 10u);
    EXPECT_EQ(first.reportedCount, 300);
}

// The listing shows the cameras open can select, held or not; opening the
// only camera needs no key, and says why when there is none or several.
TEST(CppListing, ListsTheCamerasAndOpensTheOnlyOne) {
    std::error_code ec;
    EXPECT_TRUE(ostrel::ListCameras(ostrel::LinkedApi(), ec).empty());
    EXPECT_EQ(ec, ostrel::Errc::not_loaded);  // the nine libraries alone have no listing

    struct Row {
        const char* what;
        unsigned cameras;
        bool firstHeld;
        std::error_code open;
    };
    const Row rows[] = {
        {"no camera", 0, false, ostrel::Errc::no_camera_listed},
        {"one camera", 1, false, {}},
        {"one camera, open already", 1, true, ostrel::Errc::held},
        {"two cameras", 2, false, ostrel::Errc::several_cameras},
    };
    unsigned n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::unique_ptr<ostrel::sim::VirtualCamera>> sims;
        for (unsigned i = 0; i < row.cameras; ++i) {
            ostrel::sim::Config config;
            config.serial = ostrel::test::ProcessKey("CPPLS", n++);
            sims.push_back(std::make_unique<ostrel::sim::VirtualCamera>(config));
        }
        ostrel::Camera holder = ostrel::Camera::Open(Kit(), row.firstHeld ? sims[0]->serial() : "SHORT", ec);

        const std::vector<ostrel::CameraInfo> cameras = ostrel::ListCameras(Kit());
        ASSERT_EQ(cameras.size(), sims.size());
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            EXPECT_EQ(cameras[i].key, sims[i]->serial());
            EXPECT_EQ(cameras[i].pnpId, sims[i]->pnpId());
            EXPECT_EQ(cameras[i].name, sims[i]->config().name);
            EXPECT_EQ(cameras[i].held, row.firstHeld && i == 0);
        }

        ostrel::Camera only = ostrel::Camera::OpenOnly(Kit(), ec);
        EXPECT_EQ(ec, row.open) << ec.message();
        EXPECT_EQ(only.is_open(), !row.open);
        if (only.is_open()) {
            EXPECT_EQ(only.GetDataGroup4().value(1), sims[0]->config().optics.zoom);
        } else {
            EXPECT_THROW(ostrel::Camera::OpenOnly(Kit()), ostrel::Error);
        }
    }
}

// The settings the download table writes as text: a malformed one is
// refused (a case never runs against another camera than it asked for).
TEST(CppDownloadSettings, MalformedCameraSettingsAreRefused) {
    for (const char* bad : {"7:MOV", "x:MOV:1", "7:MOVIE:1", "7::1", "7:MOV:1:2:3", "7:MOV:-1", "7:MOV:1,,8:MOV:2",
                            "7:MOV:4294967296", "4294967296:MOV:1", "7:MOV:1:x"}) {
        std::vector<ostrel::sim::File> files;
        EXPECT_THROW(ostrel::sim::ApplyFileSettings(bad, files), std::invalid_argument) << bad;
    }
    std::vector<ostrel::sim::File> files = ostrel::sim::DefaultFiles();
    ostrel::sim::ApplyFileSettings("3:MOV:10:20,7:JPG:5", files);
    ASSERT_EQ(files.size(), ostrel::sim::DefaultFiles().size() + 1);
    const auto three = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.handle == 3; });
    EXPECT_EQ(three->size, 10u);
    EXPECT_EQ(three->MovieLength(), 20u);
    EXPECT_EQ(files.back().name, "OST_0007.JPG");

    for (const char* bad : {"escape@", "escape@x", "escape=1@2@3", "bogus@1"})
        EXPECT_FALSE(ostrel::sim::ParseMisbehaviour(bad).has_value()) << bad;
    EXPECT_EQ(ostrel::sim::ParseMisbehaviour("escape=8007001F@2")->after, 2u);
    EXPECT_EQ(ostrel::sim::ParseMisbehaviour("checksum")->after, 0u);
}

// One row of tests/data/download_cases.json.
struct DownloadCase {
    const char* name;
    const char* files;   // HANDLE:TYPE:SIZE[:SERVED],...
    const char* faults;  // OP:FAULT[@N],...
    uint32_t movie;
    uint32_t slice;
    const char* outcome;  // ok, cut_short, too_long, no_file, camera
    uint32_t code;        // the result code for "camera"
    uint64_t bytes;
    uint32_t slices;
};
const DownloadCase kDownloadCases[] = {
#include "download_cases.inc"
};

std::error_code Expected(const DownloadCase& c) {
    const std::string_view outcome = c.outcome;
    if (outcome == "ok") return {};
    if (outcome == "cut_short") return ostrel::Errc::movie_cut_short;
    if (outcome == "too_long") return ostrel::Errc::movie_too_long;
    if (outcome == "no_file") return ostrel::Errc::no_file;
    if (outcome == "camera") return ostrel::MakeErrorCode(static_cast<OSL_RESULT>(c.code));
    ADD_FAILURE() << c.name << ": unknown outcome " << outcome;
    return {};
}

// A virtual camera set up as the case says.
std::unique_ptr<ostrel::sim::VirtualCamera> CaseCamera(const DownloadCase& c, unsigned n) {
    ostrel::sim::Config config;
    config.serial = ostrel::test::ProcessKey("CPPDL", n);
    ostrel::sim::ApplyFileSettings(c.files, config.files);
    auto sim = std::make_unique<ostrel::sim::VirtualCamera>(config);
    for (const std::string_view entry : std::string_view(c.faults).empty() ? std::vector<std::string_view>()
                                                                           : ostrel::sim::Split(c.faults, ',')) {
        const auto op = ostrel::sim::ParseOp(entry.substr(0, entry.find(':')));
        const auto fault = ostrel::sim::ParseMisbehaviour(entry.substr(entry.find(':') + 1));
        if (!op || !fault) {
            ADD_FAILURE() << c.name << ": bad fault " << entry;
            continue;
        }
        sim->MisbehaveAlways(*op, *fault);
    }
    return sim;
}

// The camera of a case through the virtual camera library's settings, as
// any program (and the Python package's tests) gets it; the variables are
// reset when it goes.
class EnvironmentCamera {
public:
    EnvironmentCamera(const DownloadCase& c, unsigned n) : serial_(ostrel::test::ProcessKey("CPPDE", n)) {
        setenv("OSTREL_VIRTUAL_CAMERA_FILES", c.files, 1);
        setenv("OSTREL_VIRTUAL_CAMERA_FAULTS", c.faults, 1);
        setenv("OSTREL_VIRTUAL_CAMERAS", serial_.c_str(), 1);  // a new value: the cameras are made anew
    }
    ~EnvironmentCamera() {
        setenv("OSTREL_VIRTUAL_CAMERAS", "", 1);
        unsetenv("OSTREL_VIRTUAL_CAMERA_FILES");
        unsetenv("OSTREL_VIRTUAL_CAMERA_FAULTS");
    }
    EnvironmentCamera(const EnvironmentCamera&) = delete;
    EnvironmentCamera& operator=(const EnvironmentCamera&) = delete;
    const std::string& serial() const { return serial_; }

private:
    std::string serial_;
};

// What one download of a case delivered.
struct Delivered {
    std::error_code ec;
    std::vector<uint8_t> bytes;
    uint32_t slices = 0;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::optional<ostrel::FileInfo> file;  // unknown when an exception ended it
};

// The ways to download: the error_code form, one slice at a time with a
// view frame between the slices (which reuses the slice's buffer: each
// slice is copied first), the same with the end checked before the first
// slice, and the throwing form.
enum class Way { Codes, Stepped, CheckedFirst, Throwing };

Delivered Download(ostrel::Camera& camera, const DownloadCase& c, Way way) {
    Delivered out;
    const auto keep = [&out](ostrel::ByteView bytes) {
        out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
        return true;
    };
    const auto note = [&out](uint64_t done, uint64_t total) { out.progress.emplace_back(done, total); };
    if (way == Way::Codes) {
        const ostrel::MovieDownload d = camera.DownloadMovie(c.movie, keep, note, c.slice, out.ec);
        out.slices = d.slices;
        out.file = d.file;
        EXPECT_EQ(d.bytes, out.bytes.size());
    } else if (way == Way::Stepped || way == Way::CheckedFirst) {
        ostrel::MovieReadOptions options;
        options.slice = c.slice;
        if (way == Way::CheckedFirst) options.check = ostrel::MovieEndCheck::kBeforeFirst;
        ostrel::MovieReader reader = camera.ReadMovie(c.movie, options, out.ec);
        ostrel::ByteView slice;
        while (!out.ec && reader.Next(camera, slice, out.ec)) {
            keep(slice);
            note(reader.done(), reader.file().size);
            EXPECT_FALSE(camera.GetViewFrame().empty());
        }
        out.slices = reader.slices();
        out.file = reader.file();
        std::error_code again;
        EXPECT_FALSE(reader.Next(camera, slice, again));  // ended: it stays so
        EXPECT_EQ(again, out.ec);
    } else {
        try {
            const ostrel::MovieDownload d = camera.DownloadMovie(c.movie, keep, note, c.slice);
            out.slices = d.slices;
            out.file = d.file;
        } catch (const ostrel::Error& e) {
            out.ec = e.code();
            out.slices = static_cast<uint32_t>(out.progress.size());
            // It names the movie and where.
            EXPECT_NE(std::string(e.what()).find("movie " + std::to_string(c.movie) + " at byte " +
                                                 std::to_string(out.bytes.size())),
                      std::string::npos)
                << e.what();
        }
    }
    return out;
}

// Each case with a camera in this process, and with one the virtual camera
// library makes from the environment; each way of downloading with a camera
// of its own (a fault that lets N commands pass counts them for good).
class CppDownload : public ::testing::TestWithParam<bool> {};

TEST_P(CppDownload, FollowsTheSharedTableOfCases) {
    unsigned n = 0;
    for (const DownloadCase& c : kDownloadCases) {
        for (const Way way : {Way::Codes, Way::Stepped, Way::CheckedFirst, Way::Throwing}) {
            SCOPED_TRACE(std::string(c.name) + ", way " + std::to_string(static_cast<int>(way)));
            std::unique_ptr<ostrel::sim::VirtualCamera> sim;
            std::unique_ptr<EnvironmentCamera> environment;
            if (GetParam()) environment = std::make_unique<EnvironmentCamera>(c, n++);
            else sim = CaseCamera(c, n++);
            ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim ? sim->serial() : environment->serial());
            const Delivered d = Download(camera, c, way);
            EXPECT_EQ(d.ec, Expected(c)) << d.ec.message();
            // Checked first, a movie longer than its table hands out
            // nothing, and the check is one of the commands a fault counts.
            const bool early = way == Way::CheckedFirst && std::string_view(c.outcome) == "too_long";
            if (way != Way::CheckedFirst || std::string_view(c.faults).empty()) {
                EXPECT_EQ(d.slices, early ? 0u : c.slices);
                ASSERT_EQ(d.bytes.size(), early ? 0u : c.bytes);
            } else {
                ASSERT_LE(d.bytes.size(), c.bytes);
            }
            // The bytes are the movie's own, from its start.
            std::vector<uint8_t> movie(d.bytes.size());
            ostrel::sim::MovieBytes(c.movie, 0, movie.data(), movie.size());
            EXPECT_TRUE(d.bytes == movie);
            // One progress call per slice, ending at what was received.
            ASSERT_EQ(d.progress.size(), d.slices);
            if (!d.progress.empty()) {
                EXPECT_EQ(d.progress.back().first, d.bytes.size());
            }
            if (d.file) {
                EXPECT_EQ(d.file->handle, c.movie);
                for (const auto& step : d.progress) EXPECT_EQ(step.second, d.file->size);
            }
        }
    }
}

// A part of a movie: exactly its bytes, asked for from its first byte on
// (as many slices as the part needs), its end checked only when the part
// reaches the movie's end; parts outside the movie are refused.
TEST(CppDownloadPart, ReadsOnlyThePart) {
    ostrel::sim::VirtualCamera sim(CameraConfig('P'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    const uint64_t size = sim.file(3)->size;
    const struct {
        uint64_t offset, length;
        uint32_t slices;
    } parts[] = {{0, 10, 1}, {4000000, 1048576 + 1, 2}, {size - 1, 1, 1}, {size - 3000000, 3000000, 3}};
    for (const auto& p : parts) {
        SCOPED_TRACE(std::to_string(p.offset) + "+" + std::to_string(p.length));
        std::error_code ec;
        ostrel::MovieReader reader = camera.ReadMovie(3, ostrel::kMovieSlice, ec);
        ASSERT_FALSE(ec);
        ASSERT_TRUE(reader.Restrict(p.offset, p.length, ec));
        std::vector<uint8_t> got;
        ostrel::ByteView slice;
        while (reader.Next(camera, slice, ec)) got.insert(got.end(), slice.begin(), slice.end());
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(reader.slices(), p.slices);
        std::vector<uint8_t> want(p.length);
        ostrel::sim::MovieBytes(3, p.offset, want.data(), want.size());
        EXPECT_TRUE(got == want);
    }
    for (const auto& [offset, length] : {std::pair<uint64_t, uint64_t>{0, 0}, {size, 1}, {1, size}, {UINT64_MAX, 2}}) {
        std::error_code ec;
        ostrel::MovieReader reader = camera.ReadMovie(3, ostrel::kMovieSlice, ec);
        EXPECT_FALSE(reader.Restrict(offset, length, ec));
        EXPECT_EQ(ec, ostrel::MakeErrorCode(OSL_E_INVALIDARG));
        ostrel::ByteView slice;
        EXPECT_FALSE(reader.Next(camera, slice, ec));
    }
    // A part that reaches the end of a movie longer than its table still
    // finds the bytes past it; one that ends before does not ask.
    ostrel::sim::Config config = CameraConfig('Q');
    ostrel::sim::ApplyFileSettings("9:MOV:2000:5000", config.files);
    ostrel::sim::VirtualCamera longer(config);
    ostrel::Camera second = ostrel::Camera::Open(Kit(), longer.serial());
    for (const auto& [offset, expect] : {std::pair<uint64_t, std::error_code>{0, {}},
                                         {1000, ostrel::Errc::movie_too_long}}) {
        std::error_code ec;
        ostrel::MovieReader reader = second.ReadMovie(9, ostrel::kMovieSlice, ec);
        ASSERT_TRUE(reader.Restrict(offset, 1000, ec));
        ostrel::ByteView slice;
        while (reader.Next(second, slice, ec)) {}
        EXPECT_EQ(ec, expect) << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndFromTheEnvironment, CppDownload, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Environment" : "InProcess"; });

// The sink decides: false stops the download, an error_code stops it with
// that code; a sink that returns nothing takes everything.
TEST(CppDownloadSink, TheSinkCanStopIt) {
    ostrel::sim::VirtualCamera sim(CameraConfig('J'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    std::error_code ec;
    unsigned calls = 0;
    ostrel::MovieDownload d = camera.DownloadMovie(3, [&calls](ostrel::ByteView) { return ++calls < 2; }, ec);
    EXPECT_EQ(ec, ostrel::Errc::sink_stopped);
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(d.slices, 1u);
    EXPECT_EQ(d.bytes, ostrel::kMovieSlice);

    const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
    d = camera.DownloadMovie(3, [&full](ostrel::ByteView) { return full; }, ec);
    EXPECT_EQ(ec, full);
    EXPECT_EQ(d.bytes, 0u);

    uint64_t total = 0;
    d = camera.DownloadMovie(5, [&total](ostrel::ByteView bytes) { total += bytes.size; });
    EXPECT_EQ(total, sim.file(5)->size);
    EXPECT_EQ(d.bytes, total);
    // A slice of 0 bytes is no slice.
    camera.DownloadMovie(5, [](ostrel::ByteView) {}, ostrel::NoProgress(), 0, ec);
    EXPECT_EQ(ec, ostrel::MakeErrorCode(OSL_E_INVALIDARG));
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
