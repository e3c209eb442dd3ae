#include "discovery.h"

#include "trace.h"

#include <ostrel_config/config.h>

#include <cstdint>
#include <cstring>

namespace ostrel::cmd {

namespace {

// The device properties read for every device, in this order, in one call.
enum Slot { kDevId, kDevName, kDevDesc, kDevType, kPortName, kPnpId, kSlotCount };

constexpr PROPID kSlotProperty[kSlotCount] = {
    WIA_DIP_DEV_ID, WIA_DIP_DEV_NAME, WIA_DIP_DEV_DESC, WIA_DIP_DEV_TYPE, WIA_DIP_PORT_NAME, WIA_DIP_PNP_ID,
};

// Device type of a digital camera: the camera type above, subtype 0 below.
constexpr uint32_t kCameraDeviceType = static_cast<uint32_t>(StiDeviceTypeDigitalCamera) << 16;

// Room for the identifier text: 255 bytes and the NUL.
constexpr int kIdTextSize = 256;

constexpr char kProductMarker[] = "PID_";
constexpr size_t kProductMarkerLength = sizeof kProductMarker - 1;

bool IsText(const PROPVARIANT& value) { return value.vt == VT_BSTR; }

void ClearValues(PROPVARIANT* values, ULONG count) { std::memset(values, 0, sizeof(PROPVARIANT) * count); }

// Reads the properties of `ids` into `values`, which end up empty when the
// read fails.
bool ReadProperties(IWiaPropertyStorage* store, const PROPID* ids, ULONG count, PROPVARIANT* values) {
    PROPSPEC specs[kSlotCount];
    std::memset(specs, 0, sizeof specs);
    for (ULONG i = 0; i < count; ++i) {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = ids[i];
    }
    ClearValues(values, count);
    if (FAILED(store->ReadMultiple(count, specs, values))) {
        ClearValues(values, count);
        return false;
    }
    return true;
}

void TraceValues(const PROPVARIANT* values) {
    if (IsText(values[kDevId])) Trace("\nWIA_DIP_DEV_ID: %ws\n", values[kDevId].bstrVal);
    if (IsText(values[kDevName])) Trace("WIA_DIP_DEV_NAME: %ws\n", values[kDevName].bstrVal);
    if (IsText(values[kDevDesc])) Trace("WIA_DIP_DEV_DESC: %ws\n", values[kDevDesc].bstrVal);
    if (values[kDevType].vt == VT_I4)
        Trace("WIA_DIP_DEV_TYPE: 0x%x\n", static_cast<unsigned>(values[kDevType].lVal));
    if (IsText(values[kPortName])) Trace("WIA_DIP_PORT_NAME: %ws\n", values[kPortName].bstrVal);
    if (IsText(values[kPnpId])) Trace("WIA_DIP_PNP_ID: %ws\n", values[kPnpId].bstrVal);
}

// A digital camera by what WIA reports: a named device of the camera type
// with subtype 0 and a PnP identifier. The type is taken as a number
// whatever its tag; an empty value reads as 0.
bool IsCandidate(const PROPVARIANT* values) {
    const uint32_t type = static_cast<uint32_t>(values[kDevType].lVal);
    return IsText(values[kDevName]) && type == kCameraDeviceType && IsText(values[kPnpId]);
}

// Converts the PnP identifier into `text` (kIdTextSize bytes) and upper-cases
// it. False when the identifier does not fit the text.
bool MakeIdText(BSTR pnpId, char* text) {
    std::memset(text, 0, kIdTextSize);
    const UINT length = SysStringLen(pnpId);
    if (length >= static_cast<UINT>(kIdTextSize)) return false;
    if (length != 0)
        WideCharToMultiByte(CP_ACP, 0, pnpId, static_cast<int>(length), text, kIdTextSize - 1, nullptr,
                            nullptr);
    text[length] = '\0';
    for (char* p = text; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return true;
}

// The vendor, product and key tests on the upper-cased identifier text.
bool PassesIdTests(const char* text, const char* deviceKey) {
    if (std::strstr(text, OSTREL_VENDOR_MARKER) == nullptr) return false;
    const char* marker = std::strstr(text, kProductMarker);
    if (marker == nullptr) return false;

    // "PID_" and the four product characters; missing ones stay NUL.
    char product[kProductMarkerLength + 4 + 1] = {};
    for (size_t i = 0; i < sizeof product - 1 && marker[i] != '\0'; ++i) product[i] = marker[i];
    Trace("[PID] %s\n", product);

    const char d2 = product[kProductMarkerLength + 1];
    const char d3 = product[kProductMarkerLength + 2];
    const char d4 = product[kProductMarkerLength + 3];
    if (d4 != '2') return false;
    if (d2 == '2' && (d3 == '5' || d3 == '6')) return false;
    if (d2 == '4' && (d3 == '0' || d3 == '1')) return false;

    return std::strstr(text, deviceKey) != nullptr;
}

// Obtains the taken device's IWiaItemExtras from its identifier, read anew
// from its property store. Null when any step fails.
IWiaItemExtras* ConnectDevice(IWiaDevMgr* manager, IWiaPropertyStorage* store) {
    const PROPID idProperty = WIA_DIP_DEV_ID;
    PROPVARIANT id;
    IWiaItemExtras* extras = nullptr;
    if (ReadProperties(store, &idProperty, 1, &id) && IsText(id) && id.bstrVal != nullptr) {
        IWiaItem* root = nullptr;
        if (SUCCEEDED(manager->CreateDevice(id.bstrVal, &root)) && root != nullptr) {
            if (FAILED(root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&extras))))
                extras = nullptr;
        }
        if (root != nullptr) root->Release();
    }
    FreePropVariantArray(1, &id);
    return extras;
}

}  // namespace

HRESULT DiscoverCamera(IWiaDevMgr* manager, const char* deviceKey, CamHandle* handle) {
    IEnumWIA_DEV_INFO* devices = nullptr;
    HRESULT hr = manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &devices);
    if (FAILED(hr)) return hr;
    if (devices == nullptr) return 1;  // success without an enumerator: no devices to list
    hr = devices->Reset();
    if (FAILED(hr)) {
        devices->Release();
        return hr;
    }

    HRESULT result = 1;
    for (;;) {
        IWiaPropertyStorage* store = nullptr;
        if (devices->Next(1, &store, nullptr) != S_OK) {
            if (store != nullptr) store->Release();
            break;
        }

        PROPVARIANT values[kSlotCount];
        ClearValues(values, kSlotCount);
        if (store != nullptr && ReadProperties(store, kSlotProperty, kSlotCount, values)) TraceValues(values);

        char text[kIdTextSize];
        const bool taken =
            IsCandidate(values) && MakeIdText(values[kPnpId].bstrVal, text) && PassesIdTests(text, deviceKey);
        FreePropVariantArray(kSlotCount, values);
        if (!taken) {
            if (store != nullptr) store->Release();
            continue;
        }

        // The first camera taken ends the search, whether or not it connects.
        IWiaItemExtras* extras = ConnectDevice(manager, store);
        store->Release();
        if (extras != nullptr) {
            handle->extras = extras;
            result = 0;
        }
        break;
    }
    devices->Release();
    return result;
}

}  // namespace ostrel::cmd
