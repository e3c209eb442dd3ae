// Zero leaks: what the platform has alive now (task-allocator blocks, COM
// objects, BSTRs, mutex handles) and the calling thread's COM depth, compared
// with a snapshot. On Linux the stand-in counts everything. On Windows only
// what can be counted there is: task-allocator blocks through the
// allocator's spy hook, and the tests' own COM objects; the rest reads 0.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace ostrel::test {

struct LiveObjects {
    uint64_t taskBlocks = 0;
    uint64_t taskBytes = 0;
    uint64_t comObjects = 0;
    uint64_t bstrs = 0;
    uint64_t mutexHandles = 0;
    unsigned comDepth = 0;  // CoInitialize calls not yet undone on this thread
};

LiveObjects CountLive();

#if defined(_WIN32)
// The COM objects the tests make themselves (the scripted camera's
// interface): counted here, as Windows counts none for us.
std::atomic<uint64_t>& TestComObjects();
#endif

class LeakCheck {
public:
    LeakCheck() : before_(CountLive()) {}
    const LiveObjects& before() const { return before_; }
    // Empty when everything counted is as at construction, else a description.
    std::string Leaks() const;

private:
    LiveObjects before_;
};

// Every test starts and ends with an empty stand-in device table (where there
// is a stand-in) and leaves nothing alive and the COM depth as it found it.
class LeakFreeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    LeakCheck leaks_;
};

}  // namespace ostrel::test
