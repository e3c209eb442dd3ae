// The USB device source over a fuzzed bus (fake_libusb.h): any number of
// devices with any descriptors (interfaces, settings, endpoints, packet
// sizes, port paths) and any strings, NUL and control characters included.
// The listing must hold together, the first two cameras open and close, and
// nothing of libusb may stay alive afterwards.
//
// Input: the bus stream (fake_libusb.h), from the device list on.
#include "fake_libusb.h"

#include <ostrel_usb/usb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace fake = ostrel::fuzz::fakeusb;

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz_usb_source: %s\n", what);
        std::abort();
    }
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool enabled = setenv("OSTREL_USB", "1", 1) == 0;
    (void)enabled;
    fake::Begin(data, size, fake::Bus::Source);
    {
        const auto cameras = ostrel::usb::Enumerate();
        for (size_t i = 0; i < cameras.size(); ++i) {
            const ostrel::usb::CameraInfo& info = cameras[i]->info();
            Check(info.portName == "usb:" + std::to_string(info.bus) + "-" + info.ports, "port name");
            Check(StartsWith(info.deviceId, info.portName + ":"), "device id");
            Check(StartsWith(info.pnpId, "\\\\?\\usb#vid_") &&
                      EndsWith(info.pnpId, "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"),
                  "PnP id");
            Check(!info.name.empty() && !info.description.empty(), "name and description");
            for (const std::string* text : {&info.name, &info.description, &info.manufacturer})
                for (const char c : *text) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a control character");
            // The instance id: the serial when it may be one, else the port path.
            const std::string location = info.portName.substr(4);
            Check(info.pnpId.find("#" + (info.serial.empty() ? location : info.serial) + "#{") != std::string::npos,
                  "instance id");
            for (const char c : info.serial)
                Check(c >= 0x20 && c != ',' && c != '#' && c != '&' && c != '\\', "serial character");
            if (i != 0) {
                const ostrel::usb::CameraInfo& before = cameras[i - 1]->info();
                Check(before.bus < info.bus || (before.bus == info.bus && before.portNumbers <= info.portNumbers),
                      "bus order");
            }
        }
        for (size_t i = 0; i < cameras.size() && i < 2; ++i) {
            const ostrel_device_ops& ops = ostrel::usb::kCameraOps;
            void* session = nullptr;
            const HRESULT hr = ops.open(const_cast<ostrel::usb::Camera*>(cameras[i].get()), &session);
            Check(SUCCEEDED(hr) == (session != nullptr), "a session exactly when open succeeds");
            if (session != nullptr) ops.close(session);
        }
    }
    ostrel::usb::ReleaseBus();  // the source keeps its context for the process otherwise
    fake::End();
    return 0;
}
