// Named mutexes: shared by every process, gone with the last handle or the
// last holder's death; on the stand-in nothing is left in the file system.
#include "platform_test.h"

#include <ostrel_test/child_process.h>
#include <ostrel_test/process_key.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if OSTREL_TEST_STANDIN
#include <dirent.h>
#include <unistd.h>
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

    // Names compare exactly, case included.
    HANDLE upper;
    EXPECT_EQ(Create(name + "-K", &upper), Outcome::New);
    EXPECT_EQ(Probe(name + "-k"), Outcome::New);
    EXPECT_EQ(Probe("Local\\" + name + "-K"), Outcome::Exists);  // the session namespace of a plain name
    EXPECT_EQ(CloseHandle(upper), TRUE);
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

TEST_F(MutexTest, AnotherProcessSeesTheMutexUntilItsLastHandleCloses) {
    const std::string name = UniqueName("cross");
    HANDLE mine;
    ASSERT_EQ(Create(name, &mine), Outcome::New);
    {
        ChildProcess other(HolderProgram(), {"mutex", name});
        EXPECT_EQ(other.ReadLine(), "exists");
        EXPECT_EQ(CloseHandle(mine), TRUE);
        EXPECT_EQ(Probe(name), Outcome::Exists);  // the other process holds it now
        other.CloseInput();
        EXPECT_EQ(other.Wait(), 0);
    }
    EXPECT_EQ(Probe(name), Outcome::New);
}

TEST_F(MutexTest, TheNameIsFreedWhenItsHolderIsKilled) {
    const std::string name = UniqueName("killed");
    ChildProcess holder(HolderProgram(), {"mutex", name});
    ASSERT_EQ(holder.ReadLine(), "new");
    EXPECT_EQ(Probe(name), Outcome::Exists);
    EXPECT_EQ(holder.Kill(), ChildProcess::kKilled);  // the holder closes nothing itself
    EXPECT_EQ(Probe(name), Outcome::New);
}

TEST_F(MutexTest, ExactlyOneOfRacingProcessesCreatesTheMutex) {
    const std::string name = UniqueName("race");
    constexpr int kRacers = 6;
    std::vector<std::unique_ptr<ChildProcess>> racers;
    for (int i = 0; i < kRacers; ++i)
        racers.push_back(std::make_unique<ChildProcess>(HolderProgram(), std::vector<std::string>{"race", name}));
    for (auto& r : racers) EXPECT_TRUE(r->Send("go\n"));
    std::multiset<std::string> reports;
    for (auto& r : racers) reports.insert(r->ReadLine());  // all still hold their handles here
    EXPECT_EQ(reports.count("new"), 1u);
    EXPECT_EQ(reports.count("exists"), static_cast<size_t>(kRacers - 1));
    for (auto& r : racers) {
        r->CloseInput();
        EXPECT_EQ(r->Wait(), 0);
    }
    EXPECT_EQ(Probe(name), Outcome::New);
}

TEST_F(MutexTest, ExactlyOneOfRacingThreadsCreatesTheMutex) {
    const std::string name = UniqueName("threads");
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<HANDLE> handles(kThreads);
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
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
        {"before binding the name", static_cast<int>(MutexStep::BindMain), false, Outcome::New, "exists"},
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

std::set<std::string> Entries(const char* dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::set<int> OpenDescriptors() {
    std::set<int> fds;
    for (const std::string& e : Entries("/proc/self/fd"))
        if (e != "." && e != "..") fds.insert(std::stoi(e));
    return fds;
}

TEST_F(MutexTest, AHeldMutexLeavesNothingInTheFileSystem) {
    const std::string name = UniqueName("nofile");
    const auto tmpBefore = Entries("/tmp");
    const auto shmBefore = Entries("/dev/shm");
    const auto fdsBefore = OpenDescriptors();

    HANDLE a, b;
    ASSERT_EQ(Create(name, &a), Outcome::New);
    ASSERT_EQ(Create(name, &b), Outcome::Exists);
    // Whatever keeps the mutex alive is no file: every descriptor it added
    // is a socket.
    for (int fd : OpenDescriptors()) {
        if (fdsBefore.count(fd) != 0) continue;
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;  // the directory listing's own
        EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << target;
    }
    for (const char* dir : {"/tmp", "/dev/shm"}) {
        const auto& before = std::string(dir) == "/tmp" ? tmpBefore : shmBefore;
        for (const std::string& e : Entries(dir))
            if (before.count(e) == 0) {
                EXPECT_EQ(e.find("ostrel"), std::string::npos) << dir << "/" << e;
            }
    }
    EXPECT_EQ(CloseHandle(a), TRUE);
    EXPECT_EQ(CloseHandle(b), TRUE);
    EXPECT_EQ(Entries("/dev/shm"), shmBefore);
}

#endif  // OSTREL_TEST_STANDIN

}  // namespace
