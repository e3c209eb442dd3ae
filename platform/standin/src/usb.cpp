// USB cameras as devices of the WIA device manager: the six discovery
// properties from what enumeration read, and the USB layer's device table,
// whose connection is the camera's PTP session.
#include "internal.h"

#include <ostrel_protocol/protocol.h>
#include <ostrel_usb/usb.h>

namespace ostrel::standin::detail {

namespace {

std::vector<Property> CameraProperties(const ostrel::usb::CameraInfo& info) {
    return {
        TextProperty(WIA_DIP_DEV_ID, info.deviceId),
        TextProperty(WIA_DIP_DEV_NAME, info.name),
        TextProperty(WIA_DIP_DEV_DESC, info.description),
        NumberProperty(WIA_DIP_DEV_TYPE, VT_I4, ostrel::protocol::kCameraDeviceType),
        TextProperty(WIA_DIP_PORT_NAME, info.portName),
        TextProperty(WIA_DIP_PNP_ID, info.pnpId),
    };
}

}  // namespace

std::vector<DevicePtr> UsbDevices() {
    std::vector<DevicePtr> devices;
    for (auto& camera : ostrel::usb::Enumerate()) {
        std::vector<Property> properties = CameraProperties(camera->info());
        devices.push_back(std::make_shared<const Device>(std::move(properties), &ostrel::usb::kCameraOps,
                                                         std::const_pointer_cast<ostrel::usb::Camera>(camera)));
    }
    return devices;
}

}  // namespace ostrel::standin::detail
