// Releasing a settable-values item array: the loop that the command
// library's osl_FreeArrayMemory runs, and that the settable-values operation
// runs on a list it built but cannot hand out.
#pragma once

#include <ostrel/ostrel.h>

#include <cstdint>

namespace ostrel::ops {

// Frees the value block of every item with a non-zero valueCount and a
// non-null block (setting it null), then the item array itself, with the COM
// task allocator. A null array frees nothing.
void ReleaseCanSetItems(CanSetItem* items, uint32_t itemCount);

}  // namespace ostrel::ops
