// Every platform call that an operation or close makes, failed one at a
// time: for each kind of call the 1st, 2nd, ... call of that kind fails,
// until a run makes fewer calls of it than the fault waits for; that run
// must succeed. Each failure must give its documented code, leave the
// handle's record and bookkeeping right and the handle usable, and leave
// nothing alive beyond what the open handle owns.
#include "operations.h"

#include <ostrel_platform/platform.h>
#include <ostrel_standin/control.h>
#include <ostrel_test/fault_sweep.h>
#include <ostrel_test/process_key.h>
#include <ostrel_test/leak_check.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace ostrel::test {
namespace {

using ostrel::standin::Call;
using ostrel::standin::Fault;

constexpr HRESULT kFaultCode = E_ACCESSDENIED;

std::string Key() {
    static unsigned serial = 0;
    return ProcessKey("SWEEP", serial++);
}

bool AllZero(const CamHandle& h) {
    static const CamHandle zero{};
    return std::memcmp(&h, &zero, sizeof h) == 0;
}

class FaultSweep : public LeakFreeTest {};

class OperationSweep : public FaultSweep, public ::testing::WithParamInterface<Operation> {};

// The code a failed call gives, whichever operation makes it.
OSL_RESULT DocumentedCode(Call call) {
    switch (call) {
        case Call::Escape: return kFaultCode;  // the transport's own result, passed on
        case Call::CoTaskMemAlloc: return OSL_E_OUTOFMEMORY;
        default: return OSL_S_OK;  // no operation makes any other call
    }
}

TEST_P(OperationSweep, EachPlatformCallFailingInTurn) {
    const Operation& op = GetParam();
    constexpr unsigned kTag = 7;
    const CallCounts made = SweepEveryCall([&](Call call, uint64_t nth) {
        sim::VirtualCamera camera(DistinctCamera(Key(), kTag, 2));
        CamHandle h{};
        EXPECT_EQ(osl_CamOpen(camera.serial().c_str(), &h), OSL_S_OK);
        if (h.extras == nullptr) return false;
        const CamHandle opened = h;
        const LeakCheck owned;  // what the open handle owns
        Tally tally;

        OSL_RESULT result;
        bool hit;
        {
            Fault fault(call, nth, kFaultCode);
            result = op.run(&h, camera, kTag, tally);
            hit = fault.Hits() != 0;
        }
        const CamHandle after = h;
        EXPECT_EQ(result, hit ? DocumentedCode(call) : OSL_S_OK);
        // The handle's own fields stay, the bookkeeping names this command.
        EXPECT_EQ(after.extras, opened.extras);
        EXPECT_EQ(after.mutex, opened.mutex);
        EXPECT_EQ(after.smallRequest, opened.smallRequest);
        EXPECT_EQ(after.smallResponse, opened.smallResponse);
        EXPECT_EQ(after.largeRequest, opened.largeRequest);
        EXPECT_EQ(after.largeResponse, opened.largeResponse);
        EXPECT_EQ(after.smallRequestSize, opened.smallRequestSize);
        EXPECT_EQ(after.smallResponseSize, opened.smallResponseSize);
        EXPECT_EQ(after.largeRequestSize, opened.largeRequestSize);
        EXPECT_EQ(after.largeResponseSize, opened.largeResponseSize);
        EXPECT_EQ(after.lastCommandValid, 1u);
        EXPECT_EQ(after.lastPairLarge, op.largePair ? 1u : 0u);
        EXPECT_EQ(after.lastRequestLength, op.requestLength);
        EXPECT_EQ(owned.Leaks(), "");
        EXPECT_EQ(ostrel::standin::ComDepth(), leaks_.before().comDepth + 1);

        // A failure lasts one command: the next one goes through, and finds
        // the camera as the failed one left it.
        EXPECT_EQ(op.run(&h, camera, kTag, tally), OSL_S_OK);
        if (hit && call == Call::Escape) {
            EXPECT_EQ(after.lastResponseLength, 0u) << "no count was reported";
        } else if (hit) {  // the answer came, and the next one is the same
            EXPECT_EQ(after.lastResponseLength, h.lastResponseLength) << "the camera's count";
        }
        EXPECT_EQ(owned.Leaks(), "");

        EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
        EXPECT_TRUE(AllZero(h));
        EXPECT_EQ(leaks_.Leaks(), "");
        return hit;
    });

    // One escape call and nothing else; the settable-values list alone
    // allocates: its item array and a block per setting with values.
    uint64_t blocks = 0;
    if (op.op == sim::Op::Settings) {
        blocks = 1;
        for (const sim::Setting& s : DistinctCamera(Key(), kTag, 2).settings) blocks += s.count != 0 ? 1 : 0;
    }
    ExpectCalls(made, Calls({{Call::Escape, 1}, {Call::CoTaskMemAlloc, blocks}}));
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationSweep, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) { return info.param.name; });

// Close goes on past a failed call: a mutex handle that would not close is
// given up, and the record is zeroed all the same.
TEST_F(FaultSweep, CloseWithEachPlatformCallFailingInTurn) {
    const CallCounts made = SweepEveryCall([&](Call call, uint64_t nth) {
        sim::VirtualCamera camera(DistinctCamera(Key(), 3, 0));
        CamHandle h{};
        EXPECT_EQ(osl_CamOpen(camera.serial().c_str(), &h), OSL_S_OK);
        if (h.extras == nullptr) return false;
        const HANDLE mutex = h.mutex;
        EXPECT_NE(mutex, nullptr);
        OSL_RESULT result;
        bool hit;
        {
            Fault fault(call, nth, kFaultCode);
            result = osl_CamClose(&h);
            hit = fault.Hits() != 0;
        }
        EXPECT_EQ(result, OSL_S_OK);
        EXPECT_TRUE(AllZero(h));
        EXPECT_EQ(osl_CamClose(&h), OSL_E_NOINTERFACE);
        if (hit && call == Call::CloseHandle) {
            EXPECT_TRUE(CloseHandle(mutex)) << "the handle was left to us";
        }
        EXPECT_EQ(leaks_.Leaks(), "");

        // The key opens again.
        CamHandle again{};
        EXPECT_EQ(osl_CamOpen(camera.serial().c_str(), &again), OSL_S_OK);
        EXPECT_EQ(osl_CamClose(&again), OSL_S_OK);
        return hit;
    });
    ExpectCalls(made, Calls({{Call::CloseHandle, 1}}));
}

}  // namespace
}  // namespace ostrel::test
