// What every operation checks before it calls the camera, one row per
// export: its arguments (null handle, null outputs, values out of range), in
// that order before the test for an open handle; then the buffers of its
// pair. A refused call writes none of the caller's outputs, except the
// lengths that a call without buffers reports as 0, and makes no escape call.
#include <ostrel/ostrel.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ostrel::test::CameraOptions;
using ostrel::test::LeakCheck;
using ostrel::test::ScriptedCamera;

namespace {

// The caller's storage for the outputs of every export, each byte set to a
// value the operations never write.
struct Outputs {
    CamCanSetInfo5 list;
    CamDataGrp5 group5;
    CamDataGrp4 group4;
    uint8_t status[32];
    uint32_t statusLength;
    PictFileInfo2 info;
    int32_t fileCount;
    uint8_t* rawData;
    uint32_t rawLength;
    uint8_t* data;
    uint32_t length;
};

Outputs Callers() {
    Outputs o;
    std::memset(static_cast<void*>(&o), 0xC5, sizeof o);
    return o;
}

template <typename T>
bool Same(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The outputs that differ, by name; empty when none does.
std::string Differences(const Outputs& a, const Outputs& b) {
    std::string names;
    auto check = [&names](bool same, const char* name) {
        if (!same) names += std::string(names.empty() ? "" : ", ") + name;
    };
    check(Same(a.list, b.list), "list");
    check(Same(a.group5, b.group5), "group5");
    check(Same(a.group4, b.group4), "group4");
    check(Same(a.status, b.status), "status");
    check(Same(a.statusLength, b.statusLength), "statusLength");
    check(Same(a.info, b.info), "info");
    check(Same(a.fileCount, b.fileCount), "fileCount");
    check(Same(a.rawData, b.rawData), "rawData");
    check(Same(a.rawLength, b.rawLength), "rawLength");
    check(Same(a.data, b.data), "data");
    check(Same(a.length, b.length), "length");
    return names;
}

// The pointer, or null to make the argument invalid.
template <typename T>
T* Unless(bool invalid, T* pointer) {
    return invalid ? nullptr : pointer;
}

struct Operation {
    const char* name;
    // Calls the export on `h` with the outputs in `o`; `bad` = n > 0 makes its
    // nth checked argument invalid (a null output or a value out of range).
    OSL_RESULT (*call)(CamHandle* h, Outputs& o, int bad);
    int badArguments;  // how many arguments `bad` can make invalid
    bool large;        // the buffer pair it runs on
    // False when a call without buffers keeps lastPairLarge as it was (the
    // pair is recorded only once its buffers are found).
    bool pairRecordedWithoutBuffers;
    // What a call without buffers writes to the outputs; null: nothing.
    void (*writtenWithoutBuffers)(Outputs& o);
};

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

const Operation kOperations[] = {
    {"ClearImageDBSignle", [](CamHandle* h, Outputs&, int) { return osl_ClearImageDBSignle(h, 0); }, 0, false,
     false, nullptr},
    {"GetCamDataGrp5",
     [](CamHandle* h, Outputs& o, int bad) { return osl_GetCamDataGrp5(h, Unless(bad == 1, &o.group5)); }, 1, false,
     true, nullptr},
    {"GetCamDataGrp4",
     [](CamHandle* h, Outputs& o, int bad) { return osl_GetCamDataGrp4(h, Unless(bad == 1, &o.group4)); }, 1, false,
     true, nullptr},
    {"GetCamStatus2",
     [](CamHandle* h, Outputs& o, int bad) {
         return osl_GetCamStatus2(h, 0, 0, 0, Unless(bad == 1, o.status), sizeof o.status,
                                  Unless(bad == 2, &o.statusLength));
     },
     2, true, true, [](Outputs& o) { o.statusLength = 0; }},
    {"GetCamCanSetInfo5",
     [](CamHandle* h, Outputs& o, int bad) { return osl_GetCamCanSetInfo5(h, Unless(bad == 1, &o.list)); }, 1, true,
     true, nullptr},
    {"GetPictFileInfo2",
     [](CamHandle* h, Outputs& o, int bad) {
         return osl_GetPictFileInfo2(h, Unless(bad == 1, &o.info), 1, Unless(bad == 2, &o.fileCount),
                                     Unless(bad == 3, &o.rawData), Unless(bad == 4, &o.rawLength));
     },
     4, false, true, [](Outputs& o) { o.rawLength = 0; }},
    {"GetCamViewFrame",
     [](CamHandle* h, Outputs& o, int bad) {
         return osl_GetCamViewFrame(h, Unless(bad == 1, &o.data), Unless(bad == 2, &o.length));
     },
     2, true, true, nullptr},
    // The last argument invalid: a second value of 0.
    {"GetPartialMovieFile",
     [](CamHandle* h, Outputs& o, int bad) {
         return osl_GetPartialMovieFile(h, 1, 2, bad == 3 ? 0 : 3, Unless(bad == 1, &o.data),
                                        Unless(bad == 2, &o.length));
     },
     3, true, true, nullptr},
};

class Preconditions : public ::testing::TestWithParam<Operation> {
protected:
    void TearDown() override { EXPECT_EQ(leaks_.Leaks(), ""); }

    const Operation& op_ = GetParam();
    Outputs outputs_ = Callers();
    LeakCheck leaks_;
};

TEST_P(Preconditions, NullHandleIsAnInvalidArgument) {
    EXPECT_EQ(op_.call(nullptr, outputs_, 0), OSL_E_INVALIDARG);
    EXPECT_EQ(Differences(outputs_, Callers()), "");
}

TEST_P(Preconditions, InvalidArgumentsAreRefusedWithoutACall) {
    ScriptedCamera camera;
    const CamHandle before = *camera.handle();
    for (int bad = 1; bad <= op_.badArguments; ++bad) {
        SCOPED_TRACE("argument " + std::to_string(bad));
        EXPECT_EQ(op_.call(camera.handle(), outputs_, bad), OSL_E_INVALIDARG);
    }
    EXPECT_TRUE(Same(*camera.handle(), before));
    EXPECT_TRUE(camera.calls().empty());
    EXPECT_EQ(Differences(outputs_, Callers()), "");
}

// The argument tests come before the test for an open handle.
TEST_P(Preconditions, ClosedHandleHasNoInterface) {
    ScriptedCamera camera;
    ASSERT_EQ(camera.Close(), OSL_S_OK);
    const CamHandle before = *camera.handle();
    for (int bad = 1; bad <= op_.badArguments; ++bad) {
        SCOPED_TRACE("argument " + std::to_string(bad));
        EXPECT_EQ(op_.call(camera.handle(), outputs_, bad), OSL_E_INVALIDARG);
    }
    EXPECT_EQ(op_.call(camera.handle(), outputs_, 0), OSL_E_NOINTERFACE);
    EXPECT_TRUE(Same(*camera.handle(), before));
    EXPECT_TRUE(camera.calls().empty());
    EXPECT_EQ(Differences(outputs_, Callers()), "");
}

TEST_P(Preconditions, MissingBuffersFailBeforeTheCamera) {
    ScriptedCamera camera(CameraOptions{.buffers = false});
    CamHandle* h = camera.handle();
    ASSERT_TRUE(camera.open());
    ASSERT_EQ(h->smallRequest, nullptr);
    // Start from the other pair, so that recording the pair shows.
    const uint32_t otherPair = op_.large ? 0u : 1u;
    h->lastPairLarge = otherPair;
    EXPECT_EQ(op_.call(h, outputs_, 0), OSL_E_FAIL);
    EXPECT_EQ(h->lastPairLarge, op_.pairRecordedWithoutBuffers ? 1u - otherPair : otherPair);
    EXPECT_EQ(h->lastCommandValid, 0u);
    EXPECT_EQ(h->lastRequestLength, 0u);
    EXPECT_EQ(h->lastResponseLength, 0u);
    EXPECT_TRUE(camera.calls().empty());
    Outputs expected = Callers();
    if (op_.writtenWithoutBuffers != nullptr) op_.writtenWithoutBuffers(expected);
    EXPECT_EQ(Differences(outputs_, expected), "");
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, Preconditions, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) { return std::string(info.param.name); });

}  // namespace
