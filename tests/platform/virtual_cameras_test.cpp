// OSTREL_VIRTUAL_CAMERAS: the cameras that a new device manager serves, read
// from the environment and loaded from the virtual camera library beside the
// stand-in.
#include <ostrel_test/leak_check.h>

#include <ostrel_standin/virtual_cameras.h>
#include <ostrel_standin/win32.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class VirtualCamerasTest : public ostrel::test::LeakFreeTest {
protected:
    void SetUp() override {
        ostrel::test::LeakFreeTest::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        unsetenv(OSTREL_VIRTUAL_CAMERAS_VARIABLE);
        Serials();  // the cameras of the variable go again
        CoUninitialize();
        ostrel::test::LeakFreeTest::TearDown();
    }

    // Sets the variable, creates a device manager and returns the end of
    // each device's PnP identifier, in enumeration order.
    std::vector<std::string> SerialsWith(const char* value) {
        setenv(OSTREL_VIRTUAL_CAMERAS_VARIABLE, value, 1);
        return Serials();
    }

    std::vector<std::string> Serials() {
        std::vector<std::string> serials;
        IWiaDevMgr* manager = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                                   reinterpret_cast<void**>(&manager)),
                  S_OK);
        if (manager == nullptr) return serials;
        IEnumWIA_DEV_INFO* devices = nullptr;
        EXPECT_EQ(manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &devices), S_OK);
        IWiaPropertyStorage* storage = nullptr;
        while (devices != nullptr && devices->Next(1, &storage, nullptr) == S_OK) {
            PROPSPEC property{};
            property.ulKind = PRSPEC_PROPID;
            property.propid = WIA_DIP_PNP_ID;
            PROPVARIANT value{};
            EXPECT_EQ(storage->ReadMultiple(1, &property, &value), S_OK);
            std::string pnp;
            for (UINT i = 0; value.vt == VT_BSTR && i < SysStringLen(value.bstrVal); ++i)
                pnp += static_cast<char>(value.bstrVal[i]);
            serials.push_back(pnp.substr(pnp.rfind('\\') + 1));
            PropVariantClear(&value);
            storage->Release();
        }
        if (devices != nullptr) devices->Release();
        manager->Release();
        return serials;
    }
};

TEST_F(VirtualCamerasTest, EachSerialIsOneCameraUntilTheVariableChanges) {
    EXPECT_EQ(SerialsWith("OSTRELENVA0000001,OSTRELENVB0000002"),
              (std::vector<std::string>{"OSTRELENVA0000001", "OSTRELENVB0000002"}));
    // The same value again registers nothing twice.
    EXPECT_EQ(Serials().size(), 2u);
    EXPECT_EQ(SerialsWith("OSTRELENVB0000002"), std::vector<std::string>{"OSTRELENVB0000002"});
    EXPECT_TRUE(SerialsWith("").empty());
    EXPECT_EQ(SerialsWith("OSTRELENVC00000000003"), std::vector<std::string>{"OSTRELENVC00000000003"});
    // The longest serial: its PnP id, USB\VID_xxxx&PID_xxxx\SERIAL, is 255
    // characters, the most that discovery reads.
    const std::string longest = "OSTRELENVD" + std::string(223, '0');
    EXPECT_EQ(SerialsWith(longest.c_str()), std::vector<std::string>{longest});
    unsetenv(OSTREL_VIRTUAL_CAMERAS_VARIABLE);
    EXPECT_TRUE(Serials().empty());
}

TEST_F(VirtualCamerasTest, BadValueIsReportedAndRegistersNoCamera) {
    const std::string tooLong = "OSTRELENVD" + std::string(224, '0');  // a PnP id of 256 characters
    const struct {
        std::string value;
        const char* message;
    } cases[] = {
        {"OSTRELENVA0000001,", "empty serial"},
        {",OSTRELENVA0000001", "empty serial"},
        {"OSTRELENVA0000001,,OSTRELENVB0000002", "empty serial"},
        {"OSTRELSHORT", "'OSTRELSHORT' is not a serial"},
        {"ostrelenva0000001", "is not a serial"},
        {"OSTRELENVA0000001 ", "is not a serial"},
        {"OSTRELENVA0000001;OSTRELENVB0000002", "is not a serial"},
        {"OSTRELENVA0000001,OSTRELENVA0000001", "OSTRELENVA0000001 is listed twice"},
        {tooLong, "is not a serial (16 to 233 characters of A-Z and 0-9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A good value first: the bad one takes its camera away too.
        ASSERT_EQ(SerialsWith("OSTRELENVGOOD0001").size(), 1u);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(SerialsWith(c.value.c_str()).empty());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(OSTREL_VIRTUAL_CAMERAS_VARIABLE), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("no virtual camera registered"), std::string::npos) << err;
    }
}

}  // namespace
