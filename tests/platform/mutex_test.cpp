// Named mutexes: shared by every process, gone with the last handle or the
// last holder's death; on the stand-in nothing is left in the file system.
#include "platform_test.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if OSTREL_TEST_STANDIN
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

unsigned long ProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// A name of this process alone: test processes run side by side.
std::string UniqueName(const char* what) {
    static std::atomic<unsigned> serial{0};
    return "ostrel-test-" + std::to_string(ProcessId()) + "-" + std::to_string(serial++) + "-" + what;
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

constexpr int kReportWaitMs = 10'000;

// The helper program in a process of its own, with pipes to its stdin and
// from its stdout.
class Helper {
public:
    // `step`, on the stand-in: the helper stops itself (SIGSTOP) at that
    // ostrel::standin::MutexStep of its creation.
    Helper(const char* mode, const std::string& name, const char* step = nullptr);
    ~Helper() {
        if (running_) Kill();
        CloseEnds();
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void Go() { EXPECT_TRUE(WriteByte('g')); }

    // The helper's report line, "" when it said nothing within 10 s.
    std::string Report() {
        std::string line;
        char c;
        while (ReadByte(&c) && c != '\n')
            if (c != '\r') line += c;  // Windows text mode ends lines with CR LF
        return line;
    }

    // Lets the helper close its handle and exit; its exit status.
    int Finish() {
        CloseToChild();
        return Wait();
    }

    // Ends the helper at once: it closes nothing itself.
    void Kill();

#if !defined(_WIN32)
    // True once the helper is stopped (by itself or by Stop), false when it
    // is not within the report wait.
    bool Stopped() {
        for (int waited = 0; waited < kReportWaitMs; waited += 10) {
            int status = 0;
            const pid_t rc = waitpid(pid_, &status, WUNTRACED | WNOHANG);
            if (rc == pid_) return WIFSTOPPED(status);
            if (rc < 0 && errno != EINTR) return false;
            usleep(10'000);
        }
        return false;
    }
    void Stop() { kill(pid_, SIGSTOP); }
    void Continue() { kill(pid_, SIGCONT); }
#endif

private:
    bool WriteByte(char c);
    bool ReadByte(char* c);
    void CloseToChild();
    void CloseEnds();
    int Wait();

    bool running_ = false;
#if defined(_WIN32)
    HANDLE process_ = nullptr;
    HANDLE toChild_ = nullptr;
    HANDLE fromChild_ = nullptr;
#else
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
#endif
};

#if defined(_WIN32)

// The helper sits next to this program.
std::string HelperPath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + "platform_mutex_helper.exe";
}

Helper::Helper(const char* mode, const std::string& name, const char* step) {
    // Only the child's ends are inherited, and they are closed here as soon as
    // the child has them, so no later child inherits them too.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &toChild_, &inherit, 0) || !CreatePipe(&fromChild_, &childOut, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe: " << GetLastError();
        if (childIn != nullptr) CloseHandle(childIn);
        return;
    }
    SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string line = "\"" + HelperPath() + "\" " + mode + " " + name;
    if (step != nullptr) line = line + " " + step;
    PROCESS_INFORMATION info{};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        running_ = true;
    } else {
        ADD_FAILURE() << "CreateProcessA: " << GetLastError();
    }
    CloseHandle(childIn);
    CloseHandle(childOut);
}

bool Helper::WriteByte(char c) {
    DWORD written = 0;
    return toChild_ != nullptr && WriteFile(toChild_, &c, 1, &written, nullptr) && written == 1;
}

bool Helper::ReadByte(char* c) {
    if (fromChild_ == nullptr) return false;
    // Anonymous pipes have no timed read: look for a byte until the deadline.
    const ULONGLONG deadline = GetTickCount64() + kReportWaitMs;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(fromChild_, nullptr, 0, nullptr, &available, nullptr)) return false;  // child gone
        if (available > 0) {
            DWORD read = 0;
            return ReadFile(fromChild_, c, 1, &read, nullptr) && read == 1;
        }
        if (GetTickCount64() >= deadline) return false;
        Sleep(2);
    }
}

void Helper::CloseToChild() {
    if (toChild_ != nullptr) CloseHandle(toChild_);
    toChild_ = nullptr;
}

void Helper::CloseEnds() {
    CloseToChild();
    if (fromChild_ != nullptr) CloseHandle(fromChild_);
    fromChild_ = nullptr;
    if (process_ != nullptr) CloseHandle(process_);
    process_ = nullptr;
}

void Helper::Kill() {
    TerminateProcess(process_, 9);
    Wait();
}

int Helper::Wait() {
    if (WaitForSingleObject(process_, kReportWaitMs) != WAIT_OBJECT_0) return -1;  // still running: killed later
    running_ = false;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

#else

Helper::Helper(const char* mode, const std::string& name, const char* step) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {PLATFORM_MUTEX_HELPER, mode, name.c_str(), step, nullptr};
    const int rc = posix_spawn(&pid_, PLATFORM_MUTEX_HELPER, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
        pid_ = -1;
    } else {
        running_ = true;
    }
}

bool Helper::WriteByte(char c) { return toChild_ >= 0 && write(toChild_, &c, 1) == 1; }

bool Helper::ReadByte(char* c) {
    pollfd p{fromChild_, POLLIN, 0};
    return fromChild_ >= 0 && poll(&p, 1, kReportWaitMs) == 1 && read(fromChild_, c, 1) == 1;
}

void Helper::CloseToChild() {
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
}

void Helper::CloseEnds() {
    CloseToChild();
    if (fromChild_ >= 0) close(fromChild_);
    fromChild_ = -1;
}

void Helper::Kill() {
    kill(pid_, SIGKILL);
    Wait();
}

int Helper::Wait() {
    running_ = false;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

#endif

using MutexTest = PlatformTest;

TEST_F(MutexTest, SecondCreateInTheSameProcessOpensTheExistingMutex) {
    const std::string name = UniqueName("same");
    HANDLE first, second, third;
    EXPECT_EQ(Create(name, &first), Outcome::New);
    EXPECT_EQ(Create(name, &second), Outcome::Exists);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    STANDIN_ONLY(EXPECT_EQ(ostrel::standin::LiveCounts().mutexHandles, before_.mutexHandles + 2));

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
    const std::string badNames[] = {"a\\b", "Global\\x\\y", std::string(261, 'n')};
    for (const std::string& name : badNames) {
        SetLastError(0);
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr) << name;
        EXPECT_NE(GetLastError(), 0u) << name;
    }
}

TEST_F(MutexTest, AnotherProcessSeesTheMutexUntilItsLastHandleCloses) {
    const std::string name = UniqueName("cross");
    HANDLE mine;
    ASSERT_EQ(Create(name, &mine), Outcome::New);
    {
        Helper other("hold", name);
        EXPECT_EQ(other.Report(), "exists");
        EXPECT_EQ(CloseHandle(mine), TRUE);
        EXPECT_EQ(Probe(name), Outcome::Exists);  // the other process holds it now
        EXPECT_EQ(other.Finish(), 0);
    }
    EXPECT_EQ(Probe(name), Outcome::New);
}

TEST_F(MutexTest, TheNameIsFreedWhenItsHolderIsKilled) {
    const std::string name = UniqueName("killed");
    Helper holder("hold", name);
    ASSERT_EQ(holder.Report(), "new");
    EXPECT_EQ(Probe(name), Outcome::Exists);
    holder.Kill();  // the holder closes nothing itself
    EXPECT_EQ(Probe(name), Outcome::New);
}

TEST_F(MutexTest, ExactlyOneOfRacingProcessesCreatesTheMutex) {
    const std::string name = UniqueName("race");
    constexpr int kRacers = 6;
    std::vector<std::unique_ptr<Helper>> racers;
    for (int i = 0; i < kRacers; ++i) racers.push_back(std::make_unique<Helper>("race", name));
    for (auto& r : racers) r->Go();
    std::multiset<std::string> reports;
    for (auto& r : racers) reports.insert(r->Report());  // all still hold their handles here
    EXPECT_EQ(reports.count("new"), 1u);
    EXPECT_EQ(reports.count("exists"), static_cast<size_t>(kRacers - 1));
    for (auto& r : racers) EXPECT_EQ(r->Finish(), 0);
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
        const std::string step = std::to_string(c.step);
        Helper helper("hold", name, c.step >= 0 ? step.c_str() : nullptr);
        std::string report;
        if (c.step < 0) {
            report = helper.Report();
            helper.Stop();
        }
        ASSERT_TRUE(helper.Stopped());

        const auto start = std::chrono::steady_clock::now();
        HANDLE second;
        EXPECT_EQ(Create(name, &second), c.opener);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

        helper.Continue();
        if (c.step >= 0) report = helper.Report();
        EXPECT_EQ(report, c.helper);
        EXPECT_EQ(helper.Finish(), 0);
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
