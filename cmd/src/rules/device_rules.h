// Discovery's judgement of one WIA device: which properties it reads, how it
// turns the PnP identifier into the text it searches, and the tests that
// decide whether a device key takes the device. Open and `ostrel devices`
// both judge through here, so the program explains exactly what open does.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::cmd {

// The device properties read for every device, in this order, in one call.
enum DeviceSlot : unsigned { kDevId, kDevName, kDevDesc, kDevType, kPortName, kPnpId, kDeviceSlotCount };
inline constexpr PROPID kDeviceProperties[kDeviceSlotCount] = {
    WIA_DIP_DEV_ID, WIA_DIP_DEV_NAME, WIA_DIP_DEV_DESC, WIA_DIP_DEV_TYPE, WIA_DIP_PORT_NAME, WIA_DIP_PNP_ID,
};

// Room for the identifier text: 255 bytes and the NUL. Longer identifiers
// are refused rather than cut.
inline constexpr uint32_t kIdTextSize = 256;

// "VID_" and the vendor id digits of the supported cameras.
extern const char kVendorMarker[];

// What the rules look at of one device.
struct DeviceFacts {
    bool nameIsText = false;  // WIA_DIP_DEV_NAME is a text
    uint32_t type = 0;        // WIA_DIP_DEV_TYPE as a 32-bit number whatever its tag; empty is 0
    bool pnpIsText = false;   // WIA_DIP_PNP_ID is a text
    uint32_t pnpLength = 0;   // its length in characters
    // The PnP identifier as upper-cased 8-bit text. Read only when
    // NeedsIdText(facts); may be null otherwise.
    const char* idText = nullptr;
};

// Why a device is or is not taken, in the order the tests are made.
enum class Verdict : uint8_t {
    kTaken,             // every test passes: open takes this device (the first such one)
    kKeyTooShort,       // the key has fewer than OSL_MIN_DEVICE_KEY_LENGTH characters: open refuses it
    kNoName,            // the device name is not a text
    kNotCamera,         // the device type is not a digital camera with subtype 0
    kNoPnpId,           // the PnP identifier is not a text
    kIdTooLong,         // the identifier has kIdTextSize characters or more
    kNoVendorMarker,    // the identifier text lacks kVendorMarker
    kNoProductMarker,   // ... lacks "PID_"
    kProductNot2,       // product digit 4 is not '2'
    kProduct25or26,     // product digits 2 and 3 are "25" or "26"
    kProduct40or41,     // product digits 2 and 3 are "40" or "41"
    kKeyAbsent,         // the key does not occur in the identifier text
    kSupported,         // no key was given; the device passes every test of its own
};

struct Judgement {
    Verdict verdict = Verdict::kNoName;
    // "PID_" and the four product characters (missing ones NUL), filled once
    // the vendor and product markers were found.
    char product[9] = {};
    bool HasProduct() const { return product[0] != '\0'; }
};

// True when `key` has at least OSL_MIN_DEVICE_KEY_LENGTH characters; reads
// no further than that.
bool IsLongEnoughKey(const char* key);

// True when JudgeDevice reads facts.idText: the device is a candidate and its
// identifier fits the text.
bool NeedsIdText(const DeviceFacts& facts);

// Judges one device for `key` (null: judge the device alone, without the key
// tests). Pure: no platform calls, nothing but the facts and the texts.
Judgement JudgeDevice(const DeviceFacts& facts, const char* key, const char* vendorMarker = kVendorMarker);

// A property value that discovery takes as a text.
inline bool IsText(const PROPVARIANT& value) { return value.vt == VT_BSTR; }

// The device type as discovery reads it: the value's 32 bits, whatever its
// tag (an empty value reads 0).
inline uint32_t DeviceTypeOf(const PROPVARIANT& value) { return static_cast<uint32_t>(value.lVal); }

// Judges the device whose six property values were read in kDeviceProperties
// order (all empty when the read failed) for `key`, as discovery does: the
// PnP identifier is converted to text (ANSI code page, upper-cased a-z) only
// for a candidate whose identifier fits kIdTextSize.
Judgement JudgeValues(const PROPVARIANT* values, const char* key);

}  // namespace ostrel::cmd
