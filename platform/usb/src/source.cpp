// The USB device source: every device with a still-image interface, with the
// properties WIA reports for an image device.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace ostrel::usb {

namespace {

using detail::ContextPtr;
using detail::Pipes;

// Finds the still-image interface and its bulk and interrupt endpoints.
bool FindPipes(libusb_device* device, Pipes* pipes) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 &&
        libusb_get_config_descriptor(device, 0, &config) != 0)
        return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass != kImageClass || alt.bInterfaceSubClass != kImageSubclass ||
                alt.bInterfaceProtocol != kImageProtocol)
                continue;
            Pipes p;
            p.interface = alt.bInterfaceNumber;
            p.altSetting = alt.bAlternateSetting;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
                const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
                if (type == LIBUSB_TRANSFER_TYPE_BULK && in && p.bulkIn == 0) {
                    p.bulkIn = ep.bEndpointAddress;
                    p.packetSize = static_cast<uint16_t>(ep.wMaxPacketSize & 0x7FF);
                } else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && p.bulkOut == 0) {
                    p.bulkOut = ep.bEndpointAddress;
                } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && p.interruptIn == 0) {
                    p.interruptIn = ep.bEndpointAddress;
                }
            }
            if (p.bulkIn != 0 && p.bulkOut != 0 && p.packetSize != 0) {
                *pipes = p;
                found = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::string ReadString(libusb_device_handle* handle, uint8_t index) {
    if (handle == nullptr || index == 0) return {};
    unsigned char text[256];
    const int n = libusb_get_string_descriptor_ascii(handle, index, text, sizeof text);
    return n > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n)) : std::string();
}

std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

class UsbCamera final : public Camera {
public:
    UsbCamera(ContextPtr context, libusb_device* device, const Pipes& pipes, CameraInfo info)
        : context_(std::move(context)), device_(libusb_ref_device(device)), pipes_(pipes), info_(std::move(info)) {}
    ~UsbCamera() override { libusb_unref_device(device_); }
    UsbCamera(const UsbCamera&) = delete;
    UsbCamera& operator=(const UsbCamera&) = delete;

    const CameraInfo& info() const override { return info_; }
    HRESULT Open(std::unique_ptr<Session>* session) const override {
        return detail::OpenSession(context_, device_, pipes_, session);
    }

private:
    ContextPtr context_;
    libusb_device* device_;
    Pipes pipes_;
    CameraInfo info_;
};

CameraInfo Describe(libusb_device* device, const libusb_device_descriptor& descriptor) {
    CameraInfo info;
    info.vendorId = descriptor.idVendor;
    info.productId = descriptor.idProduct;
    info.bus = libusb_get_bus_number(device);
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    for (int i = 0; i < depth; ++i) {
        if (i != 0) info.ports += '.';
        info.ports += std::to_string(ports[i]);
    }
    if (depth <= 0) info.ports = "0";

    // The strings need the device open; a device this user may not open is
    // still listed, without them.
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) handle = nullptr;
    info.manufacturer = ReadString(handle, descriptor.iManufacturer);
    info.name = ReadString(handle, descriptor.iProduct);
    info.serial = ReadString(handle, descriptor.iSerialNumber);
    if (handle != nullptr) libusb_close(handle);

    const std::string location = std::to_string(info.bus) + "-" + info.ports;
    if (info.name.empty()) info.name = "USB still-image camera";
    info.description = info.manufacturer.empty() ? std::string("Still-image camera on USB")
                                                 : info.manufacturer + " still-image camera on USB";
    info.portName = "usb:" + location;
    // Without a serial, the location stands in for it, as Windows does with
    // an instance path.
    const std::string instance = info.serial.empty() ? location : info.serial;
    info.pnpId = "\\\\?\\usb#vid_" + Hex4(info.vendorId) + "&pid_" + Hex4(info.productId) + "#" + instance +
                 "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    info.deviceId = "usb:" + location + ":" + Hex4(info.vendorId) + ":" + Hex4(info.productId) + ":" + info.serial;
    return info;
}

}  // namespace

bool Enabled() {
    const char* value = std::getenv("OSTREL_USB");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

Timeouts ConfiguredTimeouts() {
    Timeouts timeouts;
    const char* value = std::getenv("OSTREL_USB_TIMEOUT_MS");
    if (value != nullptr && *value != '\0') {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(value, &end, 10);
        if (end != nullptr && *end == '\0' && ms > 0 && ms <= 600000) {
            timeouts.command = timeouts.data = timeouts.response = static_cast<unsigned>(ms);
        }
    }
    return timeouts;
}

std::vector<std::shared_ptr<const Camera>> Enumerate() {
    std::vector<std::shared_ptr<const Camera>> cameras;
    if (!Enabled()) return cameras;

    // A machine without a USB bus in sysfs has nothing to list: spare it the
    // setting up of a libusb context (most of an open's time there).
    if (access("/sys/bus/usb/devices", F_OK) != 0) return cameras;

    // A context of its own for each enumeration: its device list is a fresh
    // scan of the bus, whatever hotplug events are still on their way.
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != 0) return cameras;
    const ContextPtr context = std::make_shared<detail::Context>(raw);

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(raw, &list);
    if (count < 0) return cameras;
    try {
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device_descriptor descriptor;
            Pipes pipes;
            if (libusb_get_device_descriptor(list[i], &descriptor) != 0 || !FindPipes(list[i], &pipes)) continue;
            cameras.push_back(std::make_shared<UsbCamera>(context, list[i], pipes, Describe(list[i], descriptor)));
        }
    } catch (...) {
        cameras.clear();  // out of memory: no USB devices this time
    }
    libusb_free_device_list(list, 1);
    std::sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) {
        return a->info().bus != b->info().bus ? a->info().bus < b->info().bus : a->info().ports < b->info().ports;
    });
    return cameras;
}

}  // namespace ostrel::usb
