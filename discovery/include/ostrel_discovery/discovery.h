// Discovery: how the kit finds the camera that a device key selects among the
// WIA devices. One module for open (OSTREL_cmd), the camera listing
// (ostrel_devices), `ostrel devices` and the tests, so that they all walk,
// judge and connect the same way:
//
//   Session      COM on the calling thread and the WIA device manager, for a
//                caller that is not the kit (open keeps COM initialised for
//                the handle it returns).
//   DeviceWalk   the devices in WIA's order: EnumDeviceInfo, Reset, then one
//                Next and one ReadMultiple of kDeviceProperties per device.
//   JudgeValues  the rules that decide whether a key selects a device
//                (JudgeDevice is their pure half, over DeviceFacts).
//   Connect      the selected device's IWiaItemExtras: its identifier read
//                again, CreateDevice, QueryInterface.
//   FindCamera   open's search: the first selected device, connected.
//
// Static library, symbols hidden: nothing of it reaches an export table.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_protocol/device_id.h>
#include <ostrel_platform/platform.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::discovery {

// The identifier facts discovery judges by (ostrel_protocol/device_id.h).
using ostrel::protocol::IsCameraSerial;
using ostrel::protocol::kIdTextSize;
using ostrel::protocol::kMaxCameraSerialLength;
using ostrel::protocol::kSerialPrefixLength;

// ------------------------------------------------------------------ rules

// The device properties read for every device, in this order, in one call.
enum DeviceSlot : unsigned { kDevId, kDevName, kDevDesc, kDevType, kPortName, kPnpId, kDeviceSlotCount };
inline constexpr PROPID kDeviceProperties[kDeviceSlotCount] = {
    WIA_DIP_DEV_ID, WIA_DIP_DEV_NAME, WIA_DIP_DEV_DESC, WIA_DIP_DEV_TYPE, WIA_DIP_PORT_NAME, WIA_DIP_PNP_ID,
};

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

// Why a key selects a device or not, in the order the tests are made.
enum class Verdict : uint8_t {
    kSelected,          // every test passes: open takes this device (the first such one)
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
};

// True when `key` has at least OSL_MIN_DEVICE_KEY_LENGTH characters; reads
// no further than that.
bool IsLongEnoughKey(const char* key);

// True when JudgeDevice reads facts.idText: the device is a candidate (a
// named digital camera with a PnP identifier that fits the text).
bool NeedsIdText(const DeviceFacts& facts);

// Judges one device for `key` (null: judge the device alone, without the key
// tests). Pure: no platform calls, nothing but the facts and the texts.
Judgement JudgeDevice(const DeviceFacts& facts, const char* key, const char* vendorMarker = kVendorMarker);

// A property value that discovery takes as a text.
inline bool IsText(const PROPVARIANT& value) { return value.vt == VT_BSTR; }

// The device type as discovery reads it: the value's 32 bits, whatever its
// tag (an empty value reads 0).
inline uint32_t DeviceTypeOf(const PROPVARIANT& value) { return static_cast<uint32_t>(value.lVal); }

// The identifier text of a device: its PnP identifier converted to 8-bit
// text (ANSI code page) and upper-cased a-z, as the key is searched in it.
struct IdText {
    char text[kIdTextSize] = {};
};

// Judges the device whose six property values were read in kDeviceProperties
// order (all empty when the read failed) for `key`, as open does: the PnP
// identifier is converted to text only for a candidate. The text goes to
// `idText` when given (empty for a device that is no candidate).
Judgement JudgeValues(const PROPVARIANT* values, const char* key, IdText* idText = nullptr);

// ------------------------------------------------------------------- walk

// COM on the calling thread (CoInitialize) and the device manager
// (CoCreateInstance, local server). The destructor releases the manager and
// balances the COM initialisation, unless KeepCom() was called.
class Session {
public:
    Session() = default;
    ~Session() { End(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The code of the first step that fails (a manager reported without an
    // interface is E_NOINTERFACE), else S_OK. FailedCall() names the step.
    HRESULT Start();
    const char* FailedCall() const { return failedCall_; }
    IWiaDevMgr* manager() const { return manager_; }

    void ReleaseManager();
    // COM stays initialised on the thread after the session ends (open's
    // handle balances it in close).
    void KeepCom() { comInitialized_ = false; }
    // Releases the manager, then balances the COM initialisation.
    void End();

private:
    bool comInitialized_ = false;
    IWiaDevMgr* manager_ = nullptr;
    const char* failedCall_ = nullptr;
};

// One device of a walk: its property store (null when the enumerator gave
// none), the six values (empty when the read failed or there is no store)
// and what the rules make of them for the walk's key.
class Device {
public:
    Device() = default;
    ~Device() { Release(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    IWiaPropertyStorage* store() const { return store_; }
    const PROPVARIANT* values() const { return values_; }
    const PROPVARIANT& value(DeviceSlot slot) const { return values_[slot]; }
    // ReadMultiple's result; E_FAIL without a property store.
    HRESULT read() const { return read_; }
    bool readable() const { return store_ != nullptr && SUCCEEDED(read_); }
    const Judgement& judgement() const { return judgement_; }
    bool selected() const { return judgement_.verdict == Verdict::kSelected; }
    // The identifier text judged (empty for a device that is no candidate).
    const char* idText() const { return idText_.text; }
    // Position in WIA's order, from 1.
    uint32_t number() const { return number_; }

    // Frees the six values (the store stays).
    void FreeValues();
    // Frees the values and releases the store.
    void Release();

private:
    friend class DeviceWalk;
    IWiaPropertyStorage* store_ = nullptr;
    PROPVARIANT values_[kDeviceSlotCount] = {};
    HRESULT read_ = E_FAIL;
    Judgement judgement_;
    IdText idText_;
    uint32_t number_ = 0;
};

// The devices of the manager in WIA's order.
class DeviceWalk {
public:
    explicit DeviceWalk(IWiaDevMgr* manager) : manager_(manager) {}
    ~DeviceWalk();
    DeviceWalk(const DeviceWalk&) = delete;
    DeviceWalk& operator=(const DeviceWalk&) = delete;

    // EnumDeviceInfo, then Reset: S_OK, or the code of the step that failed
    // (FailedCall() names it). A successful enumeration without an
    // enumerator has no devices.
    HRESULT Start();
    const char* FailedCall() const { return failedCall_; }

    // The next device into `device` (whose previous device is released
    // first), read and judged for `key` (null: each device alone). False
    // when the enumerator has no more (Next answers anything but S_OK).
    bool Next(const char* key, Device* device);
    // The next device, not read (no values, not judged): a device that open
    // does not look at.
    bool Skip(Device* device);

private:
    bool Advance(Device* device);

    IWiaDevMgr* manager_;
    IEnumWIA_DEV_INFO* devices_ = nullptr;
    uint32_t count_ = 0;
    const char* failedCall_ = nullptr;
};

// The step of Connect that failed.
enum class ConnectStep : uint8_t {
    kNone,            // connected
    kReadId,          // reading WIA_DIP_DEV_ID again failed (hr)
    kNoId,            // the identifier is no text (or a null one)
    kCreateDevice,    // CreateDevice failed (hr), or succeeded without a root item (E_NOINTERFACE)
    kQueryExtras,     // the root item has no IWiaItemExtras (hr)
};

struct Connection {
    IWiaItemExtras* extras = nullptr;  // the caller's reference when step is kNone
    ConnectStep step = ConnectStep::kNone;
    HRESULT hr = S_OK;
};

// Connects to the device of `store`: its identifier read anew, the device
// created from it, its root item's IWiaItemExtras (the root is released).
Connection Connect(IWiaDevMgr* manager, IWiaPropertyStorage* store);

// Open's search: walks the devices for `key` and connects to the first one
// selected, which ends the search whether or not it connects. Returns 0 with
// the device's IWiaItemExtras in *extras; 1 when no device was selected or
// the selected one did not connect (also when the enumerator failed
// part-way); or the negative code of EnumDeviceInfo or Reset.
HRESULT FindCamera(IWiaDevMgr* manager, const char* key, IWiaItemExtras** extras);

// ------------------------------------------------------------------- keys

// A key that selects exactly camera `index` of `idTexts`, the identifier
// texts of the cameras that pass every test but the key's, in WIA's order:
// the camera's serial (the part after the one that holds the vendor marker,
// parts split at '\\' and '#') when it has a key's length and occurs in no
// other camera's text, else the part that holds the vendor marker (the
// model, e.g. VID_xxxx&PID_xxxx&MI_00) on the same terms. Printable ASCII
// and never a '\\' (the key names a mutex, and a name with one is not
// created). False (key empty) when neither part will do.
bool SelectingKey(const char* const* idTexts, size_t count, size_t index, IdText* key);

// Whether some program has `key` open: 1 when a mutex of that name exists
// (probed with OpenMutexA, which never creates one; also when it exists but
// may not be opened), 0 when none exists, E_INVALIDARG for a null key,
// another negative code when the probe failed.
HRESULT KeyHeld(const char* key);

}  // namespace ostrel::discovery
