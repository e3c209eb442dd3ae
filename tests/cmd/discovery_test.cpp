// Which WIA device osl_CamOpen takes for a key: device type, vendor marker,
// product digit rules, key match and the order of the devices.
#include <ostrel_test/discovery_cases.h>

#include <string>

namespace {

using ostrel::test::AddCamera;
using ostrel::test::CameraPnp;
using ostrel::test::Case;

class Discovery : public ostrel::test::LeakFreeTest {};

TEST_F(Discovery, TakesTheFirstDeviceThatPassesEveryTest) {
    for (const Case& c : ostrel::test::DiscoveryCases()) {
        SCOPED_TRACE(c.name);
        const std::string key =
            ostrel::test::InstallCase(c, {ostrel::test::UniqueKey(), ostrel::test::UniqueKey()});
        ASSERT_GE(key.size(), OSL_MIN_DEVICE_KEY_LENGTH);
        CamHandle h{};
        const OSL_RESULT result = osl_CamOpen(key.c_str(), &h);
        EXPECT_EQ(result, c.expected);
        if (result == OSL_S_OK) {
            ostrel::test::ExpectOpenRecord(h);
            EXPECT_EQ(ostrel::test::TakenTag(h), c.takenTag);
            EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
        }
        EXPECT_TRUE(ostrel::test::AllZero(h));
        // Nothing of the open stays behind, the key's mutex included.
        EXPECT_EQ(leaks_.Leaks(), "");
    }
}

// A failed six-property read skips the device; the search goes on.
TEST_F(Discovery, DeviceWhoseReadFailsIsSkipped) {
    const std::string key = ostrel::test::UniqueKey();
    AddCamera(CameraPnp(key), 1);
    AddCamera(CameraPnp(key), 2);
    CamHandle h{};
    {
        ostrel::standin::Fault readFails(ostrel::standin::Call::ReadMultiple, 1, E_FAIL);
        ASSERT_EQ(osl_CamOpen(key.c_str(), &h), OSL_S_OK);
        EXPECT_EQ(readFails.Hits(), 1u);
    }
    EXPECT_EQ(ostrel::test::TakenTag(h), 2u);
    EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
}

}  // namespace
