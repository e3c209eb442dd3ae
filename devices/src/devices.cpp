// The camera listing: the devices that discovery would take for some key,
// each with a key that selects exactly it and whether that key is open.
#include <ostrel/devices.h>
#include <ostrel_discovery/discovery.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ostrel::discovery::Device;
using ostrel::discovery::DeviceSlot;

// A property text made safe to print into `out`: what is not printable ASCII
// becomes '?', and the text is cut at OSTREL_CAMERA_TEXT_SIZE - 1
// characters. Empty when the value is no text.
void SafeText(const PROPVARIANT& value, char (&out)[OSTREL_CAMERA_TEXT_SIZE]) {
    std::memset(out, 0, sizeof out);
    if (!ostrel::discovery::IsText(value) || value.bstrVal == nullptr) return;
    const UINT length = SysStringLen(value.bstrVal);
    for (UINT i = 0; i < length && i < OSTREL_CAMERA_TEXT_SIZE - 1; ++i) {
        const auto c = static_cast<uint32_t>(value.bstrVal[i]);
        out[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
}

// A camera found, with the identifier text that its key is chosen from.
struct Found {
    OstrelCameraInfo info;
    ostrel::discovery::IdText idText;
};

void Describe(const Device& device, Found* found) {
    std::memset(&found->info, 0, sizeof found->info);
    SafeText(device.value(ostrel::discovery::kPnpId), found->info.pnpId);
    SafeText(device.value(ostrel::discovery::kDevName), found->info.name);
    SafeText(device.value(ostrel::discovery::kDevId), found->info.deviceId);
    SafeText(device.value(ostrel::discovery::kDevDesc), found->info.description);
    found->info.index = device.number();
    std::memcpy(found->idText.text, device.idText(), sizeof found->idText.text);
}

// Whether a key that selects camera `index` of `texts` (the identifier texts
// of the cameras, in WIA's order) is open in some program. A key selects the
// first camera whose text contains it, so the keys of this camera are the
// parts of its text of OSL_MIN_DEVICE_KEY_LENGTH characters or more that no
// camera before it contains, and that hold no '\' (a mutex name with one is
// not created, so such a key marks nothing open). Each is probed; a probe
// that fails counts as not held. At most (255 - 15) * (255 - 14) / 2 probes
// for the longest text.
bool SelectingKeyHeld(const std::vector<const char*>& texts, size_t index) {
    const char* const text = texts[index];
    const size_t n = std::strlen(text);
    char key[ostrel::discovery::kIdTextSize];
    for (size_t start = 0; start < n; ++start) {
        size_t end = start;
        while (end < n && text[end] != '\\') ++end;
        for (size_t length = OSL_MIN_DEVICE_KEY_LENGTH; start + length <= end && length < sizeof key; ++length) {
            std::memcpy(key, text + start, length);
            key[length] = '\0';
            bool earlier = false;
            for (size_t j = 0; j < index && !earlier; ++j) earlier = std::strstr(texts[j], key) != nullptr;
            if (!earlier && ostrel::discovery::KeyHeld(key) == 1) return true;
        }
    }
    return false;
}

HRESULT ListCameras(std::vector<Found>* cameras) {
    ostrel::discovery::Session session;
    HRESULT hr = session.Start();
    if (FAILED(hr)) return hr;
    ostrel::discovery::DeviceWalk walk(session.manager());
    hr = walk.Start();
    if (FAILED(hr)) return hr;
    Device device;
    while (walk.Next(nullptr, &device)) {
        if (device.judgement().verdict != ostrel::discovery::Verdict::kSupported) continue;
        cameras->emplace_back();
        Describe(device, &cameras->back());
    }
    device.Release();

    std::vector<const char*> texts;
    texts.reserve(cameras->size());
    for (const Found& f : *cameras) texts.push_back(f.idText.text);
    for (size_t i = 0; i < cameras->size(); ++i) {
        OstrelCameraInfo& info = (*cameras)[i].info;
        ostrel::discovery::IdText key;
        if (!ostrel::discovery::SelectingKey(texts.data(), texts.size(), i, &key)) continue;
        std::memcpy(info.key, key.text, sizeof info.key);
    }
    // Held: any key that selects the camera is open, not only the one listed
    // (a program may have opened it with another part of its identifier).
    for (size_t i = 0; i < cameras->size(); ++i) (*cameras)[i].info.held = SelectingKeyHeld(texts, i) ? 1u : 0u;
    return S_OK;
}

// ------------------------------------------------------------ the walk

using ostrel::discovery::Judgement;
using ostrel::discovery::Verdict;

// A text property as UTF-8 into `out`, cut at a character boundary; empty
// when the value is no text.
void Utf8Text(const PROPVARIANT& value, char (&out)[OSTREL_DEVICE_TEXT_SIZE]) {
    std::memset(out, 0, sizeof out);
    if (!ostrel::discovery::IsText(value) || value.bstrVal == nullptr) return;
    const int length = static_cast<int>(SysStringLen(value.bstrVal));
    if (length == 0) return;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, value.bstrVal, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        out[0] = '?';
        return;
    }
    std::vector<char> text(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, value.bstrVal, length, text.data(), bytes, nullptr, nullptr);
    size_t keep = text.size() < sizeof out - 1 ? text.size() : sizeof out - 1;
    if (keep < text.size())
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0u) == 0x80u) --keep;
    std::memcpy(out, text.data(), keep);
}

void Why(char (&out)[256], const std::string& text) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, text.data(), text.size() < sizeof out - 1 ? text.size() : sizeof out - 1);
}

// What discovery made of a device, in words.
std::string VerdictText(const Judgement& judgement) {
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
    return "?";
}

uint32_t VerdictCode(Verdict verdict) {
    switch (verdict) {
        case Verdict::kSelected: return OSTREL_VERDICT_SELECTED;
        case Verdict::kKeyTooShort: return OSTREL_VERDICT_KEY_TOO_SHORT;
        case Verdict::kNoName: return OSTREL_VERDICT_NO_NAME;
        case Verdict::kNotCamera: return OSTREL_VERDICT_NOT_CAMERA;
        case Verdict::kNoPnpId: return OSTREL_VERDICT_NO_PNP_ID;
        case Verdict::kIdTooLong: return OSTREL_VERDICT_ID_TOO_LONG;
        case Verdict::kNoVendorMarker: return OSTREL_VERDICT_NO_VENDOR_MARKER;
        case Verdict::kNoProductMarker: return OSTREL_VERDICT_NO_PRODUCT_MARKER;
        case Verdict::kProductNot2: return OSTREL_VERDICT_PRODUCT_NOT_2;
        case Verdict::kProduct25or26: return OSTREL_VERDICT_PRODUCT_25_OR_26;
        case Verdict::kProduct40or41: return OSTREL_VERDICT_PRODUCT_40_OR_41;
        case Verdict::kKeyAbsent: return OSTREL_VERDICT_KEY_ABSENT;
        case Verdict::kSupported: return OSTREL_VERDICT_SUPPORTED;
    }
    return OSTREL_VERDICT_NOT_EXAMINED;
}

uint32_t StepCode(ostrel::discovery::ConnectStep step) {
    switch (step) {
        case ostrel::discovery::ConnectStep::kNone: return OSTREL_CONNECT_OK;
        case ostrel::discovery::ConnectStep::kReadId: return OSTREL_CONNECT_READ_ID;
        case ostrel::discovery::ConnectStep::kNoId: return OSTREL_CONNECT_NO_ID;
        case ostrel::discovery::ConnectStep::kCreateDevice: return OSTREL_CONNECT_CREATE_DEVICE;
        case ostrel::discovery::ConnectStep::kQueryExtras: return OSTREL_CONNECT_QUERY_EXTRAS;
    }
    return OSTREL_CONNECT_CREATE_DEVICE;
}

HRESULT WalkDevices(const char* key, bool connect, std::vector<OstrelDeviceReport>* reports) {
    ostrel::discovery::Session session;
    HRESULT hr = session.Start();
    if (FAILED(hr)) return hr;
    ostrel::discovery::DeviceWalk walk(session.manager());
    hr = walk.Start();
    if (FAILED(hr)) return hr;
    Device device;
    uint32_t selected = 0;
    // Open stops at the first device it selects, whether or not it then
    // connects to it: it examines none after it.
    while (selected != 0 ? walk.Skip(&device) : walk.Next(key, &device)) {
        reports->emplace_back();
        OstrelDeviceReport& r = reports->back();
        std::memset(&r, 0, sizeof r);
        r.index = device.number();
        if (selected != 0) {
            r.verdict = OSTREL_VERDICT_NOT_EXAMINED;
            r.readResult = E_FAIL;
            Why(r.why, "not examined: open stops at device " + std::to_string(selected));
            continue;
        }
        r.verdict = VerdictCode(device.judgement().verdict);
        Why(r.why, VerdictText(device.judgement()));
        r.readResult = device.read();
        if (device.store() != nullptr) r.flags |= OSTREL_DEVICE_HAS_STORE;
        if (device.readable()) {
            r.flags |= OSTREL_DEVICE_READABLE;
            if (ostrel::discovery::IsText(device.value(ostrel::discovery::kDevName)))
                r.flags |= OSTREL_DEVICE_NAME_TEXT;
            r.type = ostrel::discovery::DeviceTypeOf(device.value(ostrel::discovery::kDevType));
            Utf8Text(device.value(ostrel::discovery::kDevName), r.name);
            Utf8Text(device.value(ostrel::discovery::kDevId), r.deviceId);
            Utf8Text(device.value(ostrel::discovery::kDevDesc), r.description);
            Utf8Text(device.value(ostrel::discovery::kPortName), r.port);
            Utf8Text(device.value(ostrel::discovery::kPnpId), r.pnpId);
        }
        if (device.selected()) {
            selected = r.index;
            if (connect) {
                const ostrel::discovery::Connection c = ostrel::discovery::Connect(session.manager(), device.store());
                if (c.step == ostrel::discovery::ConnectStep::kNone) c.extras->Release();
                r.flags |= OSTREL_DEVICE_CONNECT_TRIED;
                r.connectStep = StepCode(c.step);
                r.connectResult = c.step == ostrel::discovery::ConnectStep::kNone ? S_OK : c.hr;
            }
        }
    }
    device.Release();
    return S_OK;
}

}  // namespace

extern "C" OSL_API OSL_RESULT OSL_CALL ostrel_walk_devices(const char* key, uint32_t connect,
                                                          OstrelDeviceReport* devices, uint32_t capacity,
                                                          uint32_t* count) {
    if (count == nullptr || (devices == nullptr && capacity != 0)) return OSL_E_POINTER;
    *count = 0;
    try {
        std::vector<OstrelDeviceReport> reports;
        const HRESULT hr = WalkDevices(key != nullptr && key[0] != '\0' ? key : nullptr, connect != 0, &reports);
        if (FAILED(hr)) return hr;
        for (size_t i = 0; i < reports.size() && i < capacity; ++i) devices[i] = reports[i];
        *count = static_cast<uint32_t>(reports.size());
        return OSL_S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

extern "C" OSL_API OSL_RESULT OSL_CALL ostrel_list_cameras(OstrelCameraInfo* cameras, uint32_t capacity,
                                                          uint32_t* count) {
    if (count == nullptr || (cameras == nullptr && capacity != 0)) return OSL_E_POINTER;
    *count = 0;
    try {
        std::vector<Found> found;
        const HRESULT hr = ListCameras(&found);
        if (FAILED(hr)) return hr;
        for (size_t i = 0; i < found.size() && i < capacity; ++i) cameras[i] = found[i].info;
        *count = static_cast<uint32_t>(found.size());
        return OSL_S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

extern "C" OSL_API OSL_RESULT OSL_CALL ostrel_key_held(const char* key) {
    return ostrel::discovery::KeyHeld(key);
}
