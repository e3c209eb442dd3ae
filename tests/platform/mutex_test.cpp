// Named mutexes: shared by every process, gone with the last handle or the
// last holder's death; on the stand-in nothing is left in the file system.
#include "platform_test.h"

#include <ostrel_test/child_process.h>
#include <ostrel_test/process_key.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if OSTREL_TEST_STANDIN
#include <dirent.h>
#include <sched.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace {

using ostrel::test::ChildProcess;
using ostrel::test::HolderProgram;

// A name of this process alone: test processes run side by side.
std::string UniqueName(const char* what) {
    static std::atomic<unsigned> serial{0};
    return ostrel::test::ProcessKey("MUTEX", serial++) + "-" + what;
}

// What CreateMutexA made of a name.
enum class Outcome { New, Exists, Failed };

Outcome Create(const std::string& name, HANDLE* handle) {
    SetLastError(12345);
    *handle = CreateMutexA(nullptr, TRUE, name.c_str());
    if (*handle == nullptr) return Outcome::Failed;
    const DWORD error = GetLastError();
    EXPECT_TRUE(error == 0 || error == ERROR_ALREADY_EXISTS) << error;
    return error == ERROR_ALREADY_EXISTS ? Outcome::Exists : Outcome::New;
}

// Creates and closes at once; what the name was at that moment.
Outcome Probe(const std::string& name) {
    HANDLE h;
    const Outcome outcome = Create(name, &h);
    if (h != nullptr) { EXPECT_EQ(CloseHandle(h), TRUE); }
    return outcome;
}

using MutexTest = ostrel::test::PlatformTest;

TEST_F(MutexTest, SecondCreateInTheSameProcessOpensTheExistingMutex) {
    const std::string name = UniqueName("same");
    HANDLE first, second, third;
    EXPECT_EQ(Create(name, &first), Outcome::New);
    EXPECT_EQ(Create(name, &second), Outcome::Exists);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    STANDIN_ONLY(EXPECT_EQ(ostrel::standin::LiveCounts().mutexHandles, leaks_.before().mutexHandles + 2));

    EXPECT_EQ(CloseHandle(first), TRUE);
    EXPECT_EQ(Create(name, &third), Outcome::Exists);  // `second` still holds it
    EXPECT_EQ(CloseHandle(second), TRUE);
    EXPECT_EQ(CloseHandle(third), TRUE);
    EXPECT_EQ(Probe(name), Outcome::New);  // the last handle took the name with it
}

// Names compare exactly, byte for byte and whatever their length: while the
// first of two names is held, the second is the same mutex or a new one.
TEST_F(MutexTest, TwoNamesAreOneMutexOnlyWhenTheyAreTheSameName) {
    const std::string base = UniqueName("names");
    std::string longest = base + "-";
    longest.resize(260, 'n');  // MAX_PATH characters
    std::string longestOther = longest;
    longestOther.back() = 'm';
    std::string escapes = base + "-";  // bytes that a file name cannot hold as they are
    while (escapes.size() < 258) escapes += "./%";
    struct Case {
        const char* what;
        std::string first, second;
        bool same;
    };
    const Case cases[] = {
        {"a plain name is in the session namespace", base + "-K", "Local\\" + base + "-K", true},
        {"case counts", base + "-K", base + "-k", false},
        {"keys with one 64-bit FNV-1a hash", "D371212C91E19B1A" + base, "145969EAE730671A" + base, false},
        {"the same long name", longest, longest, true},
        {"long names apart in their last byte", longest, longestOther, false},
        {"a long name and its first part", longest, longest.substr(0, 199), false},
        {"a byte and its escape", base + "-A", base + "-%41", false},
        {"slashes and dots are no path", base + "/../x", base + "x", false},
        {"the same name of bytes to escape", escapes, escapes, true},
        {"another namespace", base + "-G", "Global\\" + base + "-G", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE first;
        ASSERT_EQ(Create(c.first, &first), Outcome::New);
        EXPECT_EQ(Probe(c.second), c.same ? Outcome::Exists : Outcome::New);
        EXPECT_EQ(CloseHandle(first), TRUE);
        EXPECT_EQ(Probe(c.second), Outcome::New);
    }
}

TEST_F(MutexTest, UnnamedMutexesArePrivateAndBadHandlesAreRefused) {
    HANDLE a, b, c;
    SetLastError(12345);
    a = CreateMutexA(nullptr, FALSE, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    b = CreateMutexA(nullptr, FALSE, nullptr);
    c = CreateMutexA(nullptr, FALSE, "");
    EXPECT_EQ(GetLastError(), 0u);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a != b && b != c && a != c);
    for (HANDLE h : {a, b, c}) EXPECT_EQ(CloseHandle(h), TRUE);

    struct Case {
        const char* name;
        HANDLE handle;
    };
    const Case cases[] = {{"closed", a}, {"null", nullptr}, {"never created", reinterpret_cast<HANDLE>(0x7FFF0)}};
    for (const Case& bad : cases) {
        SetLastError(0);
        EXPECT_EQ(CloseHandle(bad.handle), FALSE) << bad.name;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << bad.name;
    }

    // Names the object namespace refuses.
    struct BadName {
        std::string name;
        DWORD error;
    };
    const BadName badNames[] = {
        {"a\\b", ERROR_PATH_NOT_FOUND},  // no such directory
        {"Global\\x\\y", ERROR_PATH_NOT_FOUND},
        {"\\x", ERROR_BAD_PATHNAME},
        {std::string(261, 'n'), ERROR_FILENAME_EXCED_RANGE},  // more than MAX_PATH characters
        {"Local\\", ERROR_INVALID_NAME},                     // a namespace and no name
        {"Global\\", ERROR_INVALID_NAME},
        {"Local\\\\x", ERROR_INVALID_NAME},
    };
    for (const BadName& bad : badNames) {
        SetLastError(0);
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, bad.name.c_str()), nullptr) << bad.name;
        EXPECT_EQ(GetLastError(), bad.error) << bad.name;
    }
    // MAX_PATH characters are still a name.
    std::string longest = UniqueName("longest");
    longest.resize(260, 'n');
    HANDLE handle = CreateMutexA(nullptr, FALSE, longest.c_str());
    EXPECT_NE(handle, nullptr);
    if (handle != nullptr) { EXPECT_EQ(CloseHandle(handle), TRUE); }
}

// This process creates `name`; the other process, `program` with
// `arguments`, opens the existing mutex and keeps it after this process's
// handle is closed; the name is free once that process ends.
void HandOver(const std::string& name, const std::string& program, const std::vector<std::string>& arguments) {
    HANDLE mine;
    ASSERT_EQ(Create(name, &mine), Outcome::New);
    {
        ChildProcess other(program, arguments);
        EXPECT_EQ(other.ReadLine(), "exists");
        EXPECT_EQ(CloseHandle(mine), TRUE);
        EXPECT_EQ(Probe(name), Outcome::Exists);  // the other process holds it now
        other.CloseInput();
        EXPECT_EQ(other.Wait(), 0);
    }
    EXPECT_EQ(Probe(name), Outcome::New);
}

TEST_F(MutexTest, AnotherProcessSeesTheMutexUntilItsLastHandleCloses) {
    const std::string name = UniqueName("cross");
    HandOver(name, HolderProgram(), {"mutex", name});
}

TEST_F(MutexTest, TheNameIsFreedWhenItsHolderIsKilled) {
    const std::string name = UniqueName("killed");
    ChildProcess holder(HolderProgram(), {"mutex", name});
    ASSERT_EQ(holder.ReadLine(), "new");
    EXPECT_EQ(Probe(name), Outcome::Exists);
    EXPECT_EQ(holder.Kill(), ChildProcess::kKilled);  // the holder closes nothing itself
    EXPECT_EQ(Probe(name), Outcome::New);
}

// Starts `count` processes, lets them create one name at once and checks
// that exactly one made the mutex and every other one opened it.
void Race(int count) {
    const std::string name = UniqueName("race");
    std::vector<std::unique_ptr<ChildProcess>> racers;
    for (int i = 0; i < count; ++i)
        racers.push_back(std::make_unique<ChildProcess>(HolderProgram(), std::vector<std::string>{"race", name}));
    for (auto& r : racers) EXPECT_TRUE(r->Send("go\n"));
    std::multiset<std::string> reports;
    for (auto& r : racers) reports.insert(r->ReadLine());  // all still hold their handles here
    EXPECT_EQ(reports.count("new"), 1u);
    EXPECT_EQ(reports.count("exists"), static_cast<size_t>(count - 1));  // no "error ..."
    for (auto& r : racers) {
        r->CloseInput();
        EXPECT_EQ(r->Wait(), 0);
    }
    EXPECT_EQ(Probe(name), Outcome::New);
}

TEST_F(MutexTest, ExactlyOneOfRacingProcessesCreatesTheMutex) { Race(6); }

TEST_F(MutexTest, ExactlyOneOfRacingThreadsCreatesTheMutex) {
    const std::string name = UniqueName("threads");
    constexpr int kThreads = 8;
    // The threads start together through a mutex and a condition variable.
    // (std::latch's wait hung this test once under Wine on two cores, with
    // this toolchain's Windows threads: a plain gate leaves no doubt.)
    std::mutex gate;
    std::condition_variable opened;
    int arrived = 0;
    std::vector<HANDLE> handles(kThreads);
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(gate);
                if (++arrived == kThreads) opened.notify_all();
                opened.wait(lock, [&] { return arrived == kThreads; });
            }
            outcomes[i] = Create(name, &handles[i]);
        });
    }
    for (auto& t : threads) t.join();
    int created = 0;
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_NE(outcomes[i], Outcome::Failed);
        created += outcomes[i] == Outcome::New;
        if (handles[i] != nullptr) { EXPECT_EQ(CloseHandle(handles[i]), TRUE); }
    }
    EXPECT_EQ(created, 1);
}

#if OSTREL_TEST_STANDIN
// The stand-in's own workings on Linux.

// Whatever step of creating or holding a name a process is stopped at, a
// second opener gets its answer at once, and exactly one of the two makes
// the mutex: nothing waits for another process.
TEST_F(MutexTest, AStoppedCreatorOrHolderHoldsUpNoOtherOpener) {
    using ostrel::standin::MutexStep;
    struct Case {
        const char* where;
        int step;            // MutexStep to stop at; -1: stopped once it holds the handle
        bool heldBefore;     // this process holds the name before the helper starts
        Outcome opener;      // what a second opener gets while the helper is stopped
        const char* helper;  // what the helper reports once it goes on
    };
    const Case cases[] = {
        {"before looking at joiners", static_cast<int>(MutexStep::LookAtJoiners), false, Outcome::New, "exists"},
        {"before binding the name", static_cast<int>(MutexStep::TakeMain), false, Outcome::New, "exists"},
        {"once it holds the name", static_cast<int>(MutexStep::Held), false, Outcome::Exists, "new"},
        {"holding the handle", -1, false, Outcome::Exists, "new"},
        {"before joining a held name", static_cast<int>(MutexStep::Join), true, Outcome::Exists, "exists"},
        {"holding a joined name", -1, true, Outcome::Exists, "exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string name = UniqueName("stopped");
        HANDLE first = nullptr;
        if (c.heldBefore) { ASSERT_EQ(Create(name, &first), Outcome::New); }
        std::vector<std::string> arguments{"mutex", name};
        if (c.step >= 0) arguments.push_back(std::to_string(c.step));
        ChildProcess helper(HolderProgram(), arguments);
        std::string report;
        if (c.step < 0) {
            report = helper.ReadLine();
            helper.Stop();
        }
        ASSERT_TRUE(helper.Stopped());

        const auto start = std::chrono::steady_clock::now();
        HANDLE second;
        EXPECT_EQ(Create(name, &second), c.opener);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

        helper.Continue();
        if (c.step >= 0) report = helper.ReadLine();
        EXPECT_EQ(report, c.helper);
        helper.CloseInput();
        EXPECT_EQ(helper.Wait(), 0);
        if (second != nullptr) { EXPECT_EQ(CloseHandle(second), TRUE); }
        if (first != nullptr) { EXPECT_EQ(CloseHandle(first), TRUE); }
        EXPECT_EQ(Probe(name), Outcome::New);
    }
}

// A creator that looked for joiners and found none, then stopped before it
// takes the name: meanwhile another process joins the holder's mutex and
// the holder lets go. The mutex is the joiner's now, so the creator must be
// told it exists, however late it goes on.
TEST_F(MutexTest, ACreatorIsToldTheNameExistsWhenAJoinerCameBetweenItsLookAndItsTake) {
    using ostrel::standin::MutexStep;
    for (const MutexStep step : {MutexStep::LookAtJoiners, MutexStep::TakeMain}) {
        SCOPED_TRACE(static_cast<int>(step));
        const std::string name = UniqueName("latejoin");
        HANDLE holder = nullptr;
        ASSERT_EQ(Create(name, &holder), Outcome::New);
        ChildProcess creator(HolderProgram(), {"mutex", name, std::to_string(static_cast<int>(step))});
        ASSERT_TRUE(creator.Stopped());
        ChildProcess joiner(HolderProgram(), {"mutex", name});
        EXPECT_EQ(joiner.ReadLine(), "exists");
        EXPECT_EQ(CloseHandle(holder), TRUE);  // the joiner alone holds the mutex now
        creator.Continue();
        EXPECT_EQ(creator.ReadLine(), "exists");
        joiner.CloseInput();
        creator.CloseInput();
        EXPECT_EQ(joiner.Wait(), 0);
        EXPECT_EQ(creator.Wait(), 0);
        EXPECT_EQ(Probe(name), Outcome::New);
    }
}

// A process stopped while it removes the file of a name that it held last
// still holds the name, as a stopped holder does: an opener is told at once
// that the name exists; once the process goes on, the name is free.
TEST_F(MutexTest, AStoppedRemoverHoldsUpNoOtherOpener) {
    const std::string name = UniqueName("remover");
    ChildProcess helper(HolderProgram(), {"mutex", name, std::to_string(static_cast<int>(ostrel::standin::MutexStep::Remove))});
    ASSERT_EQ(helper.ReadLine(), "new");
    EXPECT_TRUE(helper.Send("close\n"));
    ASSERT_TRUE(helper.Stopped());

    const auto start = std::chrono::steady_clock::now();
    HANDLE second;
    EXPECT_EQ(Create(name, &second), Outcome::Exists);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (second != nullptr) { EXPECT_EQ(CloseHandle(second), TRUE); }
    helper.Continue();
    EXPECT_EQ(helper.Wait(), 0);
    EXPECT_EQ(Probe(name), Outcome::New);
}

// No fixed number of processes can hold one name.
TEST_F(MutexTest, AHundredRacingProcessesAllGetAHandleAndOneMakesTheMutex) { Race(100); }

// A child of fork that closes a handle it inherited leaves the mutex to its
// parent, as a process that inherited a handle does on Windows: the name
// stays held until the parent closes its own.
TEST_F(MutexTest, AForkedChildClosingAnInheritedHandleLeavesTheNameHeld) {
    const std::string name = UniqueName("inherited");
    HANDLE h = nullptr;
    ASSERT_EQ(Create(name, &h), Outcome::New);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(CloseHandle(h) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    {
        ChildProcess other(HolderProgram(), {"mutex", name});  // a process with no hold of its own
        EXPECT_EQ(other.ReadLine(), "exists");
        other.CloseInput();
        EXPECT_EQ(other.Wait(), 0);
    }
    CloseHandle(h);
    EXPECT_EQ(Probe(name), Outcome::New);
}

// A child forked while other threads are inside CreateMutexA and
// CloseHandle, and while they change the device table, goes on: it makes
// and closes a mutex of its own and adds a device. A child that hangs is
// ended by its alarm and fails the test.
TEST_F(MutexTest, AChildForkedWhileThreadsCreateAndCloseMutexesGoesOn) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> hammers;
    for (int t = 0; t < 4; ++t)
        hammers.emplace_back([&, t] {
            const std::string name = UniqueName(("hammer" + std::to_string(t)).c_str());
            while (!stop.load(std::memory_order_relaxed)) {
                HANDLE h = CreateMutexA(nullptr, TRUE, name.c_str());
                if (h != nullptr) CloseHandle(h);
                if (t == 0) ostrel::standin::RemoveDevice(ostrel::standin::AddDevice({}));
            }
        });
    const std::string childName = UniqueName("forked");
    int hung = 0, failed = 0;
    for (int i = 0; i < 20; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(3);
            HANDLE h = CreateMutexA(nullptr, TRUE, childName.c_str());
            const bool made = h != nullptr && CloseHandle(h) == TRUE;
            ostrel::standin::RemoveDevice(ostrel::standin::AddDevice({}));
            _exit(made ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++hung;
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    stop = true;
    for (auto& t : hammers) t.join();
    EXPECT_EQ(hung, 0) << "children that hung of 20";
    EXPECT_EQ(failed, 0);
}

// Processes that create and close one name over and over, each close of
// the last handle removing the name's file: no creation is ever told that
// the name is new while another process holds it as new, and none fails.
TEST_F(MutexTest, CreatorsAndRemoversOfOneNameNeverMakeTwoMutexes) {
    constexpr int kProcesses = 32;
    constexpr int kRounds = 500;
    struct Counts {
        std::atomic<int> makers, overlaps, failures;
    };
    void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counts = new (shared) Counts{};
    const std::string name = UniqueName("churn");
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            for (int r = 0; r < kRounds; ++r) {
                HANDLE h;
                const Outcome outcome = Create(name, &h);
                if (outcome == Outcome::Failed) counts->failures++;
                if (outcome == Outcome::New) {
                    if (counts->makers.fetch_add(1) != 0) counts->overlaps++;
                    sched_yield();  // holds it a little while others try
                    counts->makers.fetch_sub(1);
                }
                if (h != nullptr) CloseHandle(h);
            }
            _exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(children.size(), static_cast<size_t>(kProcesses));
    EXPECT_EQ(counts->overlaps.load(), 0);
    EXPECT_EQ(counts->failures.load(), 0);
    munmap(shared, sizeof(Counts));
    EXPECT_EQ(Probe(name), Outcome::New);
}

// The process's descriptors, but the one that lists them.
std::set<int> OpenDescriptors() {
    std::set<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::stoi(e->d_name) != dirfd(d)) fds.insert(std::stoi(e->d_name));
        closedir(d);
    }
    return fds;
}

// The paths of the files that descriptors opened since `before` name.
std::vector<std::string> NewFiles(const std::set<int>& before) {
    std::vector<std::string> paths;
    for (int fd : OpenDescriptors()) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (before.count(fd) == 0 && readlink(link.c_str(), target, sizeof target - 1) > 0) paths.push_back(target);
    }
    return paths;
}

std::string Folder(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The file that holds `name`, which this process must not hold yet, while
// `held` holds it; "" when there is not exactly one.
std::string FileOf(const std::string& name, HANDLE* held) {
    EXPECT_EQ(Probe(name), Outcome::New);  // the user's folder is open from here on
    const auto before = OpenDescriptors();
    EXPECT_EQ(Create(name, held), Outcome::New);
    const auto files = NewFiles(before);
    EXPECT_EQ(files.size(), 1u);
    return files.size() == 1 ? files[0] : "";
}

// What holds a name: one file per name, not per handle, in a folder of this
// user that nobody else may look into, not in /tmp or /dev/shm; it goes with
// the last handle.
TEST_F(MutexTest, AHeldNameIsOneFileInAFolderOfTheUserAlone) {
    const std::string name = UniqueName("file");
    HANDLE a, b;
    const std::string file = FileOf(name, &a);
    ASSERT_FALSE(file.empty());
    const auto withOne = OpenDescriptors();
    ASSERT_EQ(Create(name, &b), Outcome::Exists);
    EXPECT_TRUE(NewFiles(withOne).empty());  // the second handle shares the file

    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    ASSERT_EQ(stat(Folder(file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, geteuid()) << file;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << file;
    for (const char* shared : {"/tmp/", "/dev/shm/"}) EXPECT_NE(file.rfind(shared, 0), 0u) << file;

    EXPECT_EQ(CloseHandle(a), TRUE);
    EXPECT_EQ(Probe(name), Outcome::Exists);
    EXPECT_EQ(CloseHandle(b), TRUE);
    const auto open = NewFiles({});
    EXPECT_EQ(std::find(open.begin(), open.end(), file), open.end()) << file;
    EXPECT_NE(stat(file.c_str(), &st), 0) << file << " is left";
}

// Everything below the user's folder, folders included.
size_t EntriesBelow(const std::string& folder) {
    size_t n = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        ++n;
    return n;
}

// Names of any length leave nothing once their last holder has closed, also
// names whose path in the folder is cut into folders, and while another
// long name that shares their first folders is held. The holders run with a
// runtime folder of the test's own, so that only their names are counted.
TEST_F(MutexTest, NothingStaysOfANameAfterItsLastHolderClosesWhateverItsLength) {
    std::string runtime = "/tmp/ostrel-test-runtime-XXXXXX";
    ASSERT_NE(mkdtemp(runtime.data()), nullptr);
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } remove{runtime};
    const std::string folder = runtime + "/ostrel-mutex";
    const auto holder = [&](const std::string& name) {
        return std::make_unique<ChildProcess>(
            "/usr/bin/env", std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime, HolderProgram(), "mutex", name});
    };
    const std::string shared = UniqueName("long") + std::string(150, '.');  // escaped: over 450 bytes, two folders deep
    auto kept = holder(shared + "kept");
    ASSERT_EQ(kept->ReadLine(), "new");
    const size_t before = EntriesBelow(folder);
    EXPECT_EQ(before, 3u);  // the kept name's file and its two folders
    for (const size_t length : {30, 67, 70, 150, 230}) {
        SCOPED_TRACE(length);
        for (const std::string& prefix : {std::string(), shared}) {
            std::string name = prefix + UniqueName("n");
            name += std::string(length > name.size() ? length - name.size() : 0, '.');
            if (name.size() > 260) continue;
            auto first = holder(name);
            EXPECT_EQ(first->ReadLine(), "new");
            auto second = holder(name);
            EXPECT_EQ(second->ReadLine(), "exists");
            first->CloseInput();
            EXPECT_EQ(first->Wait(), 0);
            second->CloseInput();
            EXPECT_EQ(second->Wait(), 0);
            EXPECT_EQ(EntriesBelow(folder), before) << "left in " << folder << " by " << name.size() << " bytes";
        }
    }
    kept->CloseInput();
    EXPECT_EQ(kept->Wait(), 0);
    EXPECT_EQ(EntriesBelow(folder), 0u);
}

// A name's file removed behind its holder's back (by hand, by a cleaner of
// the folder) ends that mutex, and the next creator makes the name anew: the
// former holder's last close must leave the new holder's file alone.
TEST_F(MutexTest, AHoldersCloseLeavesTheFileOfANameMadeAnewAfterItsFileWasRemoved) {
    const std::string name = UniqueName("removed");
    HANDLE mine;
    const std::string file = FileOf(name, &mine);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(unlink(file.c_str()), 0) << file;
    ChildProcess other(HolderProgram(), {"mutex", name});
    EXPECT_EQ(other.ReadLine(), "new");
    EXPECT_EQ(CloseHandle(mine), TRUE);
    EXPECT_EQ(Probe(name), Outcome::Exists);  // the other process still holds it
    other.CloseInput();
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(Probe(name), Outcome::New);
}

// Another user's processes have names of their own: they cannot tell which
// of this user's names are held, hold one so that this user's creator is
// told it exists, or keep one of this user's mutexes alive.
TEST_F(MutexTest, AnotherUserNeitherSeesNorBlocksNorHoldsTheUsersNames) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as the user nobody";
    constexpr unsigned kNobody = 65534;
    // nobody's names go into a home of its own, in a folder that only root
    // can write to.
    std::string home = "/run/ostrel-test-nobody-XXXXXX";
    ASSERT_NE(mkdtemp(home.data()), nullptr);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    struct RemoveHome {
        std::string path;
        ~RemoveHome() { std::filesystem::remove_all(path); }
    } removeHome{home};
    const auto asNobody = [&](std::vector<std::string> command) {
        std::vector<std::string> arguments{"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                           "/usr/bin/env", "HOME=" + home};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return std::make_unique<ChildProcess>("/usr/bin/setpriv", arguments, ChildProcess::Errors::ToOutput);
    };
    if (asNobody({"/usr/bin/test", "-x", HolderProgram()})->Wait() != 0)
        GTEST_SKIP() << "nobody cannot run " << HolderProgram() << " (a build tree closed to other users)";
    const std::string name = UniqueName("user");
    HANDLE mine;
    const std::string file = FileOf(name, &mine);

    auto other = asNobody({HolderProgram(), "mutex", name});
    EXPECT_EQ(other->ReadLine(), "new");  // this user's holder is not seen
    {
        auto look = asNobody({"/bin/ls", Folder(file)});
        EXPECT_NE(look->Wait(), 0) << "nobody lists " << Folder(file);
    }
    EXPECT_EQ(CloseHandle(mine), TRUE);
    EXPECT_EQ(Probe(name), Outcome::New);  // nobody's holder neither holds this user's mutex nor blocks it
    other->CloseInput();
    EXPECT_EQ(other->Wait(), 0);
}

// A user with no runtime folder and no usable home (nobody, as service
// accounts have it: home /nonexistent, no HOME, no XDG_RUNTIME_DIR) still
// gets names that exclude: the second of two processes is told the name
// exists, and the name is gone after its holder.
TEST_F(MutexTest, AUserWithNoRuntimeFolderAndNoHomeStillGetsExclusion) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as the user nobody";
    const auto asNobody = [](std::vector<std::string> command) {
        std::vector<std::string> arguments{"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-i"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return std::make_unique<ChildProcess>("/usr/bin/setpriv", arguments, ChildProcess::Errors::ToOutput);
    };
    if (asNobody({"/usr/bin/test", "-x", HolderProgram()})->Wait() != 0)
        GTEST_SKIP() << "nobody cannot run " << HolderProgram() << " (a build tree closed to other users)";
    const std::string name = UniqueName("nobody");
    auto first = asNobody({HolderProgram(), "mutex", name});
    EXPECT_EQ(first->ReadLine(), "new");
    {
        auto second = asNobody({HolderProgram(), "mutex", name});
        EXPECT_EQ(second->ReadLine(), "exists");
        second->CloseInput();
        EXPECT_EQ(second->Wait(), 0);
    }
    first->CloseInput();
    EXPECT_EQ(first->Wait(), 0);
    auto again = asNobody({HolderProgram(), "mutex", name});
    EXPECT_EQ(again->ReadLine(), "new");
    again->CloseInput();
    EXPECT_EQ(again->Wait(), 0);
}

// A folder of the user's name in a folder that every user can write to
// (/tmp, /dev/shm) that someone else made first is not the user's: it is
// passed over, never used.
TEST_F(MutexTest, AFolderOfTheUsersNameMadeByAnotherUserIsPassedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as other users";
    constexpr unsigned kNobody = 65534;
    constexpr unsigned kVictim = 65533;  // a user id of nobody's: no home, no runtime folder
    const std::string squat = "/dev/shm/ostrel-" + std::to_string(kVictim);
    std::filesystem::remove_all(squat);
    ASSERT_EQ(mkdir(squat.c_str(), 0777), 0) << squat;
    ASSERT_EQ(chown(squat.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(squat.c_str(), 0777), 0);
    struct Remove {
        std::vector<std::string> paths;
        ~Remove() {
            for (const auto& p : paths) std::filesystem::remove_all(p);
        }
    } remove{{squat, "/tmp/ostrel-" + std::to_string(kVictim)}};
    const auto asVictim = [&](std::vector<std::string> command) {
        std::vector<std::string> arguments{"--reuid=" + std::to_string(kVictim), "--regid=" + std::to_string(kVictim),
                                           "--clear-groups", "--", "/usr/bin/env", "-i"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return std::make_unique<ChildProcess>("/usr/bin/setpriv", arguments, ChildProcess::Errors::ToOutput);
    };
    if (asVictim({"/usr/bin/test", "-x", HolderProgram()})->Wait() != 0)
        GTEST_SKIP() << "user " << kVictim << " cannot run " << HolderProgram();
    const std::string name = UniqueName("squat");
    auto first = asVictim({HolderProgram(), "mutex", name});
    EXPECT_EQ(first->ReadLine(), "new");
    auto second = asVictim({HolderProgram(), "mutex", name});
    EXPECT_EQ(second->ReadLine(), "exists");
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::is_empty(squat, ignored)) << "the squatter's folder was used";
    struct stat st;
    ASSERT_EQ(stat(("/tmp/ostrel-" + std::to_string(kVictim)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kVictim);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    second->CloseInput();
    first->CloseInput();
    EXPECT_EQ(second->Wait(), 0);
    EXPECT_EQ(first->Wait(), 0);
}

// File locks belong to no network namespace: a process in another one sees
// the names this process holds, and this process sees its names.
TEST_F(MutexTest, AProcessInAnotherNetworkNamespaceSharesTheNames) {
    {
        ChildProcess check("/usr/bin/unshare", {"--net", "--", "/bin/true"}, ChildProcess::Errors::ToOutput);
        if (check.Wait() != 0) GTEST_SKIP() << "cannot make a network namespace here (unshare --net needs root)";
    }
    const std::string name = UniqueName("netns");
    HandOver(name, "/usr/bin/unshare", {"--net", "--", HolderProgram(), "mutex", name});
}

#endif  // OSTREL_TEST_STANDIN

}  // namespace
