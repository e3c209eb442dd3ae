// USB cameras as devices of the WIA device manager: the six discovery
// properties from what enumeration read, and a connection that is the PTP
// session of the USB layer.
#include "internal.h"

#include <ostrel_protocol/protocol.h>
#include <ostrel_usb/usb.h>

namespace ostrel::standin::detail {

namespace {

class UsbConnection final : public Connection {
public:
    explicit UsbConnection(std::unique_ptr<ostrel::usb::Session> session) : session_(std::move(session)) {}
    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                   DWORD* actual) override {
        return session_->Escape(escapeCode, in, inSize, out, outSize, actual);
    }

private:
    std::unique_ptr<ostrel::usb::Session> session_;
};

class UsbDevice final : public Device {
public:
    explicit UsbDevice(std::shared_ptr<const ostrel::usb::Camera> camera) : camera_(std::move(camera)) {
        const ostrel::usb::CameraInfo& info = camera_->info();
        properties_ = {
            Property::Text(WIA_DIP_DEV_ID, info.deviceId),
            Property::Text(WIA_DIP_DEV_NAME, info.name),
            Property::Text(WIA_DIP_DEV_DESC, info.description),
            Property::Number(WIA_DIP_DEV_TYPE, VT_I4, ostrel::protocol::kCameraDeviceType),
            Property::Text(WIA_DIP_PORT_NAME, info.portName),
            Property::Text(WIA_DIP_PNP_ID, info.pnpId),
        };
    }

    const std::vector<Property>& Properties() const override { return properties_; }

    HRESULT Open(ConnectionPtr* connection) const override {
        std::unique_ptr<ostrel::usb::Session> session;
        const HRESULT hr = camera_->Open(&session);
        if (FAILED(hr)) return hr;
        try {
            *connection = std::make_shared<UsbConnection>(std::move(session));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    std::shared_ptr<const ostrel::usb::Camera> camera_;
    std::vector<Property> properties_;
};

}  // namespace

std::vector<DevicePtr> UsbDevices() {
    std::vector<DevicePtr> devices;
    for (auto& camera : ostrel::usb::Enumerate()) devices.push_back(std::make_shared<UsbDevice>(std::move(camera)));
    return devices;
}

}  // namespace ostrel::standin::detail
