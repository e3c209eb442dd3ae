// osl_CamOpen against the machine's own COM runtime and WIA service (Wine's
// under test, whose device enumerator cannot be reset): open returns what the
// service's answer calls for, and leaves nothing behind that the caller
// cannot free: no buffers, no COM initialisation, no mutex.
#include "wintest.h"

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>
#include <ostrel_test/leak_check.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using ostrel::test::LeakCheck;
using namespace ostrel::test;

::testing::AssertionResult AllZero(const CamHandle& handle) {
    static const CamHandle zero{};
    if (std::memcmp(&handle, &zero, sizeof handle) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the record is not all zero";
}

TEST(OpenAgainstWia, ReturnsWhatTheServiceAnswersAndLeavesNothingBehind) {
    const int32_t expected = OpenResultForUnknownKey();
    RecordProperty("service_answer", ::testing::PrintToString(static_cast<uint32_t>(expected)));
    ASSERT_TRUE(ComUninitialized());
    const LeakCheck before;
    const std::string key = NewKey();

    // The second open of the same key is refused unless the first one closed
    // its mutex.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(::testing::Message() << "open #" << round);
        CamHandle handle = GarbageHandle();
        EXPECT_EQ(static_cast<uint32_t>(osl_CamOpen(key.c_str(), &handle)), static_cast<uint32_t>(expected));
        if (expected == OSL_S_NO_CAMERA)
            EXPECT_TRUE(AllZero(handle));
        else
            ExpectFailedOpenRecord(handle);
        EXPECT_FALSE(MutexExists(key)) << "open left the key's mutex behind";
        EXPECT_TRUE(ComUninitialized()) << "open left COM initialised on the thread";
    }
    EXPECT_EQ(before.Leaks(), "");
}

TEST(OpenAgainstWia, OnAMultiThreadedApartmentReturnsCoInitializesCode) {
    // Open's CoInitialize asks for a single-threaded apartment, which a thread
    // of the multi-threaded apartment refuses: open fails with that code and
    // leaves the thread's own COM initialisation alone.
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        const HRESULT refusal = CoInitialize(nullptr);
        ASSERT_TRUE(FAILED(refusal)) << "this COM runtime lets an MTA thread enter an STA";
        const LeakCheck before;
        const std::string key = NewKey();

        CamHandle handle = GarbageHandle();
        EXPECT_EQ(static_cast<uint32_t>(osl_CamOpen(key.c_str(), &handle)), static_cast<uint32_t>(refusal));
        ExpectFailedOpenRecord(handle);
        EXPECT_FALSE(MutexExists(key));
        EXPECT_EQ(before.Leaks(), "");

        // Still in the multi-threaded apartment, entered once.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_TRUE(ComUninitialized());
    }).join();
}

TEST(OpenAgainstWia, RefusesAKeyWhoseMutexExists) {
    const std::string key = NewKey();
    HANDLE held = CreateMutexA(nullptr, TRUE, key.c_str());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(GetLastError(), 0u);
    const LeakCheck before;

    CamHandle handle = GarbageHandle();
    EXPECT_EQ(static_cast<uint32_t>(osl_CamOpen(key.c_str(), &handle)), static_cast<uint32_t>(OSL_E_INVALIDARG));
    ExpectFailedOpenRecord(handle);
    EXPECT_TRUE(ComUninitialized());
    EXPECT_EQ(before.Leaks(), "");

    // Open closed the handle it got to our mutex: once ours is closed the
    // name is free.
    EXPECT_TRUE(MutexExists(key));
    CloseHandle(held);
    EXPECT_FALSE(MutexExists(key));
}

}  // namespace
