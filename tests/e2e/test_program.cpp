// The `ostrel` program run as a child process: its output, its messages
// for failing result codes and its exit codes.
#include "e2e.h"

#include <ostrel_sim/virtual_camera.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef OSTREL_PROGRAM
#error "OSTREL_PROGRAM must name the ostrel program"
#endif

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

struct ChildRun {
    int exit = -1;
    std::string output;  // stdout and stderr
};

ChildRun RunProgram(const std::string& program, const std::string& args) {
    ChildRun run;
    const std::string command = "'" + program + "' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Program : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("ostrel_e2e_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(Program, CommandsReportResultsAndFailuresByName) {
    const std::string frame = Path("frame.jpg"), movie = Path("movie.bin");
    // The program's virtual camera gets a serial of this test's own.
    const std::string serial = Serial('P');
    struct Case {
        std::string args;
        int exit;
        std::string says;
    };
    const Case cases[] = {
        {"devices", 0, "Key " + serial + " selects device 1 (Ostrel Virtual Camera)"},
        {"frame -o " + frame, 0, "JPEG 640x480, to " + frame},
        // A camera that reports short slices still yields the whole movie.
        {"--sim-fault movie:short movie 3 -o " + movie, 0, "Downloaded OST_0003.MOV (handle 3): 5242917 bytes"},
        {"--raw clear 2", 0, "[raw] osl_ClearImageDBSignle: request block, 46 bytes (small pair)"},
        {"--sim-fault status:checksum info", 1, "osl_GetCamStatus2 failed: E_CHECKSUM (0xA000A081)"},
        {"--sim-fault frame:response=2019 frame -o " + frame, 1,
         "osl_GetCamViewFrame failed: CAMERA 0x2019 (Device Busy) (0xA0002019)"},
        {"--sim-fault settings:escape=8007001F settings", 1,
         "osl_GetCamCanSetInfo5 failed: ERROR_GEN_FAILURE (0x8007001F)"},
        {"--sim-fault files:long files", 1, "osl_GetPictFileInfo2 failed: E_INVALID_DATA (0x8007000D)"},
        {"--sim-fault frame:short frame -o " + frame, 5, "is not a complete JPEG image"},
        {"movie 1 -o " + movie, 1, "CAMERA 0x200B (Invalid ObjectFormatCode) (0xA000200B)"},
        {"--key " + Serial('X') + " info", 4, "no camera found for key " + Serial('X')},
        {"--key SHORTKEY info", 1, "osl_CamOpen failed: E_INVALIDARG (0x80070057)"},
        {"bogus", 2, "unknown command bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(frame);
        fs::remove(movie);
        const ChildRun run = RunProgram(OSTREL_PROGRAM, "--sim-serial " + serial + " " + c.args);
        EXPECT_EQ(run.exit, c.exit) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        if (c.exit != 0) continue;
        if (fs::exists(frame)) {
            const std::vector<uint8_t> jpeg = ReadAll(frame);
            Image image;
            ASSERT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), &image));
            EXPECT_EQ(image.width, 640u);
            EXPECT_EQ(image.height, 480u);
        }
        if (fs::exists(movie)) {
            const std::vector<uint8_t> got = ReadAll(movie);
            std::vector<uint8_t> expected(5242917);
            sim::MovieBytes(3, 0, expected.data(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }
}

TEST_F(Program, NamesTheLibraryOrExportThatIsMissing) {
    const fs::path kitDir = OSTREL_KIT_DIR;
    const fs::path program = dir_ / "ostrel";
    fs::copy_file(OSTREL_PROGRAM, program);

    // Alone in its directory, the program finds no kit next to it.
    ChildRun run = RunProgram(program.string(), "info");
    EXPECT_EQ(run.exit, 3) << run.output;
    EXPECT_NE(run.output.find("cannot load library libOSTREL_cmd.so from " + dir_.string()), std::string::npos)
        << run.output;

    // Every library present, but the view-frame one is another library.
    for (const char* name : {"OSTREL_cmd", "OSTREL_GetCamDataGrp5", "OSTREL_GetCamDataGrp4", "OSTREL_GetCamStatus2",
                             "OSTREL_GetCamCanSetInfo5", "OSTREL_GetPictFileInfo2", "OSTREL_GetPartialMovieFile",
                             "OSTREL_ClearImageDBSingle"}) {
        const std::string file = cli::LibraryFileName(name);
        fs::create_symlink(kitDir / file, dir_ / file);
    }
    fs::create_symlink(kitDir / cli::LibraryFileName("OSTREL_GetCamStatus2"),
                       dir_ / cli::LibraryFileName("OSTREL_GetCamViewFrame"));
    run = RunProgram(program.string(), "info");
    EXPECT_EQ(run.exit, 3) << run.output;
    EXPECT_NE(run.output.find("library libOSTREL_GetCamViewFrame.so has no export osl_GetCamViewFrame"),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace ostrel::test
