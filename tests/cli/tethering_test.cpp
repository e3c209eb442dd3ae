// The tethering commands of `ostrel` run as child processes against the
// program's own virtual camera, whose state (settings, files) is kept in a
// folder of each test's own between the runs: get (whole or nothing, and a
// resume byte-exact with a fresh download), set (refused values send
// nothing), capture, and watch stopped and started again.
#include "e2e.h"

#include <ostrel_sim/virtual_camera.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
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
    std::string output;  // stdout, and stderr where the command line sends it there
};

ChildRun RunShell(const std::string& command) {
    ChildRun run;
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

std::vector<fs::path> Partials(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".partial") found.push_back(e.path());
    return found;
}

class Tethering : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) /
               ("ostrel_tether_" + std::to_string(getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "state");
        serial_ = Serial('T');
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // The program with this test's camera and state; `environment` before it.
    ChildRun Run(const std::string& args, const std::string& environment = "") const {
        return RunShell("OSTREL_VIRTUAL_CAMERA_STATE='" + (dir_ / "state").string() + "' " + environment + " '" +
                        OSTREL_PROGRAM + "' --sim-serial " + serial_ + " " + args + " 2>&1");
    }

    // The camera as the program's runs left it: a camera of this process
    // with the same serial and state folder.
    sim::Config CameraAsLeft() const {
        sim::Config config;
        config.serial = serial_;
        config.stateFolder = (dir_ / "state").string();
        config.listed = false;
        return config;
    }

    fs::path dir_;
    std::string serial_;
};

// Every kind of file comes whole and byte for byte: a still, RAW, a sound
// memo and a movie (which `movie` fetches by the vendor transfer too).
TEST_F(Tethering, GetFetchesAnyFileByteForByte) {
    const sim::VirtualCamera reference(CameraAsLeft());
    std::map<std::string, uint32_t> kinds;
    for (const sim::File& f : sim::DefaultFiles()) kinds.emplace(f.type, f.handle);
    ASSERT_GE(kinds.size(), 3u);
    for (const auto& [type, handle] : kinds) {
        SCOPED_TRACE(type);
        const std::string out = Path("file-" + type);
        const ChildRun run = Run("get " + std::to_string(handle) + " -o " + out);
        ASSERT_EQ(run.exit, 0) << run.output;
        EXPECT_TRUE(ReadAll(out) == reference.FileBytes(handle));
        if (type == "MOV") {
            ASSERT_EQ(Run("movie " + std::to_string(handle) + " -o " + Path("movie")).exit, 0);
            EXPECT_TRUE(ReadAll(out) == ReadAll(Path("movie")));
        }
    }
    const ChildRun unknown = Run("get 4000000 -o " + Path("none"));
    EXPECT_EQ(unknown.exit, 6) << unknown.output;
    EXPECT_FALSE(fs::exists(Path("none")));
    EXPECT_TRUE(Partials(dir_).empty());
}

// A download the camera cuts leaves no file, only the partial one; --resume
// asks for the rest alone and ends byte-exact with a fresh download, and a
// partial file of another object is never continued into this one.
TEST_F(Tethering, ACutDownloadIsWholeOrNothingAndResumesByteExact) {
    const sim::VirtualCamera reference(CameraAsLeft());
    uint32_t movie = 0, other = 0;
    for (const sim::File& f : sim::DefaultFiles()) {
        if (f.type == "MOV" && f.size > 3 * (1u << 20) && movie == 0) movie = f.handle;
        else if (f.type == "JPG" && other == 0) other = f.handle;
    }
    ASSERT_NE(movie, 0u);
    const std::string out = Path("movie.bin");
    const std::vector<uint8_t> whole = reference.FileBytes(movie);

    // Two slices pass, then the camera stops answering.
    ChildRun cut = Run("--sim-fault partial:escape=8007001F@2 get " + std::to_string(movie) + " -o " + out);
    EXPECT_EQ(cut.exit, 1) << cut.output;
    EXPECT_NE(cut.output.find("--resume continues"), std::string::npos) << cut.output;
    EXPECT_FALSE(fs::exists(out));
    std::vector<fs::path> partials = Partials(dir_);
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_EQ(fs::file_size(partials[0]), 2u * (1u << 20));

    // Without --resume the download starts again: cut the same way, the
    // partial file is the same two slices, not four.
    cut = Run("--sim-fault partial:escape=8007001F@2 get " + std::to_string(movie) + " -o " + out);
    EXPECT_EQ(cut.exit, 1);
    ASSERT_EQ(Partials(dir_).size(), 1u);
    EXPECT_EQ(fs::file_size(partials[0]), 2u * (1u << 20));

    // Another object to the same name: its own bytes, none of the movie's.
    ChildRun run = Run("get " + std::to_string(other) + " -o " + out + " --resume");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_TRUE(ReadAll(out) == reference.FileBytes(other));
    fs::remove(out);

    run = Run("--json get " + std::to_string(movie) + " -o " + out + " --resume");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_NE(run.output.find("\"resumed_from\":" + std::to_string(2u << 20)), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\"bytes\":" + std::to_string(whole.size() - (2u << 20))), std::string::npos);
    EXPECT_TRUE(ReadAll(out) == whole);
    EXPECT_TRUE(Partials(dir_).empty());

    // --resume needs a file that can hold a partial download.
    EXPECT_EQ(Run("get " + std::to_string(movie) + " -o - --resume").exit, 2);
}

// A partial file that is not the program's own plain file is never written
// through: a link planted under its name (in a folder others can write to)
// leaves what it names alone, and the download starts again.
TEST_F(Tethering, ResumeDoesNotWriteThroughALinkPlantedAtThePartialName) {
    const sim::VirtualCamera reference(CameraAsLeft());
    const std::string out = Path("movie.bin");
    ASSERT_EQ(Run("--sim-fault partial:escape=8007001F@1 get 3 -o " + out).exit, 1);
    const std::vector<fs::path> partials = Partials(dir_);
    ASSERT_EQ(partials.size(), 1u);
    const std::string victim = Path("victim");
    { std::ofstream(victim) << "VICTIM"; }
    fs::remove(partials[0]);
    fs::create_symlink(victim, partials[0]);
    const ChildRun run = Run("get 3 -o " + out + " --resume");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_TRUE(ReadAll(out) == reference.FileBytes(3));
    const std::vector<uint8_t> left = ReadAll(victim);
    EXPECT_EQ(std::string(left.begin(), left.end()), "VICTIM");
}

// A value the camera does not offer now is refused with the values it
// offers, exit 2, and the camera's value stays; an offered one, named as
// `settings` prints it, is set and read back, and the next process sees it.
TEST_F(Tethering, SetTakesWhatSettingsShowsAndRefusesTheRest) {
    struct Refused {
        std::string setting, value, says;
    };
    const Refused refused[] = {
        {"0x500F", "123", "its values now:"},
        {"sensitivity", "fast", "its values now:"},
        {"0x500D", "1/3", "its values now:"},
        {"0x9999", "1", "has no setting"},
        {"zoom", "2", "has no setting"},
    };
    const std::vector<uint8_t> before = sim::VirtualCamera(CameraAsLeft()).PropertyValue(0x500F);
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.setting + " " + r.value);
        const ChildRun run = Run("set '" + r.setting + "' '" + r.value + "'");
        EXPECT_EQ(run.exit, 2) << run.output;
        EXPECT_NE(run.output.find(r.says), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("nothing was sent"), std::string::npos) << run.output;
    }
    EXPECT_TRUE(sim::VirtualCamera(CameraAsLeft()).PropertyValue(0x500F) == before);

    struct Accepted {
        std::string setting, value;
        uint16_t code;
    };
    const Accepted accepted[] = {
        {"0x500F", "400", 0x500F},
        {"sensitivity (ISO)", "800", 0x500F},
        {"exposure time", "1/250", 0x500D},
        {"White Balance", "daylight", 0x5005},
    };
    for (const Accepted& a : accepted) {
        SCOPED_TRACE(a.setting + " " + a.value);
        const ChildRun run = Run("set '" + a.setting + "' '" + a.value + "'");
        ASSERT_EQ(run.exit, 0) << run.output;
        EXPECT_NE(run.output.find("is now " + a.value), std::string::npos) << run.output;
        EXPECT_EQ(sim::VirtualCamera(CameraAsLeft()).PropertyValue(a.code).empty(), false);
    }
    const ChildRun json = Run("--json set 0x500F 800");
    EXPECT_NE(json.output.find(R"re("code":20495,"name":"sensitivity (ISO)","value":"800","number":800)re"),
              std::string::npos)
        << json.output;
    // Kept by the camera for the next program.
    const std::vector<uint8_t> iso = sim::VirtualCamera(CameraAsLeft()).PropertyValue(0x500F);
    ASSERT_GE(iso.size(), 2u);
    EXPECT_EQ(iso[0] | iso[1] << 8, 800);
}

// A capture shows the new file as a row of `files` (a handle never seen
// before), and with -o downloads it as the JPEG the row describes.
TEST_F(Tethering, CaptureShowsAndFetchesTheNewPicture) {
    uint32_t highest = 0;
    for (const sim::File& f : sim::DefaultFiles()) highest = std::max(highest, f.handle);
    ChildRun run = Run("capture");
    ASSERT_EQ(run.exit, 0) << run.output;
    const std::regex row(R"re(\n\s+(\d+)\s+(\S+)\s+JPG\s+JPEG\s+(\d+)\s+(\d+)x(\d+))re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(run.output, m, row)) << run.output;
    const uint32_t first = static_cast<uint32_t>(std::stoul(m[1]));
    EXPECT_GT(first, highest);

    const std::string picture = Path("picture.jpg");
    run = Run("--json capture -o " + picture);
    ASSERT_EQ(run.exit, 0) << run.output;
    const std::regex handle(R"re("handle":(\d+),"name":"([^"]+)".*"width":(\d+),"height":(\d+))re");
    ASSERT_TRUE(std::regex_search(run.output, m, handle)) << run.output;
    EXPECT_GT(std::stoul(m[1]), first);
    const std::vector<uint8_t> jpeg = ReadAll(picture);
    Image image;
    ASSERT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), &image));
    EXPECT_EQ(image.width, std::stoul(m[3]));
    EXPECT_EQ(image.height, std::stoul(m[4]));
    // The camera keeps both pictures for the next program.
    const ChildRun files = Run("files");
    EXPECT_NE(files.output.find(std::string(m[2])), std::string::npos) << files.output;
}

// watch --download fetches what is missing at start, then every picture
// the shutter takes; interrupted and started again, it loses none and
// fetches none twice (a download cut by the interrupt is continued).
TEST_F(Tethering, WatchStoppedAndStartedAgainLosesNoFileAndFetchesNoneTwice) {
    const std::string folder = Path("downloads");
    std::map<uint32_t, int> fetched;
    const std::regex downloaded(R"re("downloaded":\{"handle":(\d+))re");
    const std::string output = Path("watch.out");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The last round takes no pictures: it only catches up. A picture a
        // second: a slow download (a loaded machine, a sanitizer) keeps up,
        // so that what each round catches up does not grow round by round.
        const std::string shutter = round < 2 ? "OSTREL_VIRTUAL_CAMERA_SHUTTER=1000" : "";
        // Each round is interrupted as a user would, 1.5 s after its start at
        // the earliest, and not before it got to what the round is for (at
        // most a minute later): a picture the shutter took, announced; in
        // the last round, every file of the camera in the folder.
        std::string reached = "grep -q '\"event\":\"ObjectAdded\"' '" + output + "'";
        if (round == 2) {
            const size_t count = sim::VirtualCamera(CameraAsLeft()).files().size();
            reached = "[ \"$(ls '" + folder + "' | grep -cv '[.]partial$')\" -ge " + std::to_string(count) +
                      " ] && ! ls '" + folder + "' | grep -q '[.]partial$'";
        }
        const ChildRun run = RunShell("OSTREL_VIRTUAL_CAMERA_STATE='" + (dir_ / "state").string() + "' " + shutter +
                                      " '" + OSTREL_PROGRAM + "' --sim-serial " + serial_ + " --json watch --download " +
                                      folder + " >'" + output + "' 2>&1 & pid=$!; sleep 1.5; i=0; until " + reached +
                                      " || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done; kill -INT $pid; wait $pid;"
                                      " code=$?; cat '" + output + "'; exit $code");
        EXPECT_EQ(run.exit, 0) << run.output;
        for (std::sregex_iterator i(run.output.begin(), run.output.end(), downloaded), end; i != end; ++i)
            ++fetched[static_cast<uint32_t>(std::stoul((*i)[1]))];
        if (round < 2) {
            EXPECT_NE(run.output.find("\"event\":\"ObjectAdded\""), std::string::npos) << run.output;
        }
    }
    const sim::VirtualCamera camera(CameraAsLeft());
    const std::vector<sim::File> files = camera.files();
    EXPECT_GT(files.size(), sim::DefaultFiles().size());  // the shutter took pictures
    for (const sim::File& f : files) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(fetched[f.handle], 1);
        EXPECT_TRUE(ReadAll(fs::path(folder) / f.name) == camera.FileBytes(f.handle));
    }
    EXPECT_TRUE(Partials(folder).empty());
}

}  // namespace
}  // namespace ostrel::test
