// The key's mutex is seen by other processes: a key that another process
// holds open is refused, and free again once that process closed it or died.
#include <ostrel_test/standin_devices.h>

#include <ostrel_test/child_process.h>

#include <string>

namespace {

using ostrel::test::ChildProcess;

class CrossProcess : public ostrel::test::LeakFreeTest {};

TEST_F(CrossProcess, KeyHeldByAnotherProcess) {
    enum class End { Close, Kill };
    for (End end : {End::Close, End::Kill}) {
        SCOPED_TRACE(end == End::Close ? "holder closes" : "holder killed");
        const std::string key = ostrel::test::UniqueKey();
        ostrel::test::AddCamera(ostrel::test::CameraPnp(key));
        ChildProcess holder(ostrel::test::HolderProgram(), {"key", key});
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(holder.Send("open\n"));
        ASSERT_EQ(holder.ReadLine(), "0x00000000");

        CamHandle h{};
        EXPECT_EQ(osl_CamOpen(key.c_str(), &h), OSL_E_INVALIDARG);
        ostrel::test::ExpectFailedOpenRecord(h);

        if (end == End::Close) {
            EXPECT_TRUE(holder.Send("close\n"));
            EXPECT_EQ(holder.ReadLine(), "closed");
            holder.CloseInput();
            EXPECT_EQ(holder.Wait(), 0);
        } else {
            EXPECT_EQ(holder.Kill(), ChildProcess::kKilled);
        }
        ASSERT_EQ(osl_CamOpen(key.c_str(), &h), OSL_S_OK);
        EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
    }
}

}  // namespace
