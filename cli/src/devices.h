// `ostrel devices`: the devices of the WIA device manager as open's discovery
// judges them, and which one a device key selects, from the camera listing
// library's walk (ostrel_walk_devices).
#pragma once

#include <ostrel/ostrel.hpp>

#include <cstdio>
#include <string>

namespace ostrel::cli {

// What connecting to the selected device did, in words: "connects", or
// "fails: ..." with the result's message.
std::string ConnectText(const ostrel::DeviceReport& device);

// Lists the devices on `out` and says which one open takes for `key` (empty:
// no key given), as text or as one JSON document. Returns an exit code.
int Devices(const ostrel::Api& api, const std::string& key, std::FILE* out, bool json);

// Why open found no camera for `key` although discovery takes a device: the
// device's name and port and what connecting to it failed with (another
// program holds it, it was unplugged, ...). Empty when no device is taken or
// it connects now.
std::string WhyNotOpened(const ostrel::Api& api, const std::string& key);

}  // namespace ostrel::cli
