// Helpers of the Windows tests (the failed-open record check is in
// ostrel_test/handle_checks.h).
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_test/handle_checks.h>

#include <string>

namespace ostrel::test {

// A device key unique per process and call: long enough for open, valid as a
// mutex name, and carried by no device.
std::string NewKey();

// True when a mutex of this name exists right now (in any process).
bool MutexExists(const std::string& name);

// What open must return for a key that no device carries, given what this
// machine's COM and WIA service answer to the discovery module's first steps:
// the code of the first of CoInitialize, CoCreateInstance, EnumDeviceInfo and
// Reset that fails, else 1 (no camera).
int32_t OpenResultForUnknownKey();

// True when the calling thread has no COM initialisation.
bool ComUninitialized();

// A closed record whose every other byte is garbage.
CamHandle GarbageHandle();

}  // namespace ostrel::test
