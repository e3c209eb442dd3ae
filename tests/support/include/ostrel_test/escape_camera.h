// Table devices of the Linux stand-in whose escape entry is a function of the
// test: the scripted cameras' filler of the device table.
#pragma once

#include <ostrel_standin/control.h>
#include <ostrel_standin/device.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ostrel::test {

using EscapeFunction =
    std::function<HRESULT(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual)>;

// The device table of an EscapeCamera: the device context is its function.
// The escape entry lets what the function throws through, so that tests can
// show what the stand-in makes of a device that breaks the table's rule.
inline const ostrel_device_ops kEscapeFunctionOps = {
    OSTREL_DEVICE_OPS_VERSION,
    nullptr,  // open: the function is the connection
    nullptr,  // close
    [](void* connection, DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
        return (*static_cast<EscapeFunction*>(connection))(code, in, inSize, out, outSize, actual);
    },
    nullptr,  // read_event
};

// ostrel::standin::CameraDevice's six properties, with `escape` answering
// IWiaItemExtras::Escape.
inline ostrel::standin::DeviceConfig EscapeCamera(const std::string& deviceId, const std::string& pnpId,
                                                  EscapeFunction escape) {
    return ostrel::standin::CameraDevice(deviceId, pnpId, &kEscapeFunctionOps,
                                         std::make_shared<EscapeFunction>(std::move(escape)));
}

}  // namespace ostrel::test
