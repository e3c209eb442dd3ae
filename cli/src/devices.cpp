/*
 * Turns the reports of ostrel::WalkDevices into a listing, as text or as one JSON document, and
 * into a one-sentence reason why a camera did not open. Devices makes a single pass over the
 * reports: it writes the text lines as it goes, gathers the JSON entries beside them and remembers
 * the selected device for the verdict on the key after the loop. ConnectText words a connection
 * attempt for both Devices and WhyNotOpened, and the latter compares against its exact success
 * text. Text lines go through Print, which drops them in JSON mode, so the same calls serve both
 * forms.
 */
#include "devices.h"

#include "cli.h"

#include <ostrel_protocol/protocol.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace ostrel::cli {

namespace {

// Text output of the listing; nothing when `out` is null (JSON wanted).
void Print(std::FILE* out, const char* format, ...) OSTREL_PRINTF_LIKE(2, 3);
void Print(std::FILE* out, const char* format, ...) {
    if (out == nullptr) return;
    va_list args;
    va_start(args, format);
    // The measuring pass uses up `args`, so the writing pass needs a copy taken before it.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The extra one in the size is for the terminating NUL, which lands on the string's own
    // terminator.
    if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    va_end(args);
    // What a device or the user sent is never raw on a terminal: each part
    // between line ends made printable.
    std::string shown;
    // For "a\nb" the pieces are [0,1) and [2,3); start then becomes 4 and ends the loop. A text
    // that ends in a line end yields one last empty piece, which adds nothing.
    for (size_t start = 0; start <= line.size();) {
        const size_t end = std::min(line.find('\n', start), line.size());
        shown += documents::Printable(std::string_view(line).substr(start, end - start));
        if (end < line.size()) shown += '\n';
        start = end + 1;
    }
    // The text is already formatted: a % that came from a device name must not be read as a format
    // again.
    std::fputs(shown.c_str(), out);
}

// Lowers A-Z in `text` but not in `prefix`, so the prefix has to be given in lower case. A text
// shorter than the prefix does not match.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Vendor, product and serial of a USB image device interface's PnP id,
// "\\?\usb#vid_xxxx&pid_xxxx#SERIAL#{class}"; empty for any other id.
std::string UsbIds(const std::string& pnp) {
    // The offsets are fixed: the prefix fills 0 to 11, the vendor's four digits 12 to 15, "&pid_"
    // 16 to 20 and the product 21 to 24. Hence the minimum of 25, tested before substr(16), which
    // would throw on a shorter id.
    if (!StartsWithNoCase(pnp, "\\\\?\\usb#vid_") || pnp.size() < 25 || !StartsWithNoCase(pnp.substr(16), "&pid_"))
        return {};
    const std::string vendor = pnp.substr(12, 4), product = pnp.substr(21, 4);
    std::string serial;
    // Without a second '#' find gives npos, and the huge count that results is cut by substr to
    // the rest of the id.
    if (pnp.size() > 26 && pnp[25] == '#') serial = pnp.substr(26, pnp.find('#', 26) - 26);
    return "vendor " + vendor + ", product " + product + ", serial " + (serial.empty() ? "(none)" : serial);
}

}  // namespace

// The result is not empty for any step, which lets Devices use an empty string for "connecting was
// not tried".
std::string ConnectText(const ostrel::DeviceReport& device) {
    switch (device.connectStep) {
        case OSTREL_CONNECT_OK: return "connects";
        case OSTREL_CONNECT_NO_ID: return "fails: the device has no identifier";
        case OSTREL_CONNECT_READ_ID:
            return "fails: its identifier cannot be read: " + ostrel::ResultMessage(device.connectResult);
        default: return "fails: " + ostrel::ResultMessage(device.connectResult);
    }
}

int Devices(const ostrel::Api& api, const std::string& key, std::FILE* out, bool asJson) {
    std::error_code ec;
    const std::vector<ostrel::DeviceReport> devices = ostrel::WalkDevices(api, key, true, ec);
    if (ec) {
        ReportFailure("ostrel_walk_devices", ec.value());
        return kExitKitFailed;
    }

    // With JSON the text goes nowhere and the document is printed at the end.
    std::FILE* const text = asJson ? nullptr : out;
    using documents::Value;
    Value list = Value::Array();
    Print(text, "Devices that discovery sees:\n");
    // Zero stands for "none selected" here and in the JSON document, which relies on device
    // numbers starting at 1.
    uint32_t selected = 0;
    std::string selectedName;
    for (const ostrel::DeviceReport& d : devices) {
        // A device that was not examined has just its number and the reason to show, in both
        // forms, so the rest of the body is skipped.
        if (!d.examined()) {
            Print(text, "  %u. (%s)\n", d.index, d.why.c_str());
            if (asJson)
                list.Add(Value::Object().Set("index", Value::Number(d.index)).Set("discovery", Value::Text(d.why)));
            continue;
        }
        if (d.selected()) {
            selected = d.index;
            selectedName = d.name;
        }
        if (!d.hasStore())
            Print(text, "  %u. (no property store)\n", d.index);
        else if (!d.readable())
            Print(text, "  %u. (its properties cannot be read: 0x%08X)\n", d.index,
                  static_cast<unsigned>(d.readResult));
        else
            Print(text, "  %u. %s\n", d.index, d.nameIsText() ? d.name.c_str() : "(no name)");
        if (d.readable()) {
            Print(text, "       device id    %s\n", d.deviceId.c_str());
            Print(text, "       description  %s\n", d.description.c_str());
            Print(text, "       type         0x%08X%s\n", d.type,
                  d.type == ostrel::protocol::kCameraDeviceType ? " (digital camera)" : "");
            Print(text, "       port         %s\n", d.port.c_str());
            Print(text, "       PnP id       %s\n", d.pnpId.c_str());
            const std::string usb = UsbIds(d.pnpId);
            if (!usb.empty()) Print(text, "       USB          %s\n", usb.c_str());
        }
        Print(text, "       discovery    %s\n", d.why.c_str());
        const std::string opens = d.connectTried() ? ConnectText(d) : std::string();
        if (!opens.empty()) Print(text, "       open         %s\n", opens.c_str());
        if (asJson) {
            Value entry = Value::Object();
            entry.Set("index", Value::Number(d.index))
                .Set("readable", Value::Bool(d.readable()))
                .Set("name", Value::Text(d.name))
                .Set("device_id", Value::Text(d.deviceId))
                .Set("description", Value::Text(d.description))
                .Set("type", Value::Number(d.type))
                .Set("port", Value::Text(d.port))
                .Set("pnp_id", Value::Text(d.pnpId))
                .Set("taken", Value::Bool(d.selected()))
                .Set("discovery", Value::Text(d.why));
            if (!opens.empty()) entry.Set("open", Value::Text(opens));
            list.Add(std::move(entry));
        }
    }

    // A key that a program holds is refused by open before it looks at any
    // device.
    const bool checkable = !key.empty() && key.size() >= OSL_MIN_DEVICE_KEY_LENGTH;
    bool held = false;
    // A key too short to be accepted is not asked about; its "held" is null in the document, not
    // false.
    if (checkable) {
        held = ostrel::KeyHeld(api, key, ec);
        if (ec) {
            ReportFailure("ostrel_key_held", ec.value());
            return kExitKitFailed;
        }
    }
    if (devices.empty()) Print(text, "  (none)\n");
    // The order matters: a held key is reported before a selected device, because open refuses it
    // whatever discovery says.
    if (key.empty())
        Print(text, "No device key given.\n");
    else if (!checkable)
        Print(text, "Key %s selects no device: open refuses keys of fewer than %u characters.\n", key.c_str(),
              static_cast<unsigned>(OSL_MIN_DEVICE_KEY_LENGTH));
    else if (held)
        Print(text, "Key %s is open in another program: open refuses it until that program closes it.\n",
              key.c_str());
    else if (selected != 0)
        Print(text,
              "Key %s selects device %u (%s). Open takes it and tries no other device, also when it "
              "cannot connect to it.\n",
              key.c_str(), selected, selectedName.c_str());
    else
        Print(text, "Key %s selects no device.\n", key.c_str());
    if (asJson) {
        const Value document = Value::Object()
                                   .Set("devices", std::move(list))
                                   .Set("key", key.empty() ? Value::Null() : Value::Text(key))
                                   .Set("selected", selected != 0 ? Value::Number(selected) : Value::Null())
                                   .Set("held", checkable ? Value::Bool(held) : Value::Null());
        std::fprintf(out, "%s\n", document.Json().c_str());
    }
    return kExitOk;
}

std::string WhyNotOpened(const ostrel::Api& api, const std::string& key) {
    std::error_code ec;
    // Walks the devices afresh, so the answer describes the state now and not at the failed open.
    // The first device that is selected and was tried decides.
    for (const ostrel::DeviceReport& d : ostrel::WalkDevices(api, key, true, ec)) {
        if (!d.selected() || !d.connectTried()) continue;
        const std::string outcome = ConnectText(d);
        // Must stay the same text as ConnectText's success case. Other outcomes start with
        // "fails", which completes the sentence below.
        if (outcome == "connects") return {};
        return "the camera " + d.name + " at " + d.port + " was found, but opening it " + outcome;
    }
    return {};
}

}  // namespace ostrel::cli
