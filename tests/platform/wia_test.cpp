// The WIA device manager as any system has it: the enumerator's contract over
// whatever devices the system has, and the refusal of bad arguments. On the
// stand-in the table holds three cameras; its own table rules are tested in
// wia_table_test.cpp.
#include "platform_test.h"

#include <vector>

namespace {

using ostrel::test::WString;

// WIA_S_NO_DEVICE_AVAILABLE: no device has the identifier.
constexpr HRESULT kNoDevice = static_cast<HRESULT>(0x80210015u);
// What COM marshalling answers for a null out pointer.
const HRESULT kNullOutPointer = HRESULT_FROM_WIN32(RPC_X_NULL_REF_POINTER);

class DeviceManager : public ostrel::test::DeviceManagerTest {
protected:
    void AddDevices() override {
        STANDIN_ONLY({
            for (const char* id : {"A", "B", "C"})
                ostrel::standin::AddDevice(
                    ostrel::standin::CameraDevice(id, std::string("USB\\VID_F0CA&PID_0272\\") + id));
        });
    }
};

using ostrel::test::DeviceIdOf;
using ostrel::test::Drain;

TEST_F(DeviceManager, EnumDeviceInfoRefusesBadArguments) {
    // The device manager lives in the WIA service: the COM proxy refuses a
    // null out pointer before the call leaves the process.
    EXPECT_EQ(manager_->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, nullptr), kNullOutPointer);

    IEnumWIA_DEV_INFO* none = reinterpret_cast<IEnumWIA_DEV_INFO*>(this);  // must be overwritten
    const HRESULT hr = manager_->EnumDeviceInfo(0x20, &none);
    if (SUCCEEDED(hr) && none != nullptr) none->Release();
    SKIP_UNDER_WINE("EnumDeviceInfo takes any flag");
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(DeviceManager, TheEnumeratorCountsSkipsClonesAndEndsWithSFalse) {
    SKIP_UNDER_WINE("its device enumerator answers Reset, Next, Skip, Clone and GetCount with E_NOTIMPL");
    IEnumWIA_DEV_INFO* e = nullptr;
    ASSERT_EQ(manager_->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &e), S_OK);
    ASSERT_NE(e, nullptr);
    ULONG count = 0;
    EXPECT_EQ(e->GetCount(&count), S_OK);
    EXPECT_EQ(e->Reset(), S_OK);
    const std::vector<WString> all = Drain(e);
    EXPECT_EQ(all.size(), count);
    STANDIN_ONLY(EXPECT_EQ(all, (std::vector<WString>{u"A", u"B", u"C"})));

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(count), S_OK);
    EXPECT_TRUE(Drain(e).empty());
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(count + 1), S_FALSE);  // fewer left than asked to skip

    if (count > 0) {
        EXPECT_EQ(e->Reset(), S_OK);
        EXPECT_EQ(e->Skip(1), S_OK);
        IEnumWIA_DEV_INFO* clone = nullptr;
        ASSERT_EQ(e->Clone(&clone), S_OK);
        const std::vector<WString> rest(all.begin() + 1, all.end());
        EXPECT_EQ(Drain(clone), rest);  // the clone starts where e stood
        EXPECT_EQ(Drain(e), rest);      // and moves on its own
        clone->Release();
    }

    // Asking for more than is left: every device there is, then S_FALSE.
    EXPECT_EQ(e->Reset(), S_OK);
    std::vector<IWiaPropertyStorage*> batch(count + 2, nullptr);
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(count + 2, batch.data(), &fetched), S_FALSE);
    EXPECT_EQ(fetched, count);
    for (ULONG i = 0; i < count && i < fetched; ++i) {
        ASSERT_NE(batch[i], nullptr);
        EXPECT_EQ(DeviceIdOf(batch[i]), all[i]);
        batch[i]->Release();
    }

    // More than one element needs somewhere to put their number.
    IWiaPropertyStorage* two[2] = {};
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(2, two, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, nullptr, nullptr), E_POINTER);
    e->Release();
}

TEST_F(DeviceManager, CreateDeviceRefusesBadArgumentsAndUnknownIdentifiers) {
    SKIP_UNDER_WINE("CreateDevice is not implemented (E_NOTIMPL)");
    IWiaItem* root = reinterpret_cast<IWiaItem*>(this);  // must be overwritten
    EXPECT_EQ(manager_->CreateDevice(nullptr, &root), E_INVALIDARG);

    BSTR id = SysAllocString(WIDE("ostrel-no-such-device"));
    root = reinterpret_cast<IWiaItem*>(this);
    EXPECT_EQ(manager_->CreateDevice(id, &root), kNoDevice);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(manager_->CreateDevice(id, nullptr), E_POINTER);
    SysFreeString(id);
}

}  // namespace
