// The operations the camera answers: their command-line names and the data
// phase each request must name.
#pragma once

#include <ostrel_sim/virtual_camera.h>

#include <cstdint>

namespace ostrel::sim::detail {

struct OpInfo {
    Op op;
    const char* name;
    uint32_t numParams;
    uint32_t phase;
};

// The operation of `code`, or null for one the camera does not know.
const OpInfo* FindOp(uint16_t code);

}  // namespace ostrel::sim::detail
