// Facts of a camera's device identifier: the room for the PnP identifier
// text that discovery searches, and the serial that a camera of ours
// carries in it, USB\VID_xxxx&PID_xxxx\SERIAL, which selects it as its
// device key. Discovery judges identifiers by them; the virtual camera and
// the stand-in's OSTREL_VIRTUAL_CAMERAS check serials with them before a
// device exists.
#pragma once

#include <ostrel/ostrel.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::protocol {

// Room for the identifier text that discovery searches: 255 characters and
// the NUL. A device with a longer PnP identifier is skipped, not cut.
inline constexpr uint32_t kIdTextSize = 256;

// What stands before the serial in the PnP identifier: "USB\VID_xxxx&PID_xxxx\".
inline constexpr size_t kSerialPrefixLength = sizeof "USB\\VID_0000&PID_0000\\" - 1;

// The longest serial whose PnP identifier discovery still reads.
inline constexpr size_t kMaxCameraSerialLength = kIdTextSize - 1 - kSerialPrefixLength;

// A serial our camera can carry: it is also the device key that selects the
// camera, so it has a key's length, its identifier fits the text discovery
// searches, and it is made of upper-case letters and digits, which
// discovery's upper-casing leaves as they are.
inline bool IsCameraSerial(std::string_view s) {
    if (s.size() < OSL_MIN_DEVICE_KEY_LENGTH || s.size() > kMaxCameraSerialLength) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace ostrel::protocol
