// The camera listing (ostrel_devices.dll) against the machine's own COM
// runtime, WIA service and kernel mutexes (Wine's under test).
#include "wintest.h"

#include <ostrel/devices.h>
#include <ostrel_platform/platform.h>
#include <ostrel_test/child_process.h>
#include <ostrel_test/leak_check.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace ostrel::test;

TEST(DevicesAgainstWia, ListsWhatTheServiceAnswersAndLeavesNothingBehind) {
    const int32_t service = OpenResultForUnknownKey();
    ASSERT_TRUE(ComUninitialized());
    const LeakCheck before;
    OstrelCameraInfo camera;
    std::memset(&camera, 0x5A, sizeof camera);
    uint32_t count = 99;
    const int32_t listed = ostrel_list_cameras(&camera, 1, &count);
    if (service < 0) {
        EXPECT_EQ(static_cast<uint32_t>(listed), static_cast<uint32_t>(service));
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(static_cast<unsigned char>(camera.key[0]), 0x5Au);
    } else {
        EXPECT_EQ(listed, OSL_S_OK);
    }
    EXPECT_TRUE(ComUninitialized()) << "the listing left COM initialised on the thread";
    EXPECT_EQ(before.Leaks(), "");
    EXPECT_EQ(ostrel_list_cameras(nullptr, 1, &count), OSL_E_POINTER);
}

TEST(DevicesAgainstWia, KeyHeldSeesAMutexOfAnyProcessAndCreatesNone) {
    const std::string key = NewKey();
    EXPECT_EQ(ostrel_key_held(key.c_str()), 0);
    EXPECT_FALSE(MutexExists(key)) << "the probe created the mutex";

    HANDLE mine = CreateMutexA(nullptr, TRUE, key.c_str());
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ostrel_key_held(key.c_str()), 1);
    CloseHandle(mine);
    EXPECT_EQ(ostrel_key_held(key.c_str()), 0);

    ChildProcess holder(HolderProgram(), {"mutex", key});
    ASSERT_EQ(holder.ReadLine(), "new");
    EXPECT_EQ(ostrel_key_held(key.c_str()), 1);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(ostrel_key_held(key.c_str()), 0);

    EXPECT_EQ(ostrel_key_held(nullptr), OSL_E_INVALIDARG);
    EXPECT_EQ(ostrel_key_held((key + "\\sub").c_str()), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

}  // namespace
