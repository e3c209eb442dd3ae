// Finding the camera that a device key selects among the WIA devices.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>

namespace ostrel::cmd {

// Walks the devices of the device manager in WIA's order and takes the first
// digital camera whose upper-cased PnP identifier carries the vendor marker,
// a product identifier that passes the digit rules, and the device key.
// Returns 0 with the camera's IWiaItemExtras in handle->extras; 1 when no
// camera was taken (also when the enumeration or the taken device failed);
// or the negative code of EnumDeviceInfo or Reset.
HRESULT DiscoverCamera(IWiaDevMgr* manager, const char* deviceKey, CamHandle* handle);

}  // namespace ostrel::cmd
