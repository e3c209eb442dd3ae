// The `ostrel` program run as a child process: its output, its messages
// for failing result codes and its exit codes.
#include "e2e.h"

#include <ostrel_sim/virtual_camera.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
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

// Runs a shell command line and collects its standard output.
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

ChildRun RunProgram(const std::string& program, const std::string& args) {
    return RunShell("'" + program + "' " + args + " 2>&1");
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
        // Mistakes the program can tell itself: usage errors that say what is wrong.
        {"--key SHORTKEY info", 2, "--key 'SHORTKEY' is shorter than 16 characters"},
        {"--key= files", 2, "--key needs a key"},
        {"files --count 3", 2, "--count is for frame"},
        {"info --slice 4096", 2, "--slice is for movie"},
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

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// -v and --raw show every kit call of a download, those inside the C++
// layer's download too: the file-table read, each slice and the probe past
// the movie's end (movie 3: 5242917 bytes, six slices of 1 MiB at most).
TEST_F(Program, TracesEveryKitCallOfADownload) {
    const std::string prefix = "--sim-serial " + Serial('T') + " ";
    const std::string movie = Path("movie.bin");
    ChildRun run = RunProgram(OSTREL_PROGRAM, prefix + "-v movie 3 -o " + movie);
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(Count(run.output, "ostrel: osl_GetPictFileInfo2: "), 1u) << run.output;
    EXPECT_EQ(Count(run.output, "ostrel: osl_GetPartialMovieFile: "), 6u + 1u) << run.output;
    run = RunProgram(OSTREL_PROGRAM, prefix + "--raw movie 3 -q -o " + movie);
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(Count(run.output, "[raw] osl_GetPictFileInfo2: request block"), 1u) << run.output;
    EXPECT_EQ(Count(run.output, "[raw] osl_GetPartialMovieFile: request block"), 6u + 1u) << run.output;
    // Other commands show each call once.
    run = RunProgram(OSTREL_PROGRAM, prefix + "-v --raw clear 2");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(Count(run.output, "ostrel: osl_ClearImageDBSignle: "), 1u) << run.output;
    EXPECT_EQ(Count(run.output, "[raw] osl_ClearImageDBSignle: request block"), 1u) << run.output;
}

// Faults found with hostile command lines and outputs: each row failed
// before its fix. `files` lists what must exist in the test folder after the
// run (and nothing else: no partial or temporary file is left behind).
TEST_F(Program, HostileCommandLinesAndOutputsFailCleanly) {
    const std::string serial = Serial('H');
    const std::string out = Path("out.bin");
    struct Case {
        std::string command;  // shell words around the program ($P: with the test's serial; $BARE: alone)
        int exit;
        std::string says;     // in stdout and stderr; empty: anything
        std::vector<std::string> files;
    };
    const Case cases[] = {
        // Output that cannot be written is a failure.
        {"$P files >/dev/full", 5, "", {}},
        {"$P --json files >/dev/full", 5, "", {}},
        // Failed writes leave nothing: a refused movie, a broken frame, a
        // movie that outgrows the room the filesystem gives it.
        {"$P movie 1 -o " + out, 1, "Invalid ObjectFormatCode", {}},
        {"$P --sim-fault frame:short frame -o " + out, 5, "nothing written to " + out, {}},
        {"trap '' XFSZ; ulimit -f 1024; $P movie 3 -o " + out, 5, "cannot write " + out, {}},
        {"trap '' XFSZ; ulimit -f 8; $P frame -o " + out, 5, "cannot write " + out, {}},
        // A download that a signal ends leaves nothing either.
        {"$P movie 3 --slice 1 -q -o " + out + " & until ls " + out +
             ".part-* >/dev/null 2>&1; do sleep 0.05; done; kill -TERM $!; wait $!",
         128 + SIGTERM, "", {}},
        // A command-line error is a usage error, whatever it concerns.
        {"$P --sim-serial ostrelsim0000001 info", 2, "--sim-serial", {}},
        // The longest serial whose PnP id discovery still reads, and one more.
        {"$BARE --sim-serial " + serial + std::string(233 - serial.size(), 'L') + " files", 0,
         "Files on the camera: 6", {}},
        {"$BARE --sim-serial " + serial + std::string(234 - serial.size(), 'L') + " files", 2,
         "is not a serial: 16 to 233 characters", {}},
        // Numbered frames cannot go beside a device.
        {"$P frame -o /dev/full --count 3", 2, "cannot go beside /dev/full", {}},
        // Messages that say what is wrong.
        {"$P movie -1 -o " + out, 2, "a decimal number from 0 to 4294967295, not '-1'", {}},
        {"$P frame -o " + out + " --count 100001", 2, "from 1 to 100000, not '100001'", {}},
        // One unknown handle, one code, whichever command meets it.
        {"$P clear 99", 6, "no file with handle 99", {}},
        {"$P movie 99 -o " + out, 6, "no file with handle 99", {}},
        // Decimal numbers, leading zeros included.
        {"$P frame -q --count 010 -o " + Path("f.jpg"), 0, "",
         {"f-0001.jpg", "f-0002.jpg", "f-0003.jpg", "f-0004.jpg", "f-0005.jpg", "f-0006.jpg", "f-0007.jpg",
          "f-0008.jpg", "f-0009.jpg", "f-0010.jpg"}},
        {"$P movie 09 -o " + out, 6, "no file with handle 9", {}},
        // --name=VALUE and --.
        {"$P --key=" + serial + " --slice=65536 movie -q 3 -o " + out, 0, "", {"out.bin"}},
        {"$P -o " + out + " -- movie 3", 0, "Downloaded OST_0003.MOV", {"out.bin"}},
        {"$P --count=x frame -o " + out, 2, "not 'x'", {}},
        // A report lost after the camera or a file changed is told apart
        // from a result that was lost.
        {"{ $P clear 1 >/dev/full; }", 8, "file 1 was cleared, but its report could not be written", {}},
        {"{ $P frame -o " + out + " >/dev/full; }", 8, "view frame 1 was saved to " + out, {"out.bin"}},
        // A closed standard output fails as a full one does, rather than the
        // output going into whatever the kit opened next.
        {"{ $P files >&-; }", 5, "cannot write standard output", {}},
        {"$P -o a -o b frame", 2, "-o is given twice", {}},
        {"$P --output=a -o b frame", 2, "-o is given twice", {}},
        {"$P --json --json files", 2, "--json is given twice", {}},
        // Keys reach the terminal escaped; a lower-case key is named as the cause.
        {"$P --key \"$(printf '\\033[31mOSTRELSIM0000001')\" info", 4, "for key \\x1B[31mOSTRELSIM", {}},
        {"$P --key ostrelsim0000001 info", 4, "lower-case letters matches nothing", {}},
        {"$P --key \"$(printf '\\033[31mOSTRELSIM0000001')\" devices", 0, "Key \\x1B[31mOSTRELSIM", {}},
        // Another download holds the camera's key.
        {"{ $P movie 3 --slice 1 -q -o " + out + " & until ls " + out +
             ".part-* >/dev/null 2>&1; do sleep 0.05; done; $P files; e=$?; kill -TERM $!; wait $!; exit $e; }",
         7, "the camera with key " + serial + " is open in another program", {}},
        // Faults through the virtual camera library's own settings: for one
        // camera, for all, and a malformed one refused by the library.
        {"OSTREL_VIRTUAL_CAMERAS=" + Serial('A') + "," + Serial('B') + " OSTREL_VIRTUAL_CAMERA_FAULTS=" + Serial('A') +
             ":status:checksum $BARE --no-sim --key " + Serial('A') + " info",
         1, "E_CHECKSUM", {}},
        {"OSTREL_VIRTUAL_CAMERAS=" + Serial('A') + "," + Serial('B') + " OSTREL_VIRTUAL_CAMERA_FAULTS=" + Serial('A') +
             ":status:checksum $BARE --no-sim --key " + Serial('B') + " info",
         0, "Status page 2 (lens)", {}},
        {"OSTREL_VIRTUAL_CAMERAS=" + Serial('A') + " OSTREL_VIRTUAL_CAMERA_FAULTS=frame:short $BARE --no-sim --key " +
             Serial('A') + " frame -o " + out,
         5, "is not a complete JPEG image", {}},
        // Without a key: the only camera there is.
        {"OSTREL_VIRTUAL_CAMERAS=" + Serial('A') + " $BARE --no-sim files", 0, "Files on the camera: 6", {}},
        {"OSTREL_VIRTUAL_CAMERAS=" + Serial('A') + "," + Serial('B') + " $BARE --no-sim files", 2,
         "several cameras are connected: give --key KEY (" + Serial('A') + ", " + Serial('B') + ")", {}},
        {"OSTREL_VIRTUAL_CAMERAS= $BARE --no-sim files", 4, "no camera is connected", {}},
        {"$P --sim-fault status:bogus info", 4, "OSTREL_VIRTUAL_CAMERA_FAULTS: '" + serial + ":status:bogus' is not", {}},
        // Signals that end the program from outside leave no temporary file.
        {"ulimit -c 0; sh -c '(until ls " + out + ".part-* >/dev/null 2>&1; do sleep 0.05; done; kill -QUIT $$) & exec "
             "$P movie 3 --slice 1 -q -o " + out + "'",
         128 + SIGQUIT, "", {}},
        {"sh -c '(until ls " + out + ".part-* >/dev/null 2>&1; do sleep 0.05; done; kill -USR1 $$) & exec "
             "$P movie 3 --slice 1 -q -o " + out + "'",
         128 + SIGUSR1, "", {}},
        {"sh -c '(until ls " + out + ".part-* >/dev/null 2>&1; do sleep 0.05; done; kill -ALRM $$) & exec "
             "$P movie 3 --slice 1 -q -o " + out + "'",
         128 + SIGALRM, "", {}},
        // Help: with no arguments, and per command; the status pages and what each holds.
        {"$P info --help", 0, "1 storage: card capacity (bytes), free (bytes), files, movies", {}},
        {"$BARE", 0, "usage: ostrel [options] command", {}},
        {"$BARE >/dev/full", 5, "", {}},
        {"$P movie --help", 0, "usage: ostrel movie HANDLE -o FILE", {}},
        {"$P --version", 0, "ostrel ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string command = c.command;
        const std::string program = "'" + std::string(OSTREL_PROGRAM) + "'";
        const size_t bare = command.find("$BARE");
        if (bare != std::string::npos) command.replace(bare, 5, program);  // no arguments of the test's own
        for (size_t at = command.find("$P"); at != std::string::npos; at = command.find("$P", at + 1))
            command.replace(at, 2, program + " --sim-serial " + serial);
        const ChildRun run = RunShell("cd '" + dir_.string() + "' && " + command + " 2>&1");
        EXPECT_EQ(run.exit, c.exit) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find('\x1B'), std::string::npos) << "a raw escape character reached the terminal";
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.files);
    }
    EXPECT_FALSE(fs::exists("/dev/full-0001"));
}

// The temporary name beside the target is created new: a link planted there
// (in a folder that others can write to) is left alone, as is what it names.
TEST_F(Program, DoesNotWriteThroughALinkPlantedAtItsTemporaryName) {
    const std::string victim = Path("victim");
    std::ofstream(victim) << "keep";
    // exec: the program runs with the shell's process id, the one it names its temporary after.
    const ChildRun run = RunShell("cd '" + dir_.string() + "' && sh -c \"ln -s victim out.jpg.part-\\$\\$ && exec '" +
                                  std::string(OSTREL_PROGRAM) + "' --sim-serial " + Serial('L') +
                                  " frame -q -o out.jpg\" 2>&1");
    EXPECT_EQ(run.exit, 0) << run.output;
    const std::vector<uint8_t> kept = ReadAll(victim);
    EXPECT_TRUE(std::string(kept.begin(), kept.end()) == "keep") << "what the planted link names was written";
    const std::vector<uint8_t> jpeg = ReadAll(Path("out.jpg"));
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
}

// An output name is followed to what it names: a link to a regular file
// has that file replaced (in its own folder), a descriptor name, a device
// or a pipe is written as a stream, and the link itself stays.
TEST_F(Program, FollowsOutputLinksToFilesAndStreams) {
    std::vector<uint8_t> movie(5242917);
    sim::MovieBytes(3, 0, movie.data(), movie.size());
    struct Case {
        std::string command;  // $P: the program with the test's serial; in the test folder
        int exit;
        std::string says;
        std::string holder;                   // the file that ends up with the movie
        std::vector<std::string> left;        // what the test folder holds after the run
    };
    const Case cases[] = {
        {"ln -s /proc/self/fd/1 L && $P movie 3 -q -o L > f.bin", 0, "", "f.bin", {"L", "f.bin"}},
        {"$P movie 3 -q -o /dev/stdout > f.bin", 0, "", "f.bin", {"f.bin"}},
        // The summary goes to standard error, not into the data.
        {"{ $P movie 3 -o /dev/stdout > f.bin; }", 0, "Downloaded OST_0003.MOV", "f.bin", {"f.bin"}},
        {"mkdir d && ln -s d/real.bin L && $P movie 3 -q -o L", 0, "", "d/real.bin", {"L", "d"}},
        {"mkfifo p && { cat p > f.bin & } && $P movie 3 -q -o p && wait", 0, "", "f.bin", {"f.bin", "p"}},
        // A stream cut short says so: the bytes that went out stay out.
        {"{ trap '' XFSZ; ulimit -f 1024; $P movie 3 -o /dev/stdout > f.bin; }", 5,
         "the output to standard output is incomplete (524288 bytes written)", "", {"f.bin"}},
        // A descriptor given to the program is written; one it was not given
        // (closed, or one the kit opened for its own use) is refused, and
        // nothing is created in /proc.
        {"$P movie 3 -q -o /dev/fd/3 3> f.bin", 0, "", "f.bin", {"f.bin"}},
        {"$P movie 3 -q -o /dev/fd/3 3>&-", 5, "cannot write /dev/fd/3: Bad file descriptor", "", {}},
        {"$P movie 3 -q -o /proc/self/fd/9 9>&-", 5, "cannot write /proc/self/fd/9: Bad file descriptor", "", {}},
        // A loop of links is refused, the links left as they are.
        {"ln -s M L && ln -s L M && $P movie 3 -q -o L", 5, "cannot write L: Too many levels of symbolic links", "",
         {"L", "M"}},
        // The longest file name gets a temporary of a name that fits.
        {"$P movie 3 -q -o " + std::string(255, 'n'), 0, "", std::string(255, 'n'), {std::string(255, 'n')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string command = c.command;
        command.replace(command.find("$P"), 2, "'" + std::string(OSTREL_PROGRAM) + "' --sim-serial " + Serial('F'));
        const ChildRun run = RunShell("cd '" + dir_.string() + "' && " + command + " 2>&1");
        EXPECT_EQ(run.exit, c.exit) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        if (!c.holder.empty()) {
            EXPECT_TRUE(ReadAll(dir_ / c.holder) == movie);
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        if (fs::exists(dir_ / "d")) {
            EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "d"), {}), 1) << "beside the file: a temporary";
        }
        const bool linked = std::find(c.left.begin(), c.left.end(), "L") != c.left.end();
        EXPECT_EQ(fs::is_symlink(dir_ / "L"), linked) << "the link was replaced";
    }
}

// The movie through standard output, raw dumps as each call returns, and the
// demo in a folder of its own.
TEST_F(Program, WritesDataToStandardOutputAndDumpsAsItGoes) {
    const std::string serial = Serial('S');
    const std::string prefix = "cd '" + dir_.string() + "' && '" + std::string(OSTREL_PROGRAM) + "' --sim-serial " + serial;
    ChildRun run = RunShell(prefix + " movie 3 -o - 2>/dev/null");
    ASSERT_EQ(run.exit, 0);
    std::vector<uint8_t> expected(5242917);
    sim::MovieBytes(3, 0, expected.data(), expected.size());
    EXPECT_TRUE(std::vector<uint8_t>(run.output.begin(), run.output.end()) == expected);

    // Each dump follows its call at once, before the command's own output.
    run = RunShell(prefix + " --raw frame -o " + Path("f.jpg") + " 2>&1");
    ASSERT_EQ(run.exit, 0) << run.output;
    const size_t dump = run.output.find("[raw] osl_GetCamViewFrame: request block");
    const size_t saved = run.output.find("Saved view frame 1");
    ASSERT_NE(dump, std::string::npos) << run.output;
    EXPECT_LT(dump, saved) << run.output;

    fs::remove_all(dir_);
    fs::create_directories(dir_);
    run = RunShell(prefix + " demo 2>&1");
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_NE(run.output.find("Demo session into ostrel-demo"), std::string::npos);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"ostrel-demo"});
    EXPECT_TRUE(fs::exists(dir_ / "ostrel-demo" / "frame.jpg"));
}

TEST_F(Program, NamesTheLibraryOrExportThatIsMissing) {
    const fs::path kitDir = OSTREL_KIT_DIR;
    const fs::path program = dir_ / "ostrel";
    fs::copy_file(OSTREL_PROGRAM, program);

    // Alone in its directory, the program finds no kit next to it: also
    // `devices`, which walks the devices with the kit's camera listing.
    for (const char* command : {"info", "devices"}) {
        ChildRun run = RunProgram(program.string(), command);
        EXPECT_EQ(run.exit, 3) << command << ": " << run.output;
        EXPECT_NE(run.output.find("cannot load library libOSTREL_cmd.so from " + dir_.string()), std::string::npos)
            << run.output;
    }
    ChildRun run;

    // Every library present, but the view-frame one is another library.
    for (const char* name : {"OSTREL_cmd", "OSTREL_GetCamDataGrp5", "OSTREL_GetCamDataGrp4", "OSTREL_GetCamStatus2",
                             "OSTREL_GetCamCanSetInfo5", "OSTREL_GetPictFileInfo2", "OSTREL_GetPartialMovieFile",
                             "OSTREL_ClearImageDBSingle"}) {
        const std::string file = ostrel::LibraryFileName(name);
        fs::create_symlink(kitDir / file, dir_ / file);
    }
    // Installed, the program finds the kit in the library folder; an
    // operation library missing there is named with that folder (not the
    // command library with the program's own folder).
    fs::create_directories(dir_ / "bin");
    fs::copy_file(OSTREL_PROGRAM, dir_ / "bin" / "ostrel");
    fs::create_symlink(dir_, dir_ / "lib");
    run = RunProgram((dir_ / "bin" / "ostrel").string(), "info");
    EXPECT_EQ(run.exit, 3) << run.output;
    EXPECT_NE(run.output.find("cannot load library libOSTREL_GetCamViewFrame.so from " + (dir_ / "bin").string() +
                              "/../lib:"),
              std::string::npos)
        << run.output;

    fs::create_symlink(kitDir / ostrel::LibraryFileName("OSTREL_GetCamStatus2"),
                       dir_ / ostrel::LibraryFileName("OSTREL_GetCamViewFrame"));
    run = RunProgram(program.string(), "info");
    EXPECT_EQ(run.exit, 3) << run.output;
    EXPECT_NE(run.output.find("library libOSTREL_GetCamViewFrame.so has no export osl_GetCamViewFrame"),
              std::string::npos)
        << run.output;

    // The nine libraries, but not the result table that names their codes.
    fs::remove(dir_ / ostrel::LibraryFileName("OSTREL_GetCamViewFrame"));
    fs::create_symlink(kitDir / ostrel::LibraryFileName("OSTREL_GetCamViewFrame"),
                       dir_ / ostrel::LibraryFileName("OSTREL_GetCamViewFrame"));
    run = RunProgram(program.string(), "result 0x80004005");
    EXPECT_EQ(run.exit, 3) << run.output;
    EXPECT_NE(run.output.find("cannot load library libostrel_results.so from " + dir_.string()), std::string::npos)
        << run.output;

    // The nine libraries, but no camera listing: a command without a key
    // says what is missing and what to do.
    fs::create_symlink(kitDir / ostrel::LibraryFileName("ostrel_results"), dir_ / ostrel::LibraryFileName("ostrel_results"));
    run = RunProgram(program.string(), "--no-sim files");
    EXPECT_EQ(run.exit, 3) << run.output;
    EXPECT_NE(run.output.find("the camera listing, which is missing (cannot load library libostrel_devices.so from " +
                              dir_.string()),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("give --key KEY"), std::string::npos) << run.output;
    run = RunProgram(program.string(), "devices");
    EXPECT_EQ(run.exit, 3) << run.output;
    EXPECT_NE(run.output.find("devices needs the camera listing, which is missing (cannot load library "
                              "libostrel_devices.so from " +
                              dir_.string()),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace ostrel::test
