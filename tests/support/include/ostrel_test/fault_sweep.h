// Fault sweeps over the Linux stand-in: every platform call of one path
// failed in turn, kind by kind and the 1st, 2nd, ... call of each kind, until
// a run makes fewer calls of that kind than the fault waits for.
#pragma once

#include <ostrel_standin/control.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace ostrel::test {

inline constexpr unsigned kCallKinds = static_cast<unsigned>(ostrel::standin::Call::Count_);
using CallCounts = std::array<uint64_t, kCallKinds>;

// Runs attempt(call, nth), which fails the nth call of `call` (counted from
// the fault's creation) while the path runs once and returns whether that
// call was made, for every kind of call and nth = 1, 2, ... until an attempt
// makes fewer calls. The run that made fewer is the attempt without a fault.
// Returns the calls of each kind that the path made.
template <class Attempt>
CallCounts SweepEveryCall(Attempt attempt, uint64_t mostCallsOfAKind = 64) {
    CallCounts made{};
    for (unsigned k = 0; k < kCallKinds; ++k) {
        const auto call = static_cast<ostrel::standin::Call>(k);
        uint64_t nth = 1;
        for (; nth <= mostCallsOfAKind; ++nth) {
            SCOPED_TRACE(std::string(ostrel::standin::CallName(call)) + " #" + std::to_string(nth) + " fails");
            if (!attempt(call, nth)) break;
        }
        EXPECT_LE(nth, mostCallsOfAKind) << ostrel::standin::CallName(call) << " made without end";
        made[k] = nth - 1;
    }
    return made;
}

// Call counts from a list; kinds not named are 0.
inline CallCounts Calls(std::initializer_list<std::pair<ostrel::standin::Call, uint64_t>> calls) {
    CallCounts c{};
    for (const auto& [call, n] : calls) c[static_cast<unsigned>(call)] = n;
    return c;
}

inline void ExpectCalls(const CallCounts& made, const CallCounts& expected) {
    for (unsigned k = 0; k < kCallKinds; ++k)
        EXPECT_EQ(made[k], expected[k]) << "calls of " << ostrel::standin::CallName(static_cast<ostrel::standin::Call>(k));
}

}  // namespace ostrel::test
