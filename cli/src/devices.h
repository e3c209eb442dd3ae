// `ostrel devices`: the devices of the WIA device manager as open's discovery
// judges them, and which one a device key selects.
#pragma once

#include <ostrel_discovery/discovery.h>

#include <cstdio>
#include <string>

namespace ostrel::cli {

// What discovery makes of one device, in words.
std::string VerdictText(const ostrel::discovery::Judgement& judgement);

// Lists the devices on `out` and says which one open takes for `key` (empty:
// no key given), as text or as one JSON document. Returns an exit code.
int Devices(const std::string& key, std::FILE* out, bool json);

// Why open found no camera for `key` although discovery takes a device: the
// device's name and port and what connecting to it failed with (another
// program holds it, it was unplugged, ...). Empty when no device is taken or
// it connects now.
std::string WhyNotOpened(const std::string& key);

}  // namespace ostrel::cli
