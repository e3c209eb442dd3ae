// Shared by the device source and the transport: the process's libusb
// context, what a camera's descriptors say about its pipes, and what its
// strings make of its identifiers.
#pragma once

#include <ostrel_usb/usb.h>

#include <libusb.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::usb::detail {

// One libusb context, alive while the source or any camera or session found
// through it holds it. In a child of fork it belongs to the parent: it is
// left as it is (libusb's monitor thread did not come along).
class Context {
public:
    explicit Context(libusb_context* context) : context_(context), owner_(getpid()) {}
    ~Context() {
        if (Owned()) libusb_exit(context_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    libusb_context* get() const { return context_; }
    bool Owned() const { return getpid() == owner_; }

private:
    libusb_context* context_;
    pid_t owner_;
};
using ContextPtr = std::shared_ptr<Context>;

// The still-image interface of a device and its endpoints.
struct Pipes {
    int interface = -1;
    int altSetting = 0;
    uint8_t bulkIn = 0;
    uint8_t bulkOut = 0;
    uint8_t interruptIn = 0;  // 0: none
    uint16_t packetSize = 512;  // wMaxPacketSize of the bulk-in endpoint
};

// Finds the still-image interface of `device` and its bulk and interrupt
// endpoints; false when it has none.
bool FindPipes(libusb_device* device, Pipes* pipes);

// A device's strings as it sent them: UTF-16 code units, unchecked.
struct DeviceStrings {
    std::u16string manufacturer, product, serial;
};

// Reads the three strings through `handle` in the device's first language.
// False when the device vanished meanwhile (to be read again); a string the
// device does not answer is empty.
bool ReadStrings(libusb_device_handle* handle, const libusb_device_descriptor& descriptor, DeviceStrings* strings);

// The code units of a string descriptor of which `received` bytes arrived;
// nullopt when it is none.
std::optional<std::u16string> DecodeString(const uint8_t* descriptor, size_t received);

// Whether a serial may be the device's instance id: not empty, no character
// below 0x20 or above 0x7F, no ',', and none of the identifiers' separators
// '#', '&', '\'.
bool UsableSerial(std::u16string_view serial);

// UTF-8 for showing: control characters (C0, DEL, C1) and unpaired
// surrogates become U+FFFD.
std::string DisplayText(std::u16string_view text);

// The properties of a still-image device from its strings, ids and place.
CameraInfo Describe(const DeviceStrings& strings, uint16_t vendorId, uint16_t productId, uint8_t bus,
                    const std::vector<uint8_t>& ports);

// Opens `device`, claims the interface of `pipes` and opens a PTP session:
// *session is a connection of kCameraOps.
HRESULT OpenSession(ContextPtr context, libusb_device* device, const Pipes& pipes, void** session);

// The HRESULT for a libusb error code (docs/usb.md).
HRESULT FromLibusb(int error);

}  // namespace ostrel::usb::detail
