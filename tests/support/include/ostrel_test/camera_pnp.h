// The PnP identifier of a supported camera, as the tests give it to the
// stand-in's devices: the build's vendor marker, a product and the key.
#pragma once

#include <ostrel_config/config.h>

#include <string>

namespace ostrel::test {

inline std::string CameraPnp(const std::string& key, const std::string& product = "0272") {
    return std::string("USB\\" OSTREL_VENDOR_MARKER "&PID_") + product + "\\" + key;
}

}  // namespace ostrel::test
