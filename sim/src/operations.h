// The operations the camera answers: their command-line names, the
// parameters each request may carry and the data phase it must name.
#pragma once

#include <ostrel_sim/virtual_camera.h>

#include <cstdint>

namespace ostrel::sim::detail {

struct OpInfo {
    Op op;
    const char* name;
    uint32_t minParams;
    uint32_t maxParams;
    // The data phase the request names. An operation without data accepts
    // the no-data phase and the read phase (a read of nothing).
    uint32_t phase;
    bool standard;  // a standard operation: its response carries session and transaction ids
};

// The operation of `code`, or null for one the camera does not know.
const OpInfo* FindOp(uint16_t code);

// Every operation, vendor ones first, and how many there are.
const OpInfo* AllOps(size_t* count);

}  // namespace ostrel::sim::detail
