// Every operation of the kit as one call against a virtual camera, with the
// answer checked against that camera's own state: shared by the fault sweeps
// and the load tests.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_sim/virtual_camera.h>

#include <cstdint>
#include <string>

namespace ostrel::test {

// What a camera under test has been asked so far, as the caller knows it: the
// camera counts the same things, so any command of another handle that
// reached this camera shows up as a mismatch.
struct Tally {
    uint32_t commands = 0;  // commands answered by this camera
    uint32_t frames = 0;    // view frames served
    uint32_t cleared = 0;   // clearable files cleared so far
};

// A camera of its own for test `tag`: the serial, the state the answers are
// built from and the movie file handles all depend on the tag, so answers of
// two cameras never agree by chance. It holds `clearable` extra pictures
// (handles ClearableHandle(tag, 0..)) for the clear operation to remove.
sim::Config DistinctCamera(const std::string& serial, unsigned tag, unsigned clearable);
uint32_t ClearableHandle(unsigned tag, unsigned index);

struct Operation {
    sim::Op op;
    const char* name;
    bool largePair;          // the buffer pair the command goes through
    uint32_t requestLength;  // bytes sent: the request header, and the clear's write data
    // One call with arguments that `round` varies. When it succeeds, every
    // output is compared with `camera` and `tally` (gtest expectations), and
    // the tally is brought up to date.
    OSL_RESULT (*run)(CamHandle* handle, const sim::VirtualCamera& camera, unsigned tag, Tally& tally);
};

// The eight operations, in the camera's order.
extern const Operation kOperations[8];

}  // namespace ostrel::test
