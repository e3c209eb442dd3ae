// Fault injection: which call fails, for how long, and what a failed call
// leaves undone.
#include <ostrel_test/leak_check.h>

#include <ostrel_standin/control.h>
#include <ostrel_test/escape_camera.h>
#include <ostrel_standin/win32.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ostrel::standin::Call;
using ostrel::standin::Fault;

using FaultTest = ostrel::test::LeakFreeTest;

constexpr HRESULT kCode = static_cast<HRESULT>(0x8007001Fu);

// Allocates and frees one block; true when the allocation succeeded.
bool Alloc() {
    void* p = CoTaskMemAlloc(16);
    CoTaskMemFree(p);
    return p != nullptr;
}

TEST_F(FaultTest, OnceFailsOnlyTheNthCallCountedFromTheFaultsCreation) {
    EXPECT_TRUE(Alloc());  // before the fault: not counted by it
    const uint64_t calls = ostrel::standin::CallCount(Call::CoTaskMemAlloc);
    {
        Fault fault(Call::CoTaskMemAlloc, 2, E_OUTOFMEMORY);
        EXPECT_TRUE(Alloc());
        EXPECT_FALSE(Alloc());
        EXPECT_TRUE(Alloc());
        EXPECT_TRUE(Alloc());
        EXPECT_EQ(fault.Hits(), 1u);
    }
    EXPECT_EQ(ostrel::standin::CallCount(Call::CoTaskMemAlloc), calls + 4);  // failed calls count too
}

TEST_F(FaultTest, FromThenOnFailsEveryCallFromTheNthUntilTheFaultEnds) {
    {
        Fault fault(Call::CoTaskMemAlloc, 3, E_OUTOFMEMORY, Fault::FromThenOn);
        std::vector<bool> results;
        for (int i = 0; i < 5; ++i) results.push_back(Alloc());
        EXPECT_EQ(results, (std::vector<bool>{true, true, false, false, false}));
        EXPECT_EQ(fault.Hits(), 3u);
        // Other calls are not affected, other threads are.
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        EXPECT_NE(mutex, nullptr);
        EXPECT_EQ(CloseHandle(mutex), TRUE);
        bool other = true;
        std::thread([&other] { other = Alloc(); }).join();
        EXPECT_FALSE(other);
    }
    EXPECT_TRUE(Alloc());
}

TEST_F(FaultTest, TwoFaultsOnOneCallCountIndependently) {
    Fault second(Call::CoTaskMemAlloc, 2, E_OUTOFMEMORY);
    EXPECT_TRUE(Alloc());
    Fault first(Call::CoTaskMemAlloc, 1, E_OUTOFMEMORY);  // counts from here
    EXPECT_FALSE(Alloc());                               // the 2nd for `second`, the 1st for `first`
    EXPECT_TRUE(Alloc());
    EXPECT_EQ(second.Hits() + first.Hits(), 1u);
}

// One call under a fault of its own: performs the call and checks that it
// failed with kCode and did nothing else.
struct FailedCall {
    Call call;
    std::function<void()> run;
};

TEST_F(FaultTest, AFailedCallReturnsTheCodeAndDoesNothingElse) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    auto escapes = std::make_shared<int>(0);
    ostrel::standin::AddDevice(ostrel::test::EscapeCamera("DEV", "USB\\VID_F0CA&PID_0272\\DEV",
                                             [escapes](DWORD, const BYTE*, DWORD, BYTE*, DWORD, DWORD*) {
                                                 ++*escapes;
                                                 return S_OK;
                                             }));
    IWiaDevMgr* manager = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                               reinterpret_cast<void**>(&manager)),
              S_OK);
    IEnumWIA_DEV_INFO* e = nullptr;
    ASSERT_EQ(manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &e), S_OK);
    IWiaPropertyStorage* storage = nullptr;
    ASSERT_EQ(e->Next(1, &storage, nullptr), S_OK);
    BSTR id = SysAllocString(u"DEV");
    IWiaItem* root = nullptr;
    ASSERT_EQ(manager->CreateDevice(id, &root), S_OK);
    IWiaItemExtras* extras = nullptr;
    ASSERT_EQ(root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&extras)), S_OK);

    const FailedCall cases[] = {
        {Call::CoInitialize,
         [] {
             EXPECT_EQ(CoInitialize(nullptr), kCode);
             EXPECT_EQ(ostrel::standin::ComDepth(), 1u);
         }},
        {Call::CoCreateInstance,
         [] {
             void* p = &p;
             EXPECT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr, &p), kCode);
             EXPECT_EQ(p, nullptr);
         }},
        {Call::CoTaskMemAlloc, [] { EXPECT_EQ(CoTaskMemAlloc(8), nullptr); }},
        {Call::CreateMutexA,
         [] {
             SetLastError(0);
             EXPECT_EQ(CreateMutexA(nullptr, TRUE, "ostrel-fault-test-mutex"), nullptr);
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(kCode));
         }},
        {Call::CloseHandle,
         [] {
             HANDLE h = CreateMutexA(nullptr, FALSE, nullptr);
             EXPECT_EQ(CloseHandle(h), FALSE);
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(kCode));
             EXPECT_EQ(CloseHandle(h), TRUE);  // the failed call closed nothing
         }},
        {Call::WideCharToMultiByte,
         [] {
             char out[4] = {'x', 'x', 'x', 'x'};
             EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", 2, out, 4, nullptr, nullptr), 0);
             EXPECT_EQ(GetLastError(), static_cast<DWORD>(kCode));
             EXPECT_EQ(out[0], 'x');
         }},
        {Call::EnumDeviceInfo,
         [manager] {
             IEnumWIA_DEV_INFO* other = nullptr;
             EXPECT_EQ(manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &other), kCode);
             EXPECT_EQ(other, nullptr);
         }},
        {Call::EnumReset,
         [e] {
             EXPECT_EQ(e->Reset(), kCode);
             IWiaPropertyStorage* next = nullptr;
             EXPECT_EQ(e->Next(1, &next, nullptr), S_FALSE);  // still at the end: nothing was reset
         }},
        {Call::EnumNext,
         [e] {
             EXPECT_EQ(e->Reset(), S_OK);
             IWiaPropertyStorage* next = nullptr;
             EXPECT_EQ(e->Next(1, &next, nullptr), kCode);
             EXPECT_EQ(next, nullptr);
             ASSERT_EQ(e->Next(1, &next, nullptr), S_OK);  // the failed call did not advance
             next->Release();
         }},
        {Call::ReadMultiple,
         [storage] {
             PROPSPEC setup{};
             setup.ulKind = PRSPEC_PROPID;
             setup.propid = WIA_DIP_DEV_ID;
             PROPVARIANT value{};
             value.vt = VT_UI2;
             EXPECT_EQ(storage->ReadMultiple(1, &setup, &value), kCode);
             EXPECT_EQ(value.vt, VT_UI2);
         }},
        {Call::CreateDevice,
         [manager, id] {
             IWiaItem* other = nullptr;
             EXPECT_EQ(manager->CreateDevice(id, &other), kCode);
             EXPECT_EQ(other, nullptr);
         }},
        {Call::QueryExtras,
         [root] {
             void* other = nullptr;
             EXPECT_EQ(root->QueryInterface(IID_IWiaItemExtras, &other), kCode);
             EXPECT_EQ(other, nullptr);
             EXPECT_EQ(root->QueryInterface(IID_IWiaItem, &other), S_OK);  // only the extras request fails
             static_cast<IUnknown*>(other)->Release();
         }},
        {Call::Escape,
         [extras, escapes] {
             BYTE buffer[40] = {};
             DWORD actual = 77;
             EXPECT_EQ(extras->Escape(0x100, buffer, 38, buffer, 40, &actual), kCode);
             EXPECT_EQ(*escapes, 0);  // the handler never saw it
             EXPECT_EQ(actual, 77u);
         }},
    };
    // The enumerator stands at the end for the Reset case.
    IWiaPropertyStorage* rest = nullptr;
    ASSERT_EQ(e->Next(1, &rest, nullptr), S_FALSE);
    for (const FailedCall& c : cases) {
        SCOPED_TRACE(ostrel::standin::CallName(c.call));
        const uint64_t calls = ostrel::standin::CallCount(c.call);
        Fault fault(c.call, 1, kCode);
        c.run();
        EXPECT_EQ(fault.Hits(), 1u);
        EXPECT_GT(ostrel::standin::CallCount(c.call), calls);
    }

    extras->Release();
    root->Release();
    SysFreeString(id);
    storage->Release();
    e->Release();
    manager->Release();
    CoUninitialize();
}

TEST_F(FaultTest, EnumNextCanBeToldToEndTheEnumerationEarly) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ostrel::standin::AddDevice(ostrel::standin::CameraDevice("ONE", "x"));
    IWiaDevMgr* manager = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                               reinterpret_cast<void**>(&manager)),
              S_OK);
    IEnumWIA_DEV_INFO* e = nullptr;
    ASSERT_EQ(manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &e), S_OK);
    {
        Fault end(Call::EnumNext, 1, S_FALSE);
        IWiaPropertyStorage* storage = nullptr;
        EXPECT_EQ(e->Next(1, &storage, nullptr), S_FALSE);
        EXPECT_EQ(storage, nullptr);
    }
    e->Release();
    manager->Release();
    CoUninitialize();
}

}  // namespace
