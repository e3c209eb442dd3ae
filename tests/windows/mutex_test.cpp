// The named mutex of a device key across processes, as open relies on it:
// while one process holds the name, a create of it in another process reports
// ERROR_ALREADY_EXISTS and open refuses the key; once the holder closes its
// handle, exits or is killed, the name is free again.
#include "wintest.h"

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>
#include <ostrel_test/child_process.h>
#include <ostrel_test/leak_check.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace ostrel::test;

// The holder's probe: 0, or 183 when the name existed in another process.
int ProbeInOtherProcess(const std::string& name) {
    ChildProcess probe(HolderProgram(), {"probe", name});
    if (!probe.started()) return ChildProcess::kNotStarted;
    return probe.Wait();
}

TEST(KeyMutexAcrossProcesses, AHeldNameExistsForAnotherProcessUntilClosed) {
    const std::string key = NewKey();
    HANDLE held = CreateMutexA(nullptr, TRUE, key.c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(GetLastError(), 0u);
    EXPECT_EQ(ProbeInOtherProcess(key), static_cast<int>(ERROR_ALREADY_EXISTS));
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
    {
        ChildProcess holder(HolderProgram(), {"mutex", key});
        ASSERT_TRUE(holder.started());
        ASSERT_EQ(holder.ReadLine(), "new") << "the holder did not take the name";

        const LeakCheck before;
        CamHandle handle = GarbageHandle();
        EXPECT_EQ(static_cast<uint32_t>(osl_CamOpen(key.c_str(), &handle)),
                  static_cast<uint32_t>(OSL_E_INVALIDARG));
        ExpectFailedOpenRecord(handle);
        EXPECT_EQ(before.Leaks(), "");

        switch (param.how) {
        case LetGo::Close:
            EXPECT_TRUE(holder.Send("close\n"));
            EXPECT_EQ(holder.Wait(), 0);
            break;
        case LetGo::Exit:
            EXPECT_TRUE(holder.Send("exit\n"));
            EXPECT_EQ(holder.Wait(), 0);
            break;
        case LetGo::Kill:
            EXPECT_EQ(holder.Kill(), ChildProcess::kKilled);
            break;
        }
    }
    EXPECT_FALSE(MutexExists(key));

    // The key is free: open goes past the mutex to the WIA service.
    const int32_t expected = OpenResultForUnknownKey();
    CamHandle handle = GarbageHandle();
    EXPECT_EQ(static_cast<uint32_t>(osl_CamOpen(key.c_str(), &handle)), static_cast<uint32_t>(expected));
    EXPECT_FALSE(MutexExists(key));
}

INSTANTIATE_TEST_SUITE_P(LetGo, KeyHeldByAnotherProcess,
                         ::testing::Values(LetGoCase{"CloseHandle", LetGo::Close},
                                           LetGoCase{"ExitHolding", LetGo::Exit},
                                           LetGoCase{"Killed", LetGo::Kill}),
                         [](const ::testing::TestParamInfo<LetGoCase>& info) { return info.param.name; });

}  // namespace
