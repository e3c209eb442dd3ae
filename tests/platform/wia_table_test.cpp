// The WIA device manager over the stand-in's device table: enumeration,
// property reads, device creation and the escape call. Stand-in only: the
// device manager as any Windows system has it is tested in wia_test.cpp.
#include "platform_test.h"

#include <ostrel_standin/control.h>
#include <ostrel_test/escape_camera.h>
#include <ostrel_standin/win32.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class WiaTest : public ostrel::test::DeviceManagerTest {
protected:
    IEnumWIA_DEV_INFO* Enumerate() {
        IEnumWIA_DEV_INFO* e = nullptr;
        EXPECT_EQ(manager_->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &e), S_OK);
        return e;
    }

    IWiaItem* Create(const char16_t* id, HRESULT expected = S_OK) {
        BSTR text = SysAllocString(id);
        IWiaItem* root = reinterpret_cast<IWiaItem*>(this);  // must be overwritten
        EXPECT_EQ(manager_->CreateDevice(text, &root), expected);
        SysFreeString(text);
        if (FAILED(expected)) { EXPECT_EQ(root, nullptr); }
        return root;
    }
};

using ostrel::test::DeviceIdOf;
using ostrel::test::Drain;

ostrel::standin::DeviceConfig Camera(const std::string& id) {
    return ostrel::standin::CameraDevice(id, "USB\\VID_F0CA&PID_0272\\" + id);
}

TEST_F(WiaTest, EnumerationFollowsTheTableOrderAtTheTimeOfTheCall) {
    ostrel::standin::AddDevice(Camera("A"));
    const ostrel::standin::DeviceId b = ostrel::standin::AddDevice(Camera("B"));
    ostrel::standin::AddDevice(Camera("C"));
    EXPECT_TRUE(ostrel::standin::RemoveDevice(b));
    EXPECT_FALSE(ostrel::standin::RemoveDevice(b));
    ostrel::standin::AddDevice(Camera("D"));

    IEnumWIA_DEV_INFO* e = Enumerate();
    ASSERT_NE(e, nullptr);
    ostrel::standin::AddDevice(Camera("E"));  // after the snapshot
    ULONG count = 0;
    EXPECT_EQ(e->GetCount(&count), S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Drain(e), (std::vector<std::u16string>{u"A", u"C", u"D"}));

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(1), S_OK);
    IEnumWIA_DEV_INFO* clone = nullptr;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    EXPECT_EQ(Drain(clone), (std::vector<std::u16string>{u"C", u"D"}));  // the clone starts where e stood
    EXPECT_EQ(Drain(e), (std::vector<std::u16string>{u"C", u"D"}));
    clone->Release();

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK);
    IWiaPropertyStorage* batch[3] = {};
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(3, batch, &fetched), S_FALSE);  // fewer than asked for
    EXPECT_EQ(fetched, 1u);
    ASSERT_NE(batch[0], nullptr);
    EXPECT_EQ(DeviceIdOf(batch[0]), u"D");
    EXPECT_EQ(batch[1], nullptr);
    batch[0]->Release();
    e->Release();

    for (LONG flag : {0, 0x0F /* WIA_DEVINFO_ENUM_ALL */}) {
        IEnumWIA_DEV_INFO* all = nullptr;
        ASSERT_EQ(manager_->EnumDeviceInfo(flag, &all), S_OK) << flag;
        EXPECT_EQ(Drain(all).size(), 4u);
        all->Release();
    }
}

TEST_F(WiaTest, ReadMultipleReportsEachPropertyWithItsConfiguredType) {
    using ostrel::standin::Property;
    ostrel::standin::DeviceConfig setup;
    setup.properties = {
        Property::Text(2, "caf\xC3\xA9"),
        Property::NullText(3),
        [] { Property p = Property::Text(4, "wide"); p.vt = VT_LPWSTR; return p; }(),
        [] { Property p = Property::Text(5, "narrow"); p.vt = VT_LPSTR; return p; }(),
        Property::Number(6, VT_I2, -2),
        Property::Number(7, VT_UI1, 0x1FF),
        Property::Number(8, VT_UI4, 0xFFFFFFFF),
        Property::Number(9, VT_BOOL, -1),
        Property::Number(10, VT_I8, -0x123456789),
        Property::Number(11, VT_R8, 3),
        Property::Number(12, VT_BSTR, 5),  // a text type with a number: the text (empty) is what counts
        Property::Number(13, VT_EMPTY, 0),
        Property::Number(14, VT_I4, 0x00020000),
    };
    ostrel::standin::AddDevice(setup);

    struct Expect {
        PROPID id;
        VARTYPE vt;
        void (*check)(const PROPVARIANT&);
    };
    const Expect expects[] = {
        {2, VT_BSTR, [](const PROPVARIANT& v) { EXPECT_EQ(std::u16string(v.bstrVal), u"caf\u00E9"); }},
        {3, VT_BSTR, [](const PROPVARIANT& v) { EXPECT_EQ(v.bstrVal, nullptr); }},
        {4, VT_LPWSTR, [](const PROPVARIANT& v) { EXPECT_EQ(std::u16string(v.pwszVal), u"wide"); }},
        {5, VT_LPSTR, [](const PROPVARIANT& v) { EXPECT_STREQ(v.pszVal, "narrow"); }},
        {6, VT_I2, [](const PROPVARIANT& v) { EXPECT_EQ(v.iVal, -2); }},
        {7, VT_UI1, [](const PROPVARIANT& v) { EXPECT_EQ(v.bVal, 0xFF); }},
        {8, VT_UI4, [](const PROPVARIANT& v) { EXPECT_EQ(v.ulVal, 0xFFFFFFFFu); }},
        {9, VT_BOOL, [](const PROPVARIANT& v) { EXPECT_EQ(v.boolVal, -1); }},
        {10, VT_I8, [](const PROPVARIANT& v) { EXPECT_EQ(v.hVal, -0x123456789); }},
        {11, VT_R8, [](const PROPVARIANT& v) { EXPECT_EQ(v.dblVal, 3.0); }},
        {12, VT_BSTR, [](const PROPVARIANT& v) { EXPECT_EQ(SysStringLen(v.bstrVal), 0u); }},
        {13, VT_EMPTY, [](const PROPVARIANT&) {}},
        {99, VT_EMPTY, [](const PROPVARIANT&) {}},  // the device has no such property
        {14, VT_I4, [](const PROPVARIANT& v) { EXPECT_EQ(v.lVal, 0x00020000); }},
    };
    constexpr ULONG n = sizeof expects / sizeof expects[0];

    IEnumWIA_DEV_INFO* e = Enumerate();
    IWiaPropertyStorage* storage = nullptr;
    ASSERT_EQ(e->Next(1, &storage, nullptr), S_OK);
    PROPSPEC specs[n];
    PROPVARIANT values[n];
    std::memset(values, 0xAB, sizeof values);  // every value is written, found or not
    for (ULONG i = 0; i < n; ++i) {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = expects[i].id;
    }
    ASSERT_EQ(storage->ReadMultiple(n, specs, values), S_OK);
    for (ULONG i = 0; i < n; ++i) {
        SCOPED_TRACE("property " + std::to_string(expects[i].id));
        EXPECT_EQ(values[i].vt, expects[i].vt);
        expects[i].check(values[i]);
    }
    EXPECT_GT(ostrel::standin::LiveCounts().bstrs, leaks_.before().bstrs);
    EXPECT_EQ(FreePropVariantArray(n, values), S_OK);  // the fixture sees every text freed

    PROPSPEC missing[2] = {};
    missing[0].ulKind = PRSPEC_PROPID;
    missing[0].propid = 99;
    missing[1].ulKind = PRSPEC_LPWSTR;
    missing[1].lpwstr = const_cast<LPOLESTR>(u"Name");
    PROPVARIANT empty[2];
    EXPECT_EQ(storage->ReadMultiple(2, missing, empty), S_FALSE);
    EXPECT_EQ(empty[0].vt, VT_EMPTY);
    EXPECT_EQ(empty[1].vt, VT_EMPTY);
    EXPECT_EQ(storage->ReadMultiple(1, nullptr, empty), E_INVALIDARG);
    EXPECT_EQ(storage->ReadMultiple(1, specs, nullptr), E_POINTER);
    ULONG count = 0;
    EXPECT_EQ(storage->GetCount(&count), S_OK);
    EXPECT_EQ(count, setup.properties.size());
    storage->Release();
    e->Release();
}

struct EscapeRecord {
    DWORD code = 0;
    std::vector<BYTE> in;
    DWORD outSize = 0;
    int calls = 0;
};

TEST_F(WiaTest, CreateDeviceGivesARootItemWhoseExtrasOutliveIt) {
    auto record = std::make_shared<EscapeRecord>();
    ostrel::standin::AddDevice(Camera("first"));
    ostrel::standin::AddDevice(ostrel::test::EscapeCamera(
        "second", "USB\\VID_F0CA&PID_0272\\second",
        [record](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
            ++record->calls;
            record->code = code;
            record->in.assign(in, in + inSize);
            record->outSize = outSize;
            out[0] = 0x01;
            out[1] = 0x20;
            *actual = 2;
            return S_FALSE;  // a positive code passes through unchanged
        }));
    const ostrel::standin::Live start = ostrel::standin::LiveCounts();

    IWiaItem* root = Create(u"second");
    ASSERT_NE(root, nullptr);
    LONG type = 0;
    EXPECT_EQ(root->GetItemType(&type), S_OK);
    EXPECT_NE(type & 0x08, 0);  // WiaItemTypeRoot
    IWiaItemExtras* extras = nullptr;
    ASSERT_EQ(root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&extras)), S_OK);
    EXPECT_EQ(ostrel::standin::LiveCounts().comObjects, start.comObjects + 2);
    EXPECT_EQ(root->Release(), 0u);
    EXPECT_EQ(ostrel::standin::LiveCounts().comObjects, start.comObjects + 1);

    ostrel::standin::RemoveAllDevices();  // handed-out interfaces keep their device
    BYTE in[38] = {0x27, 0x90};
    BYTE out[64] = {};
    DWORD actual = 0;
    EXPECT_EQ(extras->Escape(0x100, in, sizeof in, out, sizeof out, &actual), S_FALSE);
    EXPECT_EQ(record->calls, 1);
    EXPECT_EQ(record->code, 0x100u);
    EXPECT_EQ(record->in, std::vector<BYTE>(in, in + sizeof in));
    EXPECT_EQ(record->outSize, sizeof out);
    EXPECT_EQ(actual, 2u);
    EXPECT_EQ(out[1], 0x20);
    void* same = nullptr;
    ASSERT_EQ(extras->QueryInterface(IID_IUnknown, &same), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(same)->Release(), 1u);
    EXPECT_EQ(extras->Release(), 0u);
    EXPECT_EQ(ostrel::standin::LiveCounts().comObjects, start.comObjects);
    Create(u"second", static_cast<HRESULT>(0x80210015u));  // gone from the table now
}

TEST_F(WiaTest, CreateDeviceRefusesUnknownAndMissingIdentifiers) {
    ostrel::standin::AddDevice(Camera("CAM"));
    ostrel::standin::DeviceConfig noId;
    noId.properties = {ostrel::standin::Property::NullText(WIA_DIP_DEV_ID)};
    ostrel::standin::AddDevice(noId);

    Create(u"cam", static_cast<HRESULT>(0x80210015u));  // identifiers compare exactly
    Create(u"CAM2", static_cast<HRESULT>(0x80210015u));
    Create(u"", static_cast<HRESULT>(0x80210015u));  // a null identifier matches nothing

    // A device without an escape handler has the interface but no escape.
    IWiaItem* root = Create(u"CAM");
    ASSERT_NE(root, nullptr);
    IWiaItemExtras* extras = nullptr;
    ASSERT_EQ(root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&extras)), S_OK);
    DWORD actual = 0;
    BYTE buffer[40] = {};
    EXPECT_EQ(extras->Escape(0x100, buffer, 38, buffer, 40, &actual), E_NOTIMPL);
    void* other = root;
    EXPECT_EQ(root->QueryInterface(IID_IWiaDevMgr, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(root->QueryInterface(IID_IWiaItemExtras, nullptr), E_POINTER);
    extras->Release();
    root->Release();
}

TEST_F(WiaTest, AnEscapeEntryThatThrowsFailsTheCallInstead) {
    ostrel::standin::AddDevice(ostrel::test::EscapeCamera("T", "USB\\VID_F0CA&PID_0272\\T",
                                             [](DWORD, const BYTE*, DWORD, BYTE*, DWORD, DWORD*) -> HRESULT {
                                                 throw std::runtime_error("device gone");
                                             }));
    IWiaItem* root = Create(u"T");
    ASSERT_NE(root, nullptr);
    IWiaItemExtras* extras = nullptr;
    ASSERT_EQ(root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&extras)), S_OK);
    root->Release();
    DWORD actual = 0;
    EXPECT_EQ(extras->Escape(0x100, nullptr, 0, nullptr, 0, &actual), E_FAIL);
    extras->Release();
}

}  // namespace

// A device that fills every entry of the table and counts what it is asked.
struct CountingDevice {
    HRESULT openResult = S_OK;
    int opens = 0;
    int closes = 0;
    int escapes = 0;
    void* lastConnection = nullptr;
    int connection = 0;  // its address is the connection open gives
};

const ostrel_device_ops kCountingOps = {
    OSTREL_DEVICE_OPS_VERSION,
    [](void* device, void** connection) {
        auto* d = static_cast<CountingDevice*>(device);
        ++d->opens;
        if (FAILED(d->openResult)) return d->openResult;
        *connection = &d->connection;
        return S_OK;
    },
    [](void* connection) {
        // The connection is the member `connection` of its device.
        auto* d = reinterpret_cast<CountingDevice*>(static_cast<char*>(connection) - offsetof(CountingDevice, connection));
        ++d->closes;
    },
    [](void* connection, DWORD, const BYTE*, DWORD, BYTE*, DWORD, DWORD* actual) {
        auto* d = reinterpret_cast<CountingDevice*>(static_cast<char*>(connection) - offsetof(CountingDevice, connection));
        ++d->escapes;
        d->lastConnection = connection;
        *actual = 0;
        return S_OK;
    },
    nullptr,
};

TEST_F(WiaTest, TheDeviceTableOpensOnCreateAndClosesWithTheLastInterface) {
    auto device = std::make_shared<CountingDevice>();
    ostrel::standin::AddDevice(ostrel::standin::CameraDevice("TBL", "USB\\VID_F0CA&PID_0272\\TBL", &kCountingOps, device));

    IWiaItem* root = Create(u"TBL");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(device->opens, 1);
    IWiaItemExtras* first = nullptr;
    IWiaItemExtras* second = nullptr;
    ASSERT_EQ(root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&first)), S_OK);
    ASSERT_EQ(root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&second)), S_OK);
    root->Release();
    DWORD actual = 1;
    BYTE buffer[40] = {};
    EXPECT_EQ(second->Escape(0x100, buffer, 38, buffer, 40, &actual), S_OK);
    EXPECT_EQ(device->lastConnection, &device->connection);
    first->Release();
    EXPECT_EQ(device->closes, 0);  // the second interface still uses the connection
    second->Release();
    EXPECT_EQ(device->closes, 1);
    EXPECT_EQ(device->opens, 1);

    // A failed open is CreateDevice's answer, and nothing is left to close.
    device->openResult = HRESULT_FROM_WIN32(ERROR_BUSY);
    Create(u"TBL", HRESULT_FROM_WIN32(ERROR_BUSY));
    EXPECT_EQ(device->opens, 2);
    EXPECT_EQ(device->closes, 1);
}

TEST_F(WiaTest, ADeviceTableOfVersionZeroIsRefused) {
    ostrel_device_ops unversioned = kCountingOps;
    unversioned.version = 0;
    EXPECT_THROW(ostrel::standin::AddDevice(ostrel::standin::CameraDevice("V0", "USB\\VID_F0CA&PID_0272\\V0", &unversioned,
                                                                          std::make_shared<CountingDevice>())),
                 std::invalid_argument);
    Create(u"V0", static_cast<HRESULT>(0x80210015u));
}
