// The kit under load: threads that each drive a camera of their own, every
// answer checked against that camera; processes racing to open one key; and
// thousands of open/operate/close cycles that must leave nothing behind.
#include "operations.h"

#include <ostrel_platform/platform.h>
#include <ostrel_standin/control.h>
#include <ostrel_test/child_process.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {
namespace {

constexpr unsigned kThreads = 16;
constexpr unsigned kRounds = 40;        // per thread, each round every operation once
constexpr unsigned kRacers = 8;
constexpr unsigned kRaceRounds = 100;
constexpr unsigned kCycles = 3000;
constexpr unsigned kCycleClears = 24;   // cycles that clear a file (the rest run the other operations)

std::string Key(const char* what, unsigned n) { return ProcessKey(("LOAD" + std::string(what)).c_str(), n); }

TEST(Load, ThreadsWithACameraEachSeeOnlyTheirOwnAnswers) {
    const LeakCheck leaks;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const unsigned tag = 10 + t;
            sim::VirtualCamera camera(DistinctCamera(Key("T", t), tag, kRounds));
            const unsigned depth = ostrel::standin::ComDepth();
            CamHandle h{};
            ASSERT_EQ(osl_CamOpen(camera.serial().c_str(), &h), OSL_S_OK);
            Tally tally;
            for (unsigned round = 0; round < kRounds; ++round) {
                for (const Operation& op : kOperations) {
                    SCOPED_TRACE(testing::Message() << "thread " << t << " round " << round << " " << op.name);
                    ASSERT_EQ(op.run(&h, camera, tag, tally), OSL_S_OK);
                    ASSERT_EQ(h.lastPairLarge, op.largePair ? 1u : 0u);
                    ASSERT_EQ(h.lastRequestLength, op.requestLength);
                }
            }
            EXPECT_EQ(camera.commandsServed(), tally.commands);
            EXPECT_EQ(camera.files().size(), sim::DefaultFiles().size()) << "every clearable file cleared";
            EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
            EXPECT_EQ(ostrel::standin::ComDepth(), depth);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(leaks.Leaks(), "");
}

TEST(Load, ProcessesRacingToOpenOneKeyHaveOneWinnerEachRound) {
    const std::string key = Key("RACE", 0);
    // Racing openers in processes of their own, driven line by line.
    std::vector<std::unique_ptr<ChildProcess>> racers;
    for (unsigned i = 0; i < kRacers; ++i)
        racers.push_back(std::make_unique<ChildProcess>(HolderProgram(), std::vector<std::string>{"key", key}));
    char okText[16], refusedText[16];
    std::snprintf(okText, sizeof okText, "0x%08X", static_cast<unsigned>(OSL_S_OK));
    std::snprintf(refusedText, sizeof refusedText, "0x%08X", static_cast<unsigned>(OSL_E_INVALIDARG));

    std::vector<unsigned> wins(kRacers, 0);
    for (unsigned round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (auto& r : racers) r->Send("open\n");  // all at once: each is waiting for its line
        unsigned winners = 0;
        for (unsigned i = 0; i < kRacers; ++i) {
            const std::string reply = racers[i]->ReadLine();
            if (reply == okText) {
                ++winners;
                ++wins[i];
            } else {
                EXPECT_EQ(reply, refusedText) << "racer " << i;
            }
        }
        EXPECT_EQ(winners, 1u);
        for (auto& r : racers) r->Send("close\n");
        for (auto& r : racers) ASSERT_EQ(r->ReadLine(), "closed");
    }
    for (auto& r : racers) {
        r->CloseInput();
        EXPECT_EQ(r->Wait(), 0);
    }
    unsigned total = 0;
    for (unsigned w : wins) total += w;
    EXPECT_EQ(total, kRaceRounds);
}

// Resident memory of this process in bytes.
uint64_t Resident() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    if (f == nullptr) return 0;
    if (std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(Load, OpenOperateCloseCyclesLeaveNothingBehind) {
    constexpr unsigned kTag = 99;
    sim::VirtualCamera camera(DistinctCamera(Key("CYC", 0), kTag, kCycleClears));
    const LeakCheck leaks;
    const unsigned depth = ostrel::standin::ComDepth();
    Tally tally;
    constexpr unsigned kWarmUp = 100;
    uint64_t warm = 0;
    for (unsigned cycle = 0; cycle < kCycles; ++cycle) {
        // Every operation in turn; once the clearable files are gone, the
        // clear's turns go to the next operation.
        const Operation* op = &kOperations[cycle % 8];
        if (op->op == sim::Op::Clear && tally.cleared == kCycleClears) op = &kOperations[1 + cycle % 7];
        SCOPED_TRACE(testing::Message() << "cycle " << cycle << " " << op->name);
        CamHandle h{};
        ASSERT_EQ(osl_CamOpen(camera.serial().c_str(), &h), OSL_S_OK);
        ASSERT_EQ(op->run(&h, camera, kTag, tally), OSL_S_OK);
        ASSERT_EQ(osl_CamClose(&h), OSL_S_OK);
        ASSERT_EQ(leaks.Leaks(), "");
        ASSERT_EQ(ostrel::standin::ComDepth(), depth);
        if (cycle + 1 == kWarmUp) warm = Resident();
    }
    EXPECT_EQ(camera.commandsServed(), tally.commands);
    const uint64_t end = Resident();
    std::printf("resident after %u cycles: %llu KiB, after %u: %llu KiB\n", kWarmUp,
                static_cast<unsigned long long>(warm / 1024), kCycles, static_cast<unsigned long long>(end / 1024));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_SANITIZED 1
#endif
#endif
#if defined(OSTREL_SANITIZED)
    // A sanitizer keeps freed memory in quarantine and shadow: resident
    // memory says nothing about the kit there, the live counters above do.
    (void)end;
#else
    EXPECT_LE(end, warm + 1024 * 1024) << "resident memory grows with the cycles";
#endif
}

}  // namespace
}  // namespace ostrel::test
