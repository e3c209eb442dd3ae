// The table of result codes: every code with a name of its own, its name and
// what it means wherever it can arise (the kit's own checks, and the
// platform calls whose codes the kit passes on: COM and the device manager
// at open, the escape call of every operation). Adding a code is one row of
// kResults.
#include <ostrel/results.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

struct Row {
    uint32_t code;
    const char* name;
    const char* message;
};

constexpr Row kResults[] = {
    {0x00000000u, "S_OK", "success"},
    {0x00000001u, "S_NO_CAMERA", "no camera that the device key selects could be opened"},
    {0x80070057u, "E_INVALIDARG",
     "an argument is invalid: a null pointer or a zero value, a device key shorter than 16 characters, "
     "a device key that is already open, or arguments that a platform call refused"},
    {0x80004003u, "E_POINTER", "a required pointer is null"},
    {0x80004002u, "E_NOINTERFACE",
     "the camera handle is not open, or a platform object lacks an interface the kit needs"},
    {0x8007000Eu, "E_OUTOFMEMORY",
     "out of memory or out of room: the handle is already open, a buffer is too small for the answer, "
     "the camera sent an empty settings list, or the system ran out of memory"},
    {0x80004005u, "E_FAIL",
     "unspecified failure: a platform call (such as the camera's escape call) failed, or the camera handle "
     "has no command buffers (they could not be allocated at open)"},
    {0x8000000Au, "E_PENDING",
     "not available yet: no command has reached the camera since the handle was opened, or a platform call "
     "had no result yet"},
    {0x8007000Du, "E_INVALID_DATA",
     "the camera's answer does not fit its own layout or the buffer it arrived in (a wrong length or offset)"},
    {0xA000A081u, "E_CHECKSUM", "the camera's answer failed its checksum (or the camera answered 0xA081)"},
    {0x80004001u, "E_NOTIMPL", "the platform does not implement the call"},
    {0x80070002u, "ERROR_FILE_NOT_FOUND",
     "a component of the platform was not found (is the image acquisition service installed?)"},
    {0x80070005u, "E_ACCESSDENIED", "access to the device was denied"},
    {0x8007001Fu, "ERROR_GEN_FAILURE", "the device attached to the system is not functioning"},
    {0x80070015u, "ERROR_NOT_READY", "the device is not ready"},
    {0x8007048Fu, "ERROR_DEVICE_NOT_CONNECTED", "the camera is no longer connected"},
    {0x800700AAu, "ERROR_BUSY", "the camera is in use by another program"},
    {0x800705B4u, "ERROR_TIMEOUT", "the camera did not answer in time"},
    {0x8007045Du, "ERROR_IO_DEVICE", "the camera stalled a transfer (the stall was cleared; the handle is usable)"},
    {0x8007007Au, "ERROR_INSUFFICIENT_BUFFER", "the device's answer does not fit the response buffer"},
    {0x800401F0u, "CO_E_NOTINITIALIZED", "COM is not initialised on this thread"},
    {0x80010106u, "RPC_E_CHANGED_MODE", "COM is already initialised on this thread in another apartment mode"},
    {0x80040154u, "REGDB_E_CLASSNOTREG", "the image acquisition service is not available"},
    {0x8000FFFFu, "E_UNEXPECTED", "unexpected failure of the platform"},
    // The layers' own outcomes (0x8004F1xx, interface-specific codes that the
    // nine libraries never return; the C++ layer's ostrel::Errc).
    {0x8004F101u, "E_HELD", "the camera with this key is open in another program"},
    {0x8004F102u, "E_NOT_LOADED",
     "the kit is not loaded: the Api has no function for the call (see the loader's message)"},
    {0x8004F103u, "E_NO_FILE", "the camera's file table has no file with this handle"},
    {0x8004F104u, "E_MOVIE_CUT_SHORT",
     "the movie (or file) is incomplete: the camera sent no more bytes before the size its file table (or the "
     "object's info) gives"},
    {0x8004F105u, "E_MOVIE_TOO_LONG",
     "the movie (or file) is longer than the size its file table (or the object's info) gives: the bytes received "
     "are not all of it"},
    {0x8004F106u, "E_SINK_STOPPED", "the download was stopped: the receiver of the bytes refused them"},
    {0x8004F107u, "E_NO_CAMERA_LISTED", "no camera is connected"},
    {0x8004F108u, "E_SEVERAL_CAMERAS", "more than one camera is connected: give the key of the one to open"},
    {0x8004F109u, "E_CAPTURE_TIMED_OUT",
     "the camera reported no new picture within the time a capture waits for one"},
    // The standard PTP operations of ostrel_ptp (0x8004F2xx; ostrel/ptp.h).
    {0x8004F201u, "E_PTP_NOT_SUPPORTED", "the camera does not list this operation; nothing was sent"},
    {0x8004F202u, "E_PTP_VALUE_NOT_ALLOWED",
     "the property does not accept this value (its range, step, enumeration or the settable-values list); "
     "nothing was sent"},
    {0x8004F203u, "E_PTP_READ_ONLY", "the property can only be read; nothing was sent"},
    {0x8004F204u, "E_PTP_TYPE_MISMATCH", "the value's data type is not the property's; nothing was sent"},
    {0x8004F205u, "E_PTP_NO_EVENTS", "the platform or the camera gives no events: poll the object handles"},
    {0x8004F206u, "E_PTP_EVENTS_LOST", "events were lost because the event queue was full"},
    {0x8004F207u, "E_PTP_TOO_LONG", "a list or value of the camera's answer is longer than the record holds"},
    {0x8004F208u, "E_PTP_UNKNOWN_TYPE", "the camera's answer names a data type that PTP does not define"},
    {0x0004F209u, "S_PTP_NO_EVENT", "no event came within the timeout"},
};

constexpr std::size_t kResultCount = sizeof kResults / sizeof kResults[0];

// Standard names of the PTP response codes from 0x2001.
constexpr const char* kPtpNames[] = {
    "OK", "General Error", "Session Not Open", "Invalid TransactionID", "Operation Not Supported",
    "Parameter Not Supported", "Incomplete Transfer", "Invalid StorageID", "Invalid ObjectHandle",
    "DeviceProp Not Supported", "Invalid ObjectFormatCode", "Store Full", "Object WriteProtected",
    "Store Read-Only", "Access Denied", "No Thumbnail Present", "SelfTest Failed", "Partial Deletion",
    "Store Not Available", "Selection By Format Unsupported", "No Valid ObjectInfo", "Invalid Code Format",
    "Unknown Vendor Code", "Capture Already Terminated", "Device Busy", "Invalid ParentObject",
    "Invalid DeviceProp Format", "Invalid DeviceProp Value", "Invalid Parameter", "Session Already Open",
    "Transaction Cancelled", "Destination Unsupported"};
constexpr uint32_t kPtpFirst = 0x2001u;
constexpr uint32_t kPtpCount = sizeof kPtpNames / sizeof kPtpNames[0];

// Every code of the table has one row, and every text fits the longest
// message that ostrel_result_text promises.
constexpr bool Unique() {
    for (std::size_t i = 0; i < kResultCount; ++i)
        for (std::size_t j = i + 1; j < kResultCount; ++j)
            if (kResults[i].code == kResults[j].code) return false;
    return true;
}
static_assert(Unique(), "a result code has two rows");

constexpr std::size_t Length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}
constexpr bool Short() {
    for (const Row& row : kResults)
        if (Length(row.name) + Length(row.message) > 900) return false;
    return true;
}
static_assert(Short(), "a result's name and message exceed the length of a text");

const Row* Find(uint32_t code) {
    for (const Row& row : kResults)
        if (row.code == code) return &row;
    return nullptr;
}

bool IsCamera(uint32_t code) { return (code & 0xFFFF0000u) == 0xA0000000u; }

}  // namespace

extern "C" {

OSL_API const char* OSL_CALL ostrel_result_name(OSL_RESULT result) {
    const auto code = static_cast<uint32_t>(result);
    if (const Row* row = Find(code)) return row->name;
    if (IsCamera(code)) return "CAMERA";
    return result > 0 ? "S_POSITIVE" : "PLATFORM_ERROR";
}

OSL_API const char* OSL_CALL ostrel_result_message(OSL_RESULT result) {
    const auto code = static_cast<uint32_t>(result);
    if (const Row* row = Find(code)) return row->message;
    if (IsCamera(code)) return "the camera refused the operation with its own response code";
    return result > 0 ? "the escape call returned a positive code, so the camera's answer was not used"
                      : "the platform's call failed with this code";
}

OSL_API const char* OSL_CALL ostrel_ptp_response_name(uint32_t code) {
    if (code < kPtpFirst || code - kPtpFirst >= kPtpCount) return nullptr;
    return kPtpNames[code - kPtpFirst];
}

OSL_API uint32_t OSL_CALL ostrel_result_text(OSL_RESULT result, char* buffer, uint32_t size) {
    const auto code = static_cast<uint32_t>(result);
    char text[1024];
    int n;
    if (Find(code) == nullptr && IsCamera(code)) {
        const uint32_t response = code & 0xFFFFu;
        const char* ptp = ostrel_ptp_response_name(response);
        if (ptp != nullptr)
            n = std::snprintf(text, sizeof text,
                              "CAMERA 0x%04X (%s) (0x%08X): the camera refused the operation with PTP response "
                              "code 0x%04X, %s",
                              static_cast<unsigned>(response), ptp, static_cast<unsigned>(code),
                              static_cast<unsigned>(response), ptp);
        else
            n = std::snprintf(text, sizeof text,
                              "CAMERA 0x%04X (0x%08X): the camera refused the operation with PTP response code "
                              "0x%04X",
                              static_cast<unsigned>(response), static_cast<unsigned>(code),
                              static_cast<unsigned>(response));
    } else {
        n = std::snprintf(text, sizeof text, "%s (0x%08X): %s", ostrel_result_name(result),
                          static_cast<unsigned>(code), ostrel_result_message(result));
    }
    const uint32_t length = n < 0 ? 0u : static_cast<uint32_t>(n);
    if (buffer != nullptr && size > 0) {
        const uint32_t copied = length < size ? length : size - 1;
        std::memcpy(buffer, text, copied);
        buffer[copied] = '\0';
    }
    return length;
}

OSL_API OSL_RESULT OSL_CALL ostrel_result_list(OSL_RESULT* codes, uint32_t capacity, uint32_t* count) {
    if (count == nullptr || (codes == nullptr && capacity != 0)) return OSL_E_POINTER;
    for (std::size_t i = 0; i < kResultCount && i < capacity; ++i) codes[i] = static_cast<OSL_RESULT>(kResults[i].code);
    *count = static_cast<uint32_t>(kResultCount);
    return OSL_S_OK;
}

}  // extern "C"
