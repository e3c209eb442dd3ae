// Shared fixture of the stand-in tests: an empty device table, and every
// counted object that a test makes is gone again when it ends.
#pragma once

#include <ostrel_standin/control.h>

#include <gtest/gtest.h>

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostrel::standin::RemoveAllDevices();
        before_ = ostrel::standin::LiveCounts();
    }
    void TearDown() override {
        ostrel::standin::RemoveAllDevices();
        const ostrel::standin::Live now = ostrel::standin::LiveCounts();
        EXPECT_EQ(now.taskBlocks, before_.taskBlocks) << "task allocator blocks leaked";
        EXPECT_EQ(now.taskBytes, before_.taskBytes) << "task allocator bytes leaked";
        EXPECT_EQ(now.comObjects, before_.comObjects) << "COM objects leaked";
        EXPECT_EQ(now.bstrs, before_.bstrs) << "BSTRs leaked";
        EXPECT_EQ(now.mutexHandles, before_.mutexHandles) << "mutex handles leaked";
    }

    ostrel::standin::Live before_;
};
