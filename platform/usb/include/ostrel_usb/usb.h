// Still-image cameras on the USB bus, through libusb: the device source that
// the stand-in's WIA device manager lists after its table, and the PTP
// transport behind IWiaItemExtras::Escape for such a camera.
//
// Nothing here starts a thread. libusb's Linux backend runs a udev monitor
// thread of its own while one of its contexts is alive; the process's context
// lives from the first enumeration that reaches the bus until the process
// ends (the stand-in that carries this layer is never unloaded), or, when a
// camera is still open then, until it is released.
//
// fork() is safe at any moment, also while another thread enumerates: the
// child finds the layer's lock free, leaves the parent's context, devices
// and sessions alone (calls through a session it inherited give
// kNotConnected), and its first enumeration makes a context of its own.
#pragma once

#include <ostrel_standin/device.h>
#include <ostrel_standin/win32.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::usb {

// What each failure of the layer returns (docs/usb.md has the table).
namespace result {
// The camera was unplugged; every later call on the handle gives it too.
inline constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
// Another program holds the camera's interface.
inline constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);
// The device node may not be opened by this user.
inline constexpr HRESULT kAccessDenied = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
// A phase did not complete in its time.
inline constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
// An endpoint stalled; the stall was cleared and the handle is usable.
inline constexpr HRESULT kStalled = HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
// The camera's answer broke the container rules (short or malformed
// container, babble, a response that is not one).
inline constexpr HRESULT kProtocol = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
// The data phase was larger than the response room; it was read and dropped.
inline constexpr HRESULT kTooLarge = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
// The camera refused to open a session.
inline constexpr HRESULT kNoSession = HRESULT_FROM_WIN32(ERROR_NOT_READY);
// libusb or the kernel ran out of memory for a transfer.
inline constexpr HRESULT kNoMemory = E_OUTOFMEMORY;
}  // namespace result

// Still-image interface: class 6, subclass 1, protocol 1.
inline constexpr uint8_t kImageClass = 6;
inline constexpr uint8_t kImageSubclass = 1;
inline constexpr uint8_t kImageProtocol = 1;

// Per-phase timeouts of one transaction, in milliseconds.
struct Timeouts {
    unsigned command = 2000;
    unsigned data = 10000;  // for each transfer of the data phase
    unsigned response = 5000;
};

// What enumeration learnt of one camera. Texts are UTF-8 without control
// characters (those the camera sent show as U+FFFD).
struct CameraInfo {
    std::string deviceId;     // "usb:<bus>-<ports>:<vid>:<pid>:<serial>"
    std::string name;         // product string
    std::string description;  // "<manufacturer> still-image camera on USB"
    std::string portName;     // "usb:<bus>-<ports>", e.g. "usb:1-3.2"
    std::string pnpId;        // \\?\usb#vid_xxxx&pid_xxxx#INSTANCE#{6bdd1fc6-...}
    std::string serial;       // empty when the camera has none or it may not be an instance id
    std::string manufacturer;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t bus = 0;
    std::string ports;        // "3.2"
    std::vector<uint8_t> portNumbers;  // {3, 2}
};

// A camera found by one enumeration.
class Camera {
public:
    virtual ~Camera() = default;
    virtual const CameraInfo& info() const = 0;
    // The device table's open (kCameraOps): opens the device, claims the
    // still-image interface and opens a session; *session is the connection
    // that kCameraOps' other entries take.
    virtual HRESULT Open(void** session) const = 0;
};

// The device table of a camera (ostrel_standin/device.h): its device context
// is the Camera (a `const Camera*`), a connection its PTP session. escape
// runs ESCAPE_PTP_VENDOR_COMMAND as one PTP transaction and
// ESCAPE_PTP_CLEAR_STALLS as stall recovery; close ends the session and
// releases the device.
extern const ostrel_device_ops kCameraOps;

// False when OSTREL_USB is "0": the layer lists nothing.
bool Enabled();

// Every USB device with a still-image interface, in bus order (bus, then
// port path). Empty when the layer is off or the machine has no USB support;
// never fails otherwise. A device's strings are read at the first
// enumeration that sees it plugged in.
std::vector<std::shared_ptr<const Camera>> Enumerate();

// Frees the process's libusb context and what enumeration learnt of each
// device (cameras and sessions still alive keep the context until they are
// released); the next enumeration starts afresh. The library does it when the
// process ends; the fuzz targets after each input.
void ReleaseBus();

// Timeouts from OSTREL_USB_TIMEOUT_MS (one value for every phase) or the
// defaults.
Timeouts ConfiguredTimeouts();

}  // namespace ostrel::usb
