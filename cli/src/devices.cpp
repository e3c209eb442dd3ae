/*
 * Walks the devices of the WIA device manager, judges them as open would, and turns the judgements
 * into text or one JSON document. A session must start before its manager is handed to a walk, and
 * the walk must start before it yields devices. Devices are judged until one is selected; those
 * after it are merely counted and listed as not examined. A second, silent walk explains why an
 * open failed; it shares the connection attempt and its wording with the listing.
 */
#include "devices.h"

#include "cli.h"

#include <ostrel/ostrel.hpp>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/protocol.h>

#include <cstdarg>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace ostrel::cli {

namespace {

using ostrel::discovery::ConnectStep;
using ostrel::discovery::Device;
using ostrel::discovery::Judgement;
using ostrel::discovery::Verdict;

// A text property as UTF-8 for display; empty when it is no text.
std::string Narrow(const PROPVARIANT& v) {
    // A value of another type and a text without a string both come out empty, so callers need not
    // test the type first.
    if (!ostrel::discovery::IsText(v) || v.bstrVal == nullptr) return {};
    const int length = static_cast<int>(SysStringLen(v.bstrVal));
    if (length == 0) return {};
    // With no buffer the call just returns the size in bytes. The length is passed explicitly, so
    // no terminator is counted and the second call fills exactly that many bytes.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, nullptr, 0, nullptr, nullptr);
    // There is text but it has no conversion: the question mark keeps this apart from the empty
    // result.
    if (bytes <= 0) return "?";
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, text.data(), bytes, nullptr, nullptr);
    return text;
}

// Text output of the listing; nothing when `out` is null (JSON wanted).
void Print(std::FILE* out, const char* format, ...) OSTREL_PRINTF_LIKE(2, 3);
// Formats in two passes, one to measure and one to write. A pass uses up its argument list, so the
// second needs a copy taken before the first.
void Print(std::FILE* out, const char* format, ...) {
    if (out == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    // A negative length is a formatting error and leaves the line empty.
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size passed includes the terminator, which lands on the string's own.
    if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    va_end(args);
    // What a device or the user sent is never raw on a terminal: each part
    // between line ends made printable.
    std::string shown;
    // For "a\nb" the pieces run from 0 to 1 and from 2 to 3; then start is 4, past the size of 3,
    // and the loop ends.
    for (size_t start = 0; start <= line.size();) {
        const size_t end = std::min(line.find('\n', start), line.size());
        shown += documents::Printable(std::string_view(line).substr(start, end - start));
        // The line end is put back outside Printable, so the layout of the listing survives. A
        // last piece without one gains none.
        if (end < line.size()) shown += '\n';
        start = end + 1;
    }
    // Written as plain text, since a percent sign in a device's name must not act as a format.
    std::fputs(shown.c_str(), out);
}

// What connecting to a selected device does, as open connects: its
// identifier read again, the device created, its command interface; all
// released again at once (for a USB camera that opens and closes a session).
std::string OpenOutcome(IWiaDevMgr* manager, const Device& device) {
    const ostrel::discovery::Connection c = ostrel::discovery::Connect(manager, device.store());
    switch (c.step) {
        // Success hands over an interface that has to be released here. WhyNotOpened compares with
        // this exact word, so the two must change together.
        case ConnectStep::kNone: c.extras->Release(); return "connects";
        case ConnectStep::kNoId: return "fails: the device has no identifier";
        case ConnectStep::kReadId: return "fails: its identifier cannot be read: " + ostrel::ResultMessage(c.hr);
        case ConnectStep::kCreateDevice:
        case ConnectStep::kQueryExtras: break;
    }
    return "fails: " + ostrel::ResultMessage(c.hr);
}

// Folds ASCII capitals in the text alone, so the prefix must be given in lower case. A text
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
    // The prefix takes 12 characters, the vendor 12 to 15, "&pid_" 16 to 20 and the product 21 to
    // 24, hence at least 25. The size is tested before substr(16), which throws on a text shorter
    // than 16.
    if (!StartsWithNoCase(pnp, "\\\\?\\usb#vid_") || pnp.size() < 25 || !StartsWithNoCase(pnp.substr(16), "&pid_"))
        return {};
    const std::string vendor = pnp.substr(12, 4), product = pnp.substr(21, 4);
    std::string serial;
    // The serial runs from 26 to the next '#': with that at 29 it has 3 characters. Without a
    // further '#' the count is huge and substr stops at the end of the text.
    if (pnp.size() > 26 && pnp[25] == '#') serial = pnp.substr(26, pnp.find('#', 26) - 26);
    return "vendor " + vendor + ", product " + product + ", serial " + (serial.empty() ? "(none)" : serial);
}

int Fail(const char* call, HRESULT hr) {
    ReportFailure(call, hr);
    return kExitKitFailed;
}

}  // namespace

std::string VerdictText(const Judgement& judgement) {
    // Read for every verdict, also those that do not print it, so the text from offset four on
    // must be readable and terminated even then.
    const std::string product = judgement.product + 4;  // the four characters after "PID_"
    switch (judgement.verdict) {
        case Verdict::kSelected: return "selected by the key";
        case Verdict::kKeyTooShort:
            return "not examined: open refuses a key of fewer than " + std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) +
                   " characters";
        case Verdict::kNoName: return "skipped: the device has no name";
        case Verdict::kNotCamera: return "skipped: not a digital camera";
        case Verdict::kNoPnpId: return "skipped: no PnP identifier";
        case Verdict::kIdTooLong:
            return "skipped: its PnP identifier has " + std::to_string(ostrel::discovery::kIdTextSize) +
                   " characters or more";
        case Verdict::kNoVendorMarker: return std::string("skipped: no vendor marker ") + ostrel::discovery::kVendorMarker;
        case Verdict::kNoProductMarker: return "skipped: no product marker PID_";
        case Verdict::kProductNot2: return "skipped: product " + product + " is not supported (its last digit is not 2)";
        case Verdict::kProduct25or26:
        case Verdict::kProduct40or41: return "skipped: product " + product + " is not supported";
        case Verdict::kKeyAbsent: return "a supported camera, but the key does not occur in its PnP id";
        case Verdict::kSupported: return "a supported camera";
    }
    // Reached by a value outside the enumerators. With no default label, a compiler can still warn
    // about a verdict that has no case.
    return "?";
}

int Devices(const std::string& key, std::FILE* out, bool asJson) {
    // Without a key discovery gets null rather than an empty string, so "no key" is not judged as
    // a key of length zero.
    const char* const judgedKey = key.empty() ? nullptr : key.c_str();
    // Declared before the walk and the device, and so destroyed after both, which use its manager.
    ostrel::discovery::Session session;
    HRESULT hr = session.Start();
    if (FAILED(hr)) return Fail(session.FailedCall(), hr);
    ostrel::discovery::DeviceWalk walk(session.manager());
    hr = walk.Start();
    if (FAILED(hr)) return Fail(walk.FailedCall(), hr);

    // With JSON the text goes nowhere and the document is printed at the end.
    std::FILE* const text = asJson ? nullptr : out;
    using documents::Value;
    Value list = Value::Array();
    Print(text, "Devices that discovery sees:\n");
    // Zero means none in both, so this relies on device numbers above zero. After the loop, count
    // is the number of the last device seen.
    uint32_t count = 0, selected = 0;
    // Copied while the device is current, because the same Device object is filled again by later
    // steps.
    std::string selectedName;
    Device device;
    // Open stops at the first device it selects, whether or not it then
    // connects to it: it examines none after it.
    while (selected != 0 ? walk.Skip(&device) : walk.Next(judgedKey, &device)) {
        count = device.number();
        // The JSON entry of such a device has an index and a discovery text and no other member.
        // With device 2 of 3 selected, device 3 gets one.
        if (selected != 0) {
            Print(text, "  %u. (not examined: open stops at device %u)\n", count, selected);
            if (asJson)
                list.Add(Value::Object()
                             .Set("index", Value::Number(count))
                             .Set("discovery", Value::Text("not examined: open stops at device " +
                                                           std::to_string(selected))));
            continue;
        }
        const PROPVARIANT* v = device.values();
        const std::string verdict = VerdictText(device.judgement());
        if (device.selected()) {
            selected = count;
            selectedName = Narrow(v[ostrel::discovery::kDevName]);
        }
        // The order matters: no store means nothing could be read, then comes a failed read with
        // its code, then the name. A value that is not text shows as "(no name)", an empty text as
        // blank.
        if (device.store() == nullptr)
            Print(text, "  %u. (no property store)\n", count);
        else if (FAILED(device.read()))
            Print(text, "  %u. (its properties cannot be read: 0x%08X)\n", count, static_cast<unsigned>(device.read()));
        else
            Print(text, "  %u. %s\n", count,
                  ostrel::discovery::IsText(v[ostrel::discovery::kDevName]) ? Narrow(v[ostrel::discovery::kDevName]).c_str()
                                                                            : "(no name)");
        const uint32_t typeValue = ostrel::discovery::DeviceTypeOf(v[ostrel::discovery::kDevType]);
        if (device.readable()) {
            // The string Narrow returns lives until the end of the statement, long enough for
            // Print; a pointer kept beyond it would dangle.
            Print(text, "       device id    %s\n", Narrow(v[ostrel::discovery::kDevId]).c_str());
            Print(text, "       description  %s\n", Narrow(v[ostrel::discovery::kDevDesc]).c_str());
            Print(text, "       type         0x%08X%s\n", typeValue,
                  typeValue == ostrel::protocol::kCameraDeviceType ? " (digital camera)" : "");
            Print(text, "       port         %s\n", Narrow(v[ostrel::discovery::kPortName]).c_str());
            Print(text, "       PnP id       %s\n", Narrow(v[ostrel::discovery::kPnpId]).c_str());
            const std::string usb = UsbIds(Narrow(v[ostrel::discovery::kPnpId]));
            if (!usb.empty()) Print(text, "       USB          %s\n", usb.c_str());
        }
        Print(text, "       discovery    %s\n", verdict.c_str());
        // Connecting is a real operation on the device, so it is tried on the selected one alone.
        // An empty text leaves the outcome out of both forms.
        const std::string opens = device.selected() ? OpenOutcome(session.manager(), device) : std::string();
        if (!opens.empty()) Print(text, "       open         %s\n", opens.c_str());
        if (asJson) {
            // Unlike the text, the entry has these members for an unreadable device too; values
            // that are no text become empty strings.
            Value entry = Value::Object();
            entry.Set("index", Value::Number(count))
                .Set("readable", Value::Bool(device.readable()))
                .Set("name", Value::Text(Narrow(v[ostrel::discovery::kDevName])))
                .Set("device_id", Value::Text(Narrow(v[ostrel::discovery::kDevId])))
                .Set("description", Value::Text(Narrow(v[ostrel::discovery::kDevDesc])))
                .Set("type", Value::Number(typeValue))
                .Set("port", Value::Text(Narrow(v[ostrel::discovery::kPortName])))
                .Set("pnp_id", Value::Text(Narrow(v[ostrel::discovery::kPnpId])))
                .Set("taken", Value::Bool(device.selected()))
                .Set("discovery", Value::Text(verdict));
            if (!opens.empty()) entry.Set("open", Value::Text(opens));
            list.Add(std::move(entry));
        }
    }
    device.Release();

    // A key that a program holds is refused by open before it looks at any
    // device.
    const bool checkable = !key.empty() && ostrel::discovery::IsLongEnoughKey(key.c_str());
    // Just the answer 1 counts as held; any other result reads as not held. A key too short is
    // never asked about.
    const bool held = checkable && ostrel::discovery::KeyHeld(key.c_str()) == 1;
    if (count == 0) Print(text, "  (none)\n");
    // The order follows open's own refusals: a held key is reported as held even if the list above
    // shows a device selected by it.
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
        // Null keeps "does not apply" apart from a real answer: held is null, not false, when the
        // key was missing or too short to be asked about.
        const Value document = Value::Object()
                                   .Set("devices", std::move(list))
                                   .Set("key", key.empty() ? Value::Null() : Value::Text(key))
                                   .Set("selected", selected != 0 ? Value::Number(selected) : Value::Null())
                                   .Set("held", checkable ? Value::Bool(held) : Value::Null());
        // Goes straight to `out`, because `text` is null in this mode and Print would drop it.
        std::fprintf(out, "%s\n", document.Json().c_str());
    }
    // An empty list or a key that selects nothing is still a successful listing; failures to start
    // returned earlier.
    return kExitOk;
}

std::string WhyNotOpened(const std::string& key) {
    ostrel::discovery::Session session;
    // If discovery itself cannot start there is nothing to explain, and the empty answer says so.
    if (FAILED(session.Start())) return {};
    ostrel::discovery::DeviceWalk walk(session.manager());
    if (FAILED(walk.Start())) return {};
    Device device;
    while (walk.Next(key.c_str(), &device)) {
        if (!device.selected()) continue;
        const std::string outcome = OpenOutcome(session.manager(), device);
        // The obstacle is gone by now, so blaming it would mislead.
        if (outcome == "connects") return {};
        // The outcome starts with "fails: ", which completes the sentence "but opening it fails:
        // ...".
        return "the camera " + Narrow(device.value(ostrel::discovery::kDevName)) + " at " +
               Narrow(device.value(ostrel::discovery::kPortName)) + " was found, but opening it " + outcome;
    }
    return {};
}

}  // namespace ostrel::cli
