// Expectations on a camera handle record after osl_CamOpen, shared by the
// suites that open against the stand-in and against the Windows service.
#pragma once

#include <ostrel/ostrel.h>

#include <gtest/gtest.h>

namespace ostrel::test {

// Sizes and bookkeeping as every open that got past the argument tests
// leaves them, unless it returned 1.
inline void ExpectSizesAndBookkeeping(const CamHandle& h) {
    EXPECT_EQ(h.smallRequestSize, OSL_SMALL_REQUEST_SIZE);
    EXPECT_EQ(h.smallResponseSize, OSL_SMALL_RESPONSE_SIZE);
    EXPECT_EQ(h.largeRequestSize, OSL_LARGE_REQUEST_SIZE);
    EXPECT_EQ(h.largeResponseSize, OSL_LARGE_RESPONSE_SIZE);
    EXPECT_EQ(h.lastRequestLength, 0u);
    EXPECT_EQ(h.lastResponseLength, 0u);
    EXPECT_EQ(h.lastPairLarge, 0u);
    EXPECT_EQ(h.lastCommandValid, 0u);
}

// A failed open: closed, nothing held (no buffers either), sizes set.
inline void ExpectFailedOpenRecord(const CamHandle& h) {
    EXPECT_EQ(h.extras, nullptr);
    EXPECT_EQ(h.mutex, nullptr);
    EXPECT_EQ(h.smallRequest, nullptr);
    EXPECT_EQ(h.smallResponse, nullptr);
    EXPECT_EQ(h.largeRequest, nullptr);
    EXPECT_EQ(h.largeResponse, nullptr);
    ExpectSizesAndBookkeeping(h);
}

}  // namespace ostrel::test
