// Shared pieces of the platform behaviour tests. These tests run against the
// Linux stand-in and, built with mingw-w64, against the Windows API itself
// (Wine's in CI): they state what Windows does, and the stand-in must match.
//
// Checks of the stand-in's own bookkeeping (live counters, device table,
// faults) have no Windows counterpart. Inline ones are wrapped in
// STANDIN_ONLY(...); whole tests of that kind live in the stand-in-only
// files (see CMakeLists.txt).
#pragma once

#include <ostrel_platform/platform.h>
#include <ostrel_test/leak_check.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#define OSTREL_TEST_STANDIN 0
#else
#define OSTREL_TEST_STANDIN 1
#include <ostrel_standin/control.h>
#endif

#if OSTREL_TEST_STANDIN
#define STANDIN_ONLY(...) __VA_ARGS__
#else
#define STANDIN_ONLY(...) ((void)0)
#endif

// UTF-16 text literals and strings: WCHAR is char16_t on the stand-in and a
// 16-bit wchar_t on Windows.
#if defined(_WIN32)
#define WIDE(text) L##text
#else
#define WIDE(text) u##text
#endif

namespace ostrel::test {

using WString = std::basic_string<WCHAR>;

// True when the Windows API under test is Wine's.
bool UnderWine();

// COM initialisation depth of the calling thread. On Windows it is measured
// by taking the thread's initialisations apart and putting them back in the
// same apartment mode, so call it only while the thread holds no COM object.
unsigned ComDepth();

// The system's ANSI code page, what CP_ACP converts with. The stand-in's is
// UTF-8, as on a Windows system set to use UTF-8 for its ANSI code page.
UINT AnsiCodePage();

// Leaves the calling test with a skip and the reason when the Windows API
// under test is Wine's and Wine is known to differ from Windows there.
#define SKIP_UNDER_WINE(reason)                                                   \
    do {                                                                          \
        if (::ostrel::test::UnderWine()) GTEST_SKIP() << "Wine differs: " reason; \
    } while (0)

// Rows of a table of cases that Wine answers differently from Windows. Under
// Wine such a row is passed over; the test then ends as skipped with the rows
// and reasons (failures of other rows still fail it).
class WineRows {
public:
    // True when the row is to be passed over: it has a reason and this is Wine.
    bool PassOver(const char* row, const char* reason) {
        if (reason == nullptr || !UnderWine()) return false;
        passed_ += std::string(passed_.empty() ? "" : "; ") + row + ": " + reason;
        return true;
    }
    void Report() {
        if (!passed_.empty()) GTEST_SKIP() << "Wine differs: " << passed_;
    }

private:
    std::string passed_;
};

// Fixture of every platform test: the thread leaves COM as it found it, and
// on the stand-in every object the shared leak checker counts is gone again
// when a test ends (the stand-in counts the COM depth too). On Windows the
// depth is measured here, and nothing else: the task allocator's spy would
// see the BSTR cache keep freed strings' blocks.
#if OSTREL_TEST_STANDIN
using PlatformTest = LeakFreeTest;
#else
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override { depth_ = ComDepth(); }
    void TearDown() override { EXPECT_EQ(ComDepth(), depth_) << "COM initialisation left open"; }
    unsigned depth_ = 0;
};
#endif

// A test with COM initialised and the WIA device manager created;
// `AddDevices()` runs before the manager is created (the stand-in's tests
// fill their device table there).
class DeviceManagerTest : public PlatformTest {
protected:
    virtual void AddDevices() {}
    void SetUp() override {
        PlatformTest::SetUp();
        AddDevices();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                                   reinterpret_cast<void**>(&manager_)),
                  S_OK);
    }
    void TearDown() override {
        if (manager_ != nullptr) manager_->Release();
        CoUninitialize();
        PlatformTest::TearDown();
    }

    IWiaDevMgr* manager_ = nullptr;
};

// The device identifier that a property store reports.
inline WString DeviceIdOf(IWiaPropertyStorage* storage) {
    PROPSPEC id{};
    id.ulKind = PRSPEC_PROPID;
    id.propid = WIA_DIP_DEV_ID;
    PROPVARIANT value{};
    EXPECT_EQ(storage->ReadMultiple(1, &id, &value), S_OK);
    EXPECT_EQ(value.vt, VT_BSTR);
    WString text(value.bstrVal, SysStringLen(value.bstrVal));
    PropVariantClear(&value);
    return text;
}

// Device identifiers that `e` gives from here on, one Next(1) at a time; the
// end of the list is S_FALSE with the output cleared.
inline std::vector<WString> Drain(IEnumWIA_DEV_INFO* e) {
    std::vector<WString> ids;
    for (;;) {
        IWiaPropertyStorage* storage = reinterpret_cast<IWiaPropertyStorage*>(e);  // must be overwritten
        const HRESULT hr = e->Next(1, &storage, nullptr);
        if (hr != S_OK) {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(storage, nullptr);
            return ids;
        }
        ids.push_back(DeviceIdOf(storage));
        storage->Release();
    }
}

}  // namespace ostrel::test
