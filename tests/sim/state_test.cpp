// The camera's state between processes (two camera objects of one serial
// and one folder), hostile state files, and the shutter that fires by itself.
#include "sim_test.h"

#include "e2e.h"

#include <ostrel_model/fields.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::test {
namespace {

using protocol::kPhaseNoData;
using protocol::kPhaseWriteData;
using sim::Config;
using sim::VirtualCamera;
namespace fs = std::filesystem;

// A state folder of this test alone, removed at its end.
class StateFolder {
public:
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array. The
    // "cameras" folder below the root is deliberately not created: some tests check that the
    // camera makes it, others put a link or a folder with chosen permissions there.
    StateFolder() {
        char pattern[] = "/tmp/ostrel-sim-state-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) throw std::runtime_error("mkdtemp");
        root_ = made;
        path_ = root_ + "/cameras";
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor. Tests
    // declare the folder before their cameras, so it is removed after those are destroyed.
    ~StateFolder() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const std::string& path() const { return path_; }
    const std::string& root() const { return root_; }

private:
    std::string root_, path_;
};

// Two configs made from one StateFolder carry the same serial and folder, so their cameras share
// one state file. That is how these tests imitate two processes.
Config Kept(const StateFolder& folder) {
    Config c = Camera();
    c.listed = false;
    c.stateFolder = folder.path();
    return c;
}

// ASSERT_EQ returns from this helper only. After a failure the calling test is marked as failed
// but goes on.
void Clear(VirtualCamera& camera, uint32_t handle) {
    ASSERT_EQ(Send(camera, protocol::Code(protocol::Op::Clear), {handle}, kPhaseWriteData, std::vector<uint8_t>(8))
                  .code,
              0x2001);
}

// Keeps the order of files(), which the tests rely on when they take back() as the newest picture.
std::vector<uint32_t> Handles(const VirtualCamera& camera) {
    std::vector<uint32_t> handles;
    for (const sim::File& f : camera.files()) handles.push_back(f.handle);
    return handles;
}

// The camera starts with files 1 to 6 and the two captures add 7 and 8. Clearing 2 and 8 leaves
// one gap among the original files and one at the very top, where a next handle derived from the
// surviving files would wrongly be 8.
TEST(State, SettingsFilesAndHandlesOutliveTheCamera) {
    const StateFolder folder;
    sim::File taken;
    {
        VirtualCamera camera(Kept(folder));
        EXPECT_FALSE(fs::exists(folder.path())) << "nothing is written before something changes";
        ASSERT_EQ(Send(camera, ptp::kSetDevicePropValue, {model::kSetSensitivity}, kPhaseWriteData, Le(1600, 4)).code,
                  0x2001);
        ASSERT_EQ(Send(camera, ptp::kSetDevicePropValue, {model::kSetExposureMode}, kPhaseWriteData, {3}).code, 0x2001);
        ASSERT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
        ASSERT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
        Clear(camera, 2);
        Clear(camera, 8);  // the second picture
        // Copied out before the scope ends, because the camera is destroyed there and the
        // comparison below is with a new object.
        taken = *camera.file(7);
        EXPECT_EQ(camera.stateProblem(), "");
    }
    struct stat st;
    ASSERT_EQ(::stat(folder.path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the folder is open to its
    // owner alone, and so is the file, without execute permission.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder.path() + "/" + Camera().serial + ".state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    VirtualCamera again(Kept(folder));
    EXPECT_EQ(again.stateProblem(), "");
    EXPECT_EQ(Handles(again), (std::vector<uint32_t>{1, 3, 4, 5, 6, 7}));
    const sim::File f = *again.file(7);
    EXPECT_EQ(f.size, taken.size);
    EXPECT_EQ(f.captured, taken.captured);
    // The content must come out at its recorded length after the restart too, not just the entry
    // in the file list.
    EXPECT_EQ(again.FileBytes(7).size(), taken.size);
    EXPECT_EQ(again.PropertyValue(model::kSetSensitivity), Le(1600, 4));
    // The data groups follow the kept values; manual mode's list too.
    const PropDesc mode = ReadPropDesc(Send(again, ptp::kGetDevicePropDesc, {model::kSetExposureMode}).data);
    EXPECT_EQ(mode.current, std::vector<uint8_t>{3});
    // Restoring replaces the current value only; the factory default in the same description stays
    // 1.
    EXPECT_EQ(mode.factory, std::vector<uint8_t>{1});
    EXPECT_EQ(ReadPropDesc(Send(again, ptp::kGetDevicePropDesc, {model::kSetBracketing}).data).getSet, 1);
    // Handle 8 was cleared; it is not given again.
    ASSERT_EQ(Send(again, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
    EXPECT_EQ(Handles(again).back(), 9u);

    // Deleting the file resets the camera.
    fs::remove(folder.path() + "/" + Camera().serial + ".state");
    VirtualCamera fresh(Kept(folder));
    EXPECT_EQ(Handles(fresh), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(fresh.PropertyValue(model::kSetSensitivity), Le(400, 4));
}

// Both cameras are built before any state file exists, so whatever the second one learns of the
// first one's changes must come from looking at the file again while it runs.
TEST(State, ACameraAliveSeesWhatAnotherProcessChanged) {
    const StateFolder folder;
    VirtualCamera first(Kept(folder));
    VirtualCamera second(Kept(folder));  // the same camera served by another program
    ASSERT_EQ(Send(first, ptp::kSetDevicePropValue, {model::kSetSensitivity}, kPhaseWriteData, Le(1600, 4)).code,
              0x2001);
    ASSERT_EQ(Send(first, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
    const auto value = [](VirtualCamera& c) { return Send(c, ptp::kGetDevicePropValue, {model::kSetSensitivity}).data; };
    ::usleep(150 * 1000);  // the file is looked at every 100 ms at most
    // The 150 ms sleep outlasts the 100 ms interval, so a new look at the file is due by this
    // request.
    EXPECT_EQ(value(second), Le(1600, 4));
    EXPECT_EQ(Handles(second).back(), 7u);
    // Its own next picture does not take the other's handle.
    ASSERT_EQ(Send(second, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
    // The first camera used 7, so the second must have taken over the next handle along with the
    // file list; its own count from the start would have given 7 again.
    EXPECT_EQ(Handles(second).back(), 8u);
    // Deleting the file resets a running camera; handles it gave stay given.
    fs::remove(folder.path() + "/" + Camera().serial + ".state");
    ::usleep(150 * 1000);
    EXPECT_EQ(value(second), Le(400, 4));
    EXPECT_EQ(Handles(second), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(Send(second, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
    // Values and files are back at their start, but the next handle is not: 7 and 8 were given
    // before the deletion, so the new picture gets 9. A newly built camera has no such memory and
    // starts over at 7.
    EXPECT_EQ(Handles(second).back(), 9u);
}

// A refused file must be refused whole. Many of these texts hold a valid "next 9" before the bad
// line, yet the next picture gets handle 7, which shows that nothing read before the error was
// kept.
TEST(State, AHostileStateFileIsRefusedAndAFreshStateUsed) {
    const std::string magic = "ostrel virtual camera state 1\n";
    struct Case {
        const char* what;
        std::string text;
        // A fragment that the reported problem must contain, so that each case is refused for its
        // own reason and not for some other one.
        const char* says;
    };
    // The binary text is given an explicit length because a plain C string would end at its first
    // NUL, and its literal is split after \x7f because the E would be read as another hex digit. A
    // file 7 with "next 7" is refused since the next picture would take the same handle. The huge
    // size, 99999999999, does not fit 32 bits, and 5 MiB of text exceeds the 4 MiB limit.
    const Case cases[] = {
        {"another format", "ostrel virtual camera state 2\nnext 9\n", "line 1"},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 12) + "\n", "line 1"},
        {"no line end", magic + "next 9", "line end"},
        {"no next handle", magic + "cleared 2\n", "'next'"},
        {"next twice", magic + "next 9\nnext 10\n", "line 3"},
        {"next zero", magic + "next 0\n", "line 2"},
        {"handle not below next", magic + "next 7\nfile 7 JPG 100 10 10 92 0 2027-01-01 10:00:00\n", "next handle"},
        {"two files of a handle",
         magic + "next 9\nfile 7 JPG 100 10 10 92 0 2027-01-01 10:00:00\nfile 7 JPG 100 10 10 92 0 2027-01-01 10:00:00\n",
         "line 4"},
        {"a huge size", magic + "next 9\nfile 7 JPG 99999999999 10 10 92 0 2027-01-01 10:00:00\n", "line 3"},
        {"a bad date", magic + "next 9\nfile 7 JPG 100 10 10 92 0 2027-1-01 10:00:00\n", "line 3"},
        {"a file type with a slash", magic + "next 9\nfile 7 ../ 100 10 10 92 0 2027-01-01 10:00:00\n", "line 3"},
        {"a long value", magic + "next 9\nvalue 500f " + std::string(40, 'a') + "\n", "line 3"},
        {"an unknown entry", magic + "next 9\nrm -rf /\n", "unknown entry"},
        {"a control character", magic + "next 9\ncleared 2\r\n", "line 3"},
        {"a minus handle", magic + "next 9\ncleared -2\n", "line 3"},
        {"too long", magic + "next 9\n" + std::string(5u << 20, 'x') + "\n", "4 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StateFolder folder;
        fs::create_directory(folder.path());
        // Set explicitly so that the umask cannot leave the folder writable by a group; the
        // refusal must come from the text and not from the folder's permissions.
        fs::permissions(folder.path(), fs::perms::owner_all);
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before the camera opens it.
        std::ofstream(folder.path() + "/" + Camera().serial + ".state", std::ios::binary) << c.text;
        VirtualCamera camera(Kept(folder));
        EXPECT_NE(camera.stateProblem().find(c.says), std::string::npos) << camera.stateProblem();
        EXPECT_NE(camera.stateProblem().find("fresh state"), std::string::npos);
        EXPECT_EQ(Handles(camera), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(camera.PropertyValue(model::kSetSensitivity), Le(400, 4));
        // The next change replaces the refused file with a good one.
        ASSERT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
        // Built while the first camera is still alive, so it can only know the new picture from
        // the saved file.
        VirtualCamera after(Kept(folder));
        EXPECT_EQ(after.stateProblem(), "");
        EXPECT_EQ(Handles(after).back(), 7u);
    }
}

TEST(State, AFolderOrFileThatIsNotTheUsersOwnIsNotUsed) {
    struct Case {
        const char* what;
        // Prepares the folder before the camera is built. The lambdas capture nothing, which lets
        // them convert to this plain function pointer.
        void (*make)(const StateFolder&, const std::string& file);
        const char* says;
    };
    const Case cases[] = {
        {"the state file a link",
         [](const StateFolder& f, const std::string& file) {
             fs::create_directory(f.path());
             fs::permissions(f.path(), fs::perms::owner_all);
             // The target is a well-formed state, so the link itself is the only reason to refuse
             // it. Had it been followed, there would be no problem to report.
             std::ofstream(f.root() + "/elsewhere") << "ostrel virtual camera state 1\nnext 50\n";
             fs::create_symlink(f.root() + "/elsewhere", file);
         },
         "cannot open state file"},
        {"the state file a pipe",
         [](const StateFolder& f, const std::string& file) {
             // Nobody writes to the pipe, and a plain blocking open for reading would wait for a
             // writer. The test therefore also shows that the camera does not hang on it.
             fs::create_directory(f.path());
             fs::permissions(f.path(), fs::perms::owner_all);
             ::mkfifo(file.c_str(), 0600);
         },
         "not a regular file"},
        {"the folder a link",
         [](const StateFolder& f, const std::string&) {
             // The real folder has the right permissions, so only the link in its place can cause
             // the refusal.
             fs::create_directory(f.root() + "/real");
             fs::permissions(f.root() + "/real", fs::perms::owner_all);
             fs::create_symlink(f.root() + "/real", f.path());
         },
         "cannot open state folder"},
        {"the folder writable by others",
         [](const StateFolder& f, const std::string&) {
             fs::create_directory(f.path());
             // Set through permissions() because the umask would otherwise take the write bits for
             // others away.
             fs::permissions(f.path(), fs::perms::all);
         },
         "only this user may write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StateFolder folder;
        const std::string file = folder.path() + "/" + Camera().serial + ".state";
        c.make(folder, file);
        VirtualCamera camera(Kept(folder));
        EXPECT_NE(camera.stateProblem().find(c.says), std::string::npos) << camera.stateProblem();
        EXPECT_EQ(Handles(camera), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    }
    // A link is replaced by the next save, not written through.
    const StateFolder folder;
    fs::create_directory(folder.path());
    fs::permissions(folder.path(), fs::perms::owner_all);
    // The text is a marker: a save that followed the link would overwrite this first line.
    std::ofstream(folder.root() + "/target") << "untouched";
    fs::create_symlink(folder.root() + "/target", folder.path() + "/" + Camera().serial + ".state");
    VirtualCamera camera(Kept(folder));
    ASSERT_EQ(Send(camera, ptp::kInitiateCapture, {}, kPhaseNoData).code, 0x2001);
    std::string target;
    std::getline(std::ifstream(folder.root() + "/target"), target);
    EXPECT_EQ(target, "untouched");
    // is_symlink looks at the name itself and does not follow it, so this tells a replaced link
    // from one that still points elsewhere.
    EXPECT_FALSE(fs::is_symlink(folder.path() + "/" + Camera().serial + ".state"));
}

// The camera's own variable decides whenever it is set, even when empty, which like "off" means no
// folder and no problem. Only a relative path there is reported. A relative XDG_STATE_HOME is
// passed over in silence, so "relative" with HOME /home/u ends below /home/u/.local/state. No
// HOME, or "/" as HOME, gives no folder.
TEST(State, TheEnvironmentNamesTheFolder) {
    struct Case {
        const char* state;  // null: unset
        const char* xdg;
        const char* home;
        std::string folder;
        bool problem;
    };
    const Case cases[] = {
        {"/tmp/x", "/xdg", "/home/u", "/tmp/x", false},
        {"off", "/xdg", "/home/u", "", false},
        {"", "/xdg", "/home/u", "", false},
        {"relative/dir", "/xdg", "/home/u", "", true},
        {nullptr, "/xdg", "/home/u", "/xdg/ostrel/virtual-cameras", false},
        {nullptr, "relative", "/home/u", "/home/u/.local/state/ostrel/virtual-cameras", false},
        {nullptr, nullptr, "/home/u", "/home/u/.local/state/ostrel/virtual-cameras", false},
        {nullptr, nullptr, nullptr, "", false},
        {nullptr, nullptr, "/", "", false},
    };
    // Optional, because an unset variable and an empty one must be restored differently. The
    // values are copied into strings since later setenv calls may invalidate what getenv returned.
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"OSTREL_VIRTUAL_CAMERA_STATE", "XDG_STATE_HOME", "HOME"}) {
        const char* v = std::getenv(name);
        saved[name] = v == nullptr ? std::nullopt : std::optional<std::string>(v);
    }
    const auto put = [](const char* name, const char* value) {
        if (value == nullptr) ::unsetenv(name);
        else ::setenv(name, value, 1);
    };
    for (const Case& c : cases) {
        put("OSTREL_VIRTUAL_CAMERA_STATE", c.state);
        put("XDG_STATE_HOME", c.xdg);
        put("HOME", c.home);
        // Fresh for each case, so a message from the relative path cannot carry over into the next
        // one.
        std::string problem;
        EXPECT_EQ(sim::StateFolderFromEnvironment(&problem), c.folder);
        EXPECT_EQ(!problem.empty(), c.problem);
    }
    // The checks above are EXPECT and not ASSERT, so a failed case still reaches this line and
    // later tests in the process find their environment as it was.
    for (const auto& [name, value] : saved) put(name.c_str(), value ? value->c_str() : nullptr);
}

TEST(Shutter, TheCameraTakesPicturesByItselfWhileItIsAsked) {
    Config config = Camera();
    config.listed = false;
    config.shutterPeriodMs = 40;
    VirtualCamera camera(config);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint32_t> added;
    // The 10 seconds bound the loop as a whole. Each wait may last 1000 ms, far beyond the 40 ms
    // period, so a picture falls due within every one of them.
    while (added.size() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        const auto e = camera.WaitEvent(1000);
        ASSERT_TRUE(e.has_value()) << "the waiting itself takes the picture that falls due";
        EXPECT_EQ(e->code(), ptp::kObjectAdded);
        // No request caused this picture, so its event must carry the value for no transaction.
        EXPECT_EQ(protocol::LoadU32(e->bytes + 8), ptp::kNoTransaction);
        added.push_back(e->param(0));
    }
    EXPECT_EQ(added, (std::vector<uint32_t>{7, 8, 9}));
    // Three pictures at 40 ms each take at least 120 ms. There is no tight upper limit, as a busy
    // machine may need longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 40));
    EXPECT_EQ(camera.file(9)->type, "JPG");
}

}  // namespace
}  // namespace ostrel::test
