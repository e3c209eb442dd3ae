#include "discovery.h"

#include "device_rules.h"
#include "trace.h"

#include <cstring>

namespace ostrel::cmd {

namespace {

void ClearValues(PROPVARIANT* values, ULONG count) { std::memset(values, 0, sizeof(PROPVARIANT) * count); }

// Reads the properties of `ids` into `values`, which end up empty when the
// read fails.
bool ReadProperties(IWiaPropertyStorage* store, const PROPID* ids, ULONG count, PROPVARIANT* values) {
    PROPSPEC specs[kDeviceSlotCount];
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

// Judges the device of `values` for the key, and traces its product
// characters once the vendor and product markers were found.
bool IsTaken(const PROPVARIANT* values, const char* deviceKey) {
    const Judgement judgement = JudgeValues(values, deviceKey);
    if (judgement.HasProduct()) Trace("[PID] %s\n", judgement.product);
    return judgement.verdict == Verdict::kTaken;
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

        PROPVARIANT values[kDeviceSlotCount];
        ClearValues(values, kDeviceSlotCount);
        if (store != nullptr && ReadProperties(store, kDeviceProperties, kDeviceSlotCount, values))
            TraceValues(values);

        const bool taken = IsTaken(values, deviceKey);
        FreePropVariantArray(kDeviceSlotCount, values);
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
