// The camera listing: the devices that discovery would take for some key,
// each with a key that selects exactly it and whether that key is open.
#include <ostrel/devices.h>
#include <ostrel_discovery/discovery.h>

#include <cstring>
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
        info.held = ostrel::discovery::KeyHeld(info.key) == 1 ? 1u : 0u;
    }
    return S_OK;
}

}  // namespace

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
