#include "devices.h"

#include "cli.h"

#include <ostrel/ostrel.hpp>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/protocol.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

namespace ostrel::cli {

namespace {

using ostrel::cmd::Judgement;
using ostrel::cmd::Verdict;

// A text property as UTF-8 for display; empty when it is no text.
std::string Narrow(const PROPVARIANT& v) {
    if (!ostrel::cmd::IsText(v) || v.bstrVal == nullptr) return {};
    const int length = static_cast<int>(SysStringLen(v.bstrVal));
    if (length == 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return "?";
    std::string text(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, v.bstrVal, length, text.data(), bytes, nullptr, nullptr);
    return text;
}

// Text output of the listing; nothing when `out` is null (JSON wanted).
void Print(std::FILE* out, const char* format, ...) OSTREL_PRINTF_LIKE(2, 3);
void Print(std::FILE* out, const char* format, ...) {
    if (out == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

// What CreateDevice does for the device of identifier `id`: the root item is
// released again at once (for a USB camera that opens and closes a session).
std::string OpenOutcome(IWiaDevMgr* manager, const PROPVARIANT& id) {
    if (id.vt != VT_BSTR || id.bstrVal == nullptr) return "fails: the device has no identifier";
    IWiaItem* root = nullptr;
    const HRESULT hr = manager->CreateDevice(id.bstrVal, &root);
    if (root != nullptr) root->Release();
    if (SUCCEEDED(hr)) return "connects";
    return "fails: " + ostrel::ResultMessage(hr);
}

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
    if (!StartsWithNoCase(pnp, "\\\\?\\usb#vid_") || pnp.size() < 25 || !StartsWithNoCase(pnp.substr(16), "&pid_"))
        return {};
    const std::string vendor = pnp.substr(12, 4), product = pnp.substr(21, 4);
    std::string serial;
    if (pnp.size() > 26 && pnp[25] == '#') serial = pnp.substr(26, pnp.find('#', 26) - 26);
    return "vendor " + vendor + ", product " + product + ", serial " + (serial.empty() ? "(none)" : serial);
}

int Fail(const char* call, HRESULT hr) {
    ReportFailure(call, hr);
    return kExitKitFailed;
}

// The first step of a device walk that failed: the call and its code.
struct WalkFailure {
    const char* call = nullptr;  // null: every step succeeded
    HRESULT hr = S_OK;
};

// Walks the WIA devices in discovery's order: COM on this thread, the device
// manager, its enumerator, then each property store in turn (released after
// `visit`, which returns false to stop). `started` runs once the enumerator
// is ready, before the first device. A successful enumeration without an
// enumerator lists no devices.
WalkFailure WalkDevices(const std::function<void()>& started,
                        const std::function<bool(IWiaDevMgr*, IWiaPropertyStorage*)>& visit) {
    WalkFailure failure;
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return {"CoInitialize", hr};
    IWiaDevMgr* manager = nullptr;
    IEnumWIA_DEV_INFO* devices = nullptr;
    hr = CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                          reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) failure = {"CoCreateInstance(WiaDevMgr)", hr};
    if (failure.call == nullptr) {
        hr = manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &devices);
        if (FAILED(hr)) failure = {"IWiaDevMgr::EnumDeviceInfo", hr};
    }
    if (failure.call == nullptr && devices != nullptr) {
        hr = devices->Reset();
        if (FAILED(hr)) failure = {"IEnumWIA_DEV_INFO::Reset", hr};
    }
    if (failure.call == nullptr) {
        started();
        for (; devices != nullptr;) {
            IWiaPropertyStorage* store = nullptr;
            ULONG fetched = 0;
            if (devices->Next(1, &store, &fetched) != S_OK) {
                if (store != nullptr) store->Release();
                break;
            }
            const bool more = visit(manager, store);
            if (store != nullptr) store->Release();
            if (!more) break;
        }
    }
    if (devices != nullptr) devices->Release();
    if (manager != nullptr) manager->Release();
    CoUninitialize();
    return failure;
}

// One device as discovery reads it: the six values (empty when the read
// failed) and the judgement of them for the key.
struct Reading {
    PROPVARIANT values[ostrel::cmd::kDeviceSlotCount] = {};
    HRESULT read = E_FAIL;  // of ReadMultiple; E_FAIL without a property store
    Judgement judgement;
};

void ReadDevice(IWiaPropertyStorage* store, const char* key, Reading* r) {
    if (store != nullptr) {
        PROPSPEC specs[ostrel::cmd::kDeviceSlotCount] = {};
        for (unsigned i = 0; i < ostrel::cmd::kDeviceSlotCount; ++i) {
            specs[i].ulKind = PRSPEC_PROPID;
            specs[i].propid = ostrel::cmd::kDeviceProperties[i];
        }
        r->read = store->ReadMultiple(ostrel::cmd::kDeviceSlotCount, specs, r->values);
        // A failed read leaves nothing to free; discovery reads the values as empty.
        if (FAILED(r->read))
            for (PROPVARIANT& v : r->values) v = PROPVARIANT{};
    }
    r->judgement = ostrel::cmd::JudgeValues(r->values, key);
}

}  // namespace

std::string VerdictText(const Judgement& judgement) {
    const std::string product = judgement.product + 4;  // the four characters after "PID_"
    switch (judgement.verdict) {
        case Verdict::kTaken: return "selected by the key";
        case Verdict::kKeyTooShort:
            return "not examined: open refuses a key of fewer than " + std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) +
                   " characters";
        case Verdict::kNoName: return "skipped: the device has no name";
        case Verdict::kNotCamera: return "skipped: not a digital camera";
        case Verdict::kNoPnpId: return "skipped: no PnP identifier";
        case Verdict::kIdTooLong:
            return "skipped: its PnP identifier has " + std::to_string(ostrel::cmd::kIdTextSize) +
                   " characters or more";
        case Verdict::kNoVendorMarker: return std::string("skipped: no vendor marker ") + ostrel::cmd::kVendorMarker;
        case Verdict::kNoProductMarker: return "skipped: no product marker PID_";
        case Verdict::kProductNot2: return "skipped: product " + product + " is not supported (its last digit is not 2)";
        case Verdict::kProduct25or26:
        case Verdict::kProduct40or41: return "skipped: product " + product + " is not supported";
        case Verdict::kKeyAbsent: return "a supported camera, but the key does not occur in its PnP id";
        case Verdict::kSupported: return "a supported camera";
    }
    return "?";
}

int Devices(const std::string& key, std::FILE* out, bool asJson) {
    const char* const judgedKey = key.empty() ? nullptr : key.c_str();
    const std::string shownKey = documents::Printable(key);  // never raw on a terminal
    int count = 0, selected = 0;
    std::string selectedName;
    // With JSON the text goes nowhere and the document is printed at the end.
    std::FILE* const text = asJson ? nullptr : out;
    using documents::Value;
    Value list = Value::Array();
    const WalkFailure failure = WalkDevices(
        [text] { Print(text, "Devices that discovery sees:\n"); },
        [&](IWiaDevMgr* manager, IWiaPropertyStorage* store) {
            ++count;
            // Open stops at the first device it takes, whether or not it
            // then connects to it: it examines none after it.
            if (selected != 0) {
                Print(text, "  %d. (not examined: open stops at device %d)\n", count, selected);
                if (asJson)
                    list.Add(Value::Object()
                                 .Set("index", Value::Number(static_cast<uint64_t>(count)))
                                 .Set("discovery", Value::Text("not examined: open stops at device " +
                                                               std::to_string(selected))));
                return true;
            }
            Reading r;
            ReadDevice(store, judgedKey, &r);
            const PROPVARIANT* v = r.values;
            std::string verdict = VerdictText(r.judgement);
            if (r.judgement.verdict == Verdict::kTaken) {
                selected = count;
                selectedName = Narrow(v[ostrel::cmd::kDevName]);
            }
            if (store == nullptr)
                Print(text, "  %d. (no property store)\n", count);
            else if (FAILED(r.read))
                Print(text, "  %d. (its properties cannot be read: 0x%08X)\n", count,
                      static_cast<unsigned>(r.read));
            else
                Print(text, "  %d. %s\n", count,
                      ostrel::cmd::IsText(v[ostrel::cmd::kDevName]) ? Narrow(v[ostrel::cmd::kDevName]).c_str()
                                                                    : "(no name)");
            if (store != nullptr && SUCCEEDED(r.read)) {
                const uint32_t typeValue = ostrel::cmd::DeviceTypeOf(v[ostrel::cmd::kDevType]);
                Print(text, "       device id    %s\n", Narrow(v[ostrel::cmd::kDevId]).c_str());
                Print(text, "       description  %s\n", Narrow(v[ostrel::cmd::kDevDesc]).c_str());
                Print(text, "       type         0x%08X%s\n", typeValue,
                      typeValue == ostrel::protocol::kCameraDeviceType ? " (digital camera)" : "");
                Print(text, "       port         %s\n", Narrow(v[ostrel::cmd::kPortName]).c_str());
                Print(text, "       PnP id       %s\n", Narrow(v[ostrel::cmd::kPnpId]).c_str());
                const std::string usb = UsbIds(Narrow(v[ostrel::cmd::kPnpId]));
                if (!usb.empty()) Print(text, "       USB          %s\n", usb.c_str());
            }
            Print(text, "       discovery    %s\n", verdict.c_str());
            const std::string opens =
                r.judgement.verdict == Verdict::kTaken ? OpenOutcome(manager, v[ostrel::cmd::kDevId]) : std::string();
            if (!opens.empty()) Print(text, "       open         %s\n", opens.c_str());
            if (asJson) {
                Value device = Value::Object();
                device.Set("index", Value::Number(static_cast<uint64_t>(count)))
                    .Set("readable", Value::Bool(store != nullptr && SUCCEEDED(r.read)))
                    .Set("name", Value::Text(Narrow(v[ostrel::cmd::kDevName])))
                    .Set("device_id", Value::Text(Narrow(v[ostrel::cmd::kDevId])))
                    .Set("description", Value::Text(Narrow(v[ostrel::cmd::kDevDesc])))
                    .Set("type", Value::Number(ostrel::cmd::DeviceTypeOf(v[ostrel::cmd::kDevType])))
                    .Set("port", Value::Text(Narrow(v[ostrel::cmd::kPortName])))
                    .Set("pnp_id", Value::Text(Narrow(v[ostrel::cmd::kPnpId])))
                    .Set("taken", Value::Bool(r.judgement.verdict == Verdict::kTaken))
                    .Set("discovery", Value::Text(verdict));
                if (!opens.empty()) device.Set("open", Value::Text(opens));
                list.Add(std::move(device));
            }
            FreePropVariantArray(ostrel::cmd::kDeviceSlotCount, r.values);
            return true;
        });
    if (failure.call != nullptr) return Fail(failure.call, failure.hr);

    if (count == 0) Print(text, "  (none)\n");
    if (key.empty())
        Print(text, "No device key given.\n");
    else if (!ostrel::cmd::IsLongEnoughKey(key.c_str()))
        Print(text, "Key %s selects no device: open refuses keys of fewer than %u characters.\n", shownKey.c_str(),
              static_cast<unsigned>(OSL_MIN_DEVICE_KEY_LENGTH));
    else if (selected != 0)
        Print(text,
              "Key %s selects device %d (%s). Open takes it and tries no other device, also when it "
              "cannot connect to it.\n",
              shownKey.c_str(), selected, selectedName.c_str());
    else
        Print(text, "Key %s selects no device.\n", shownKey.c_str());
    if (asJson) {
        const Value document = Value::Object()
                                   .Set("devices", std::move(list))
                                   .Set("key", key.empty() ? Value::Null() : Value::Text(key))
                                   .Set("selected", selected != 0 ? Value::Number(static_cast<uint64_t>(selected))
                                                                  : Value::Null());
        std::fprintf(out, "%s\n", document.Json().c_str());
    }
    return kExitOk;
}

int Devices(const std::string& key, std::FILE* out) { return Devices(key, out, false); }

std::string WhyNotOpened(const std::string& key) {
    std::string why;
    WalkDevices([] {}, [&](IWiaDevMgr* manager, IWiaPropertyStorage* store) {
        Reading r;
        ReadDevice(store, key.c_str(), &r);
        const bool taken = r.judgement.verdict == Verdict::kTaken;
        if (taken) {
            const std::string outcome = OpenOutcome(manager, r.values[ostrel::cmd::kDevId]);
            if (outcome != "connects")
                why = "the camera " + Narrow(r.values[ostrel::cmd::kDevName]) + " at " +
                      Narrow(r.values[ostrel::cmd::kPortName]) + " was found, but opening it " + outcome;
        }
        FreePropVariantArray(ostrel::cmd::kDeviceSlotCount, r.values);
        return !taken;
    });
    return why;
}

}  // namespace ostrel::cli
