#include <ostrel_cli/results.h>

#include <ostrel/ostrel.h>
#include <ostrel_protocol/fields.h>

#include <cstdio>

namespace ostrel::cli {

namespace {

struct Known {
    uint32_t value;
    const char* name;
    const char* meaning;
};

constexpr Known kKnown[] = {
    {0x00000000u, "S_OK", "success"},
    {0x00000001u, "S_NO_CAMERA", "no camera that the device key selects could be opened"},
    {0x80070057u, "E_INVALIDARG",
     "an argument is invalid: a null pointer or a zero value, a device key shorter than 16 characters, "
     "or a device key that is already open"},
    {0x80004003u, "E_POINTER", "a required output pointer is null"},
    {0x80004002u, "E_NOINTERFACE", "the camera handle is not open"},
    {0x8007000Eu, "E_OUTOFMEMORY",
     "out of memory or out of room: the handle is already open, a buffer is too small for the answer, "
     "or the camera sent an empty settings list"},
    {0x80004005u, "E_FAIL", "the camera handle has no command buffers (they could not be allocated at open)"},
    {0x8000000Au, "E_PENDING", "no command has reached the camera since the handle was opened"},
    {0x8007000Du, "E_INVALID_DATA",
     "the camera's answer does not fit its own layout or the buffer it arrived in (a wrong length or offset)"},
    {0xA000A081u, "E_CHECKSUM", "the camera's answer failed its checksum (or the camera answered 0xA081)"},
    {0x80004001u, "E_NOTIMPL", "the platform does not implement the call"},
    {0x80070002u, "ERROR_FILE_NOT_FOUND",
     "a component of the platform was not found (is the image acquisition service installed?)"},
    {0x80070005u, "E_ACCESSDENIED", "access to the device was denied"},
    {0x8007001Fu, "ERROR_GEN_FAILURE", "the device attached to the system is not functioning"},
    {0x80070015u, "ERROR_NOT_READY", "the device is not ready"},
    {0x8007007Au, "ERROR_INSUFFICIENT_BUFFER", "the device's answer does not fit the response buffer"},
    {0x8007048Fu, "ERROR_DEVICE_NOT_CONNECTED", "the camera is not connected: it was unplugged or switched off"},
    {0x800700AAu, "ERROR_BUSY",
     "the camera is busy: another program holds it (close that program or stop its service, see docs/usb.md)"},
    {0x80070079u, "ERROR_SEM_TIMEOUT", "the camera did not answer in time"},
    {0x8007045Du, "ERROR_IO_DEVICE", "the camera stalled the transfer (the stall was cleared)"},
    {0x800401F0u, "CO_E_NOTINITIALIZED", "COM is not initialised on this thread"},
    {0x80010106u, "RPC_E_CHANGED_MODE", "COM is already initialised on this thread in another apartment mode"},
    {0x80040154u, "REGDB_E_CLASSNOTREG", "the image acquisition service is not available"},
    {0x8000FFFFu, "E_UNEXPECTED", "unexpected failure of the platform"},
};

std::string Hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

}  // namespace

ResultText DescribeResult(int32_t result) {
    const auto value = static_cast<uint32_t>(result);
    for (const Known& k : kKnown)
        if (k.value == value) return {k.name, k.meaning};
    if (OSL_IS_CAMERA_CODE(result) && (value & 0x0FFF0000u) == 0) {
        const auto code = static_cast<uint16_t>(value & 0xFFFFu);
        const char* name = protocol::ResponseCodeName(code);
        std::string text = "CAMERA " + Hex(code, 4);
        if (name != nullptr) text += std::string(" (") + name + ")";
        return {text, "the camera refused the operation with PTP response code " + Hex(code, 4) +
                          (name != nullptr ? std::string(", ") + name : std::string())};
    }
    if (result > 0)
        return {"S_POSITIVE", "the escape call returned a positive code, so the camera's answer was not used"};
    return {"PLATFORM_ERROR", "the platform's call failed with this code"};
}

std::string ResultMessage(int32_t result) {
    const ResultText t = DescribeResult(result);
    return t.name + " (" + Hex(static_cast<uint32_t>(result), 8) + "): " + t.meaning;
}

}  // namespace ostrel::cli
