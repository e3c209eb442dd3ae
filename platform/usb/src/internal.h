// Shared by the device source and the transport: the libusb context that an
// enumeration made, and what a camera's descriptors say about its pipes.
#pragma once

#include <ostrel_usb/usb.h>

#include <libusb.h>

#include <cstdint>
#include <memory>

namespace ostrel::usb::detail {

// One libusb context, alive while any camera or session found through it is.
class Context {
public:
    explicit Context(libusb_context* context) : context_(context) {}
    ~Context() { libusb_exit(context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    libusb_context* get() const { return context_; }

private:
    libusb_context* context_;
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

// Opens `device`, claims the interface of `pipes` and opens a PTP session.
HRESULT OpenSession(ContextPtr context, libusb_device* device, const Pipes& pipes,
                    std::unique_ptr<Session>* session);

// The HRESULT for a libusb error code (docs/usb.md).
HRESULT FromLibusb(int error);

}  // namespace ostrel::usb::detail
