// The named mutex of a device key across processes, as open relies on it:
// while one process holds the name, a create of it in another process reports
// ERROR_ALREADY_EXISTS and open refuses the key; once the holder closes its
// handle, exits or is killed, the name is free again.
#include "wintest.h"

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace ostrel::test;

constexpr DWORD kWait = 20000;  // ms for the other process to be ready or to end

// The holder program, from this program's own folder.
std::string HolderPath() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + "ostrel_mutex_holder.exe";
}

// One run of the holder program.
class Holder {
public:
    explicit Holder(const std::string& arguments) {
        std::string line = "\"" + HolderPath() + "\" " + arguments;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &process_) != 0;
        if (started_) CloseHandle(process_.hThread);
    }
    ~Holder() {
        if (!started_) return;
        if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 99);
        CloseHandle(process_.hProcess);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool started() const { return started_; }
    void Kill() { TerminateProcess(process_.hProcess, 9); }
    // The exit code, or -1 when the process did not end in time.
    long Wait() {
        if (WaitForSingleObject(process_.hProcess, kWait) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION process_{};
};

long ProbeInOtherProcess(const std::string& name) {
    Holder probe("probe " + name);
    if (!probe.started()) return -2;
    return probe.Wait();
}

TEST(KeyMutexAcrossProcesses, AHeldNameExistsForAnotherProcessUntilClosed) {
    const std::string key = NewKey();
    HANDLE held = CreateMutexA(nullptr, TRUE, key.c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(GetLastError(), 0u);
    EXPECT_EQ(ProbeInOtherProcess(key), static_cast<long>(ERROR_ALREADY_EXISTS));
    CloseHandle(held);
    EXPECT_EQ(ProbeInOtherProcess(key), 0);
}

enum class LetGo { Close, Exit, Kill };

struct LetGoCase {
    const char* name;
    LetGo how;
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class KeyHeldByAnotherProcess : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(KeyHeldByAnotherProcess, OpenIsRefusedUntilTheHolderLetsGo) {
    const LetGoCase& param = GetParam();
    const std::string key = NewKey();
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (key + ".ready").c_str());
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, (key + ".release").c_str());
    ASSERT_NE(ready, nullptr);
    ASSERT_NE(release, nullptr);

    {
        Holder holder(std::string("hold ") + key + (param.how == LetGo::Close ? " close" : " exit"));
        ASSERT_TRUE(holder.started());
        ASSERT_EQ(WaitForSingleObject(ready, kWait), WAIT_OBJECT_0) << "the holder did not take the name";

        const ostrel::test::LeakSnapshot before;
        CamHandle handle = GarbageHandle();
        EXPECT_EQ(static_cast<uint32_t>(osl_CamOpen(key.c_str(), &handle)),
                  static_cast<uint32_t>(OSL_E_INVALIDARG));
        ExpectFailedOpenRecord(handle);
        EXPECT_EQ(before.Leaks(), "");

        if (param.how == LetGo::Kill) {
            holder.Kill();
            EXPECT_EQ(holder.Wait(), 9);
        } else {
            SetEvent(release);
            EXPECT_EQ(holder.Wait(), 0);
        }
    }
    EXPECT_FALSE(MutexExists(key));

    // The key is free: open goes past the mutex to the WIA service.
    const int32_t expected = OpenResultForUnknownKey();
    CamHandle handle = GarbageHandle();
    EXPECT_EQ(static_cast<uint32_t>(osl_CamOpen(key.c_str(), &handle)), static_cast<uint32_t>(expected));
    EXPECT_FALSE(MutexExists(key));

    CloseHandle(ready);
    CloseHandle(release);
}

INSTANTIATE_TEST_SUITE_P(LetGo, KeyHeldByAnotherProcess,
                         ::testing::Values(LetGoCase{"CloseHandle", LetGo::Close},
                                           LetGoCase{"ExitHolding", LetGo::Exit},
                                           LetGoCase{"Killed", LetGo::Kill}),
                         [](const ::testing::TestParamInfo<LetGoCase>& info) { return info.param.name; });

}  // namespace
