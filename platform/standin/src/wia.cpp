// The WIA device manager over the process's device table: enumerator,
// property stores, root items and their escape interface.
#include "internal.h"

#include <cstring>
#include <new>

namespace {

using ostrel::standin::Call;
using ostrel::standin::Property;
using ostrel::standin::detail::ConnectionPtr;
using ostrel::standin::detail::DevicePtr;
using ostrel::standin::detail::Global;
using ostrel::standin::detail::Intercept;

constexpr HRESULT kNoDeviceAvailable = static_cast<HRESULT>(0x80210015u);  // WIA_S_NO_DEVICE_AVAILABLE
constexpr LONG kEnumAll = 0x0F;                                               // WIA_DEVINFO_ENUM_ALL
constexpr LONG kRootItemType = 0x04 | 0x08 | 0x40;  // WiaItemTypeFolder | WiaItemTypeRoot | WiaItemTypeDevice

// Reference counting and QueryInterface for an object with one interface
// beside IUnknown. Each object counts itself among the live COM objects.
template <class Interface, const IID* InterfaceId>
class ComObject : public Interface {
public:
    ComObject() { Global().comObjects.fetch_add(1, std::memory_order_relaxed); }
    virtual ~ComObject() { Global().comObjects.fetch_sub(1, std::memory_order_relaxed); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, *InterfaceId)) {
            *ppvObject = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

bool IsTextType(VARTYPE vt) { return vt == VT_BSTR || vt == VT_LPWSTR || vt == VT_LPSTR; }

// Fills `value` (empty) with `property` as the device reports it. False when
// out of memory.
bool Fill(const Property& property, PROPVARIANT& value) {
    const int64_t n = property.number;
    value.vt = property.vt;
    switch (property.vt) {
        case VT_BSTR:
            if (property.nullText) return true;
            value.bstrVal = ostrel::standin::detail::BstrAlloc(property.text.data(), property.text.size());
            return value.bstrVal != nullptr;
        case VT_LPWSTR: {
            if (property.nullText) return true;
            const size_t length = property.text.size();
            auto* text = static_cast<WCHAR*>(ostrel::standin::detail::TaskAlloc((length + 1) * sizeof(WCHAR)));
            if (text == nullptr) return false;
            std::memcpy(text, property.text.data(), length * sizeof(WCHAR));
            text[length] = 0;
            value.pwszVal = text;
            return true;
        }
        case VT_LPSTR: {
            if (property.nullText) return true;
            const std::string utf8 = ostrel::standin::detail::Utf16To8(property.text);
            auto* text = static_cast<char*>(ostrel::standin::detail::TaskAlloc(utf8.size() + 1));
            if (text == nullptr) return false;
            std::memcpy(text, utf8.c_str(), utf8.size() + 1);
            value.pszVal = text;
            return true;
        }
        case VT_I1: value.cVal = static_cast<char>(n); return true;
        case VT_UI1: value.bVal = static_cast<BYTE>(n); return true;
        case VT_I2: value.iVal = static_cast<int16_t>(n); return true;
        case VT_UI2: value.uiVal = static_cast<USHORT>(n); return true;
        case VT_BOOL: value.boolVal = static_cast<VARIANT_BOOL>(n); return true;
        case VT_I4: value.lVal = static_cast<LONG>(n); return true;
        case VT_INT: value.intVal = static_cast<INT>(n); return true;
        case VT_UI4: value.ulVal = static_cast<ULONG>(n); return true;
        case VT_UINT: value.uintVal = static_cast<UINT>(n); return true;
        case VT_ERROR: value.scode = static_cast<SCODE>(n); return true;
        case VT_I8: value.hVal = n; return true;
        case VT_UI8: value.uhVal = static_cast<uint64_t>(n); return true;
        case VT_R4: value.fltVal = static_cast<float>(n); return true;
        case VT_R8: value.dblVal = static_cast<double>(n); return true;
        default:
            // Any other tag comes with an all-zero value: nothing to release.
            return true;
    }
}

class PropertyStorage final : public ComObject<IWiaPropertyStorage, &IID_IWiaPropertyStorage> {
public:
    explicit PropertyStorage(DevicePtr device) : device_(std::move(device)) {}

    HRESULT ReadMultiple(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) override {
        HRESULT code;
        if (Intercept(Call::ReadMultiple, &code)) return code;
        if (cpspec == 0) return S_FALSE;
        if (rgpspec == nullptr) return E_INVALIDARG;
        if (rgpropvar == nullptr) return E_POINTER;
        for (ULONG i = 0; i < cpspec; ++i) {
            const ULONG kind = rgpspec[i].ulKind;
            if (kind != PRSPEC_PROPID && (kind != PRSPEC_LPWSTR || rgpspec[i].lpwstr == nullptr))
                return STG_E_INVALIDPARAMETER;
        }
        std::memset(static_cast<void*>(rgpropvar), 0, sizeof(PROPVARIANT) * cpspec);

        bool found = false;
        try {
            for (ULONG i = 0; i < cpspec; ++i) {
                // Devices have numbered properties only: a name finds nothing.
                if (rgpspec[i].ulKind != PRSPEC_PROPID) continue;
                const Property* property = Find(rgpspec[i].propid);
                if (property == nullptr) continue;
                if (!Fill(*property, rgpropvar[i])) throw std::bad_alloc();
                found = true;
            }
        } catch (...) {
            FreePropVariantArray(cpspec, rgpropvar);
            return E_OUTOFMEMORY;
        }
        return found ? S_OK : S_FALSE;
    }

    HRESULT GetCount(ULONG* pulNumProps) override {
        if (pulNumProps == nullptr) return E_POINTER;
        *pulNumProps = static_cast<ULONG>(device_->Properties().size());
        return S_OK;
    }

private:
    const Property* Find(PROPID id) const {
        for (const Property& p : device_->Properties())
            if (p.id == id) return &p;
        return nullptr;
    }

    DevicePtr device_;
};

using Snapshot = std::shared_ptr<const std::vector<DevicePtr>>;

class DeviceEnumerator final : public ComObject<IEnumWIA_DEV_INFO, &IID_IEnumWIA_DEV_INFO> {
public:
    DeviceEnumerator(Snapshot devices, size_t position) : devices_(std::move(devices)), position_(position) {}

    HRESULT Next(ULONG celt, IWiaPropertyStorage** rgelt, ULONG* pceltFetched) override {
        HRESULT code;
        if (Intercept(Call::EnumNext, &code)) {
            if (pceltFetched != nullptr) *pceltFetched = 0;
            return code;
        }
        if (rgelt == nullptr) return E_POINTER;
        if (celt > 1 && pceltFetched == nullptr) return E_INVALIDARG;
        ULONG fetched = 0;
        while (fetched < celt && position_ < devices_->size()) {
            auto* storage = new (std::nothrow) PropertyStorage((*devices_)[position_]);
            if (storage == nullptr) {
                for (ULONG i = 0; i < fetched; ++i) {
                    rgelt[i]->Release();
                    rgelt[i] = nullptr;
                }
                if (pceltFetched != nullptr) *pceltFetched = 0;
                return E_OUTOFMEMORY;
            }
            rgelt[fetched++] = storage;
            ++position_;
        }
        for (ULONG i = fetched; i < celt; ++i) rgelt[i] = nullptr;
        if (pceltFetched != nullptr) *pceltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG celt) override {
        const size_t left = devices_->size() - position_;
        if (celt > left) {
            position_ = devices_->size();
            return S_FALSE;
        }
        position_ += celt;
        return S_OK;
    }

    HRESULT Reset() override {
        HRESULT code;
        if (Intercept(Call::EnumReset, &code)) return code;
        position_ = 0;
        return S_OK;
    }

    HRESULT Clone(IEnumWIA_DEV_INFO** ppIEnum) override {
        if (ppIEnum == nullptr) return E_POINTER;
        *ppIEnum = new (std::nothrow) DeviceEnumerator(devices_, position_);
        return *ppIEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetCount(ULONG* celt) override {
        if (celt == nullptr) return E_POINTER;
        *celt = static_cast<ULONG>(devices_->size());
        return S_OK;
    }

private:
    Snapshot devices_;
    size_t position_;
};

class ItemExtras final : public ComObject<IWiaItemExtras, &IID_IWiaItemExtras> {
public:
    explicit ItemExtras(ConnectionPtr connection) : connection_(std::move(connection)) {}

    HRESULT GetExtendedErrorInfo(BSTR* bstrErrorText) override {
        if (bstrErrorText == nullptr) return E_POINTER;
        *bstrErrorText = nullptr;
        return E_NOTIMPL;
    }

    HRESULT Escape(DWORD dwEscapeCode, BYTE* lpInData, DWORD cbInDataSize, BYTE* pOutData, DWORD dwOutDataSize,
                   DWORD* pdwActualDataSize) override {
        HRESULT code;
        if (Intercept(Call::Escape, &code)) return code;
        try {
            return connection_->Escape(dwEscapeCode, lpInData, cbInDataSize, pOutData, dwOutDataSize,
                                       pdwActualDataSize);
        } catch (...) {
            return E_FAIL;  // the device failed; nothing may cross the call
        }
    }

    HRESULT CancelPendingIO() override { return S_OK; }

private:
    ConnectionPtr connection_;
};

class RootItem final : public ComObject<IWiaItem, &IID_IWiaItem> {
    using Base = ComObject<IWiaItem, &IID_IWiaItem>;

public:
    explicit RootItem(ConnectionPtr connection) : connection_(std::move(connection)) {}

    // The escape interface is an object of its own with its own reference,
    // so it stays usable after the root item is released.
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!IsEqualIID(riid, IID_IWiaItemExtras)) return Base::QueryInterface(riid, ppvObject);
        HRESULT code;
        if (Intercept(Call::QueryExtras, &code)) {
            if (ppvObject != nullptr) *ppvObject = nullptr;
            return code;
        }
        if (ppvObject == nullptr) return E_POINTER;
        auto* extras = new (std::nothrow) ItemExtras(connection_);
        *ppvObject = static_cast<IWiaItemExtras*>(extras);
        return extras != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetItemType(LONG* pItemType) override {
        if (pItemType == nullptr) return E_POINTER;
        *pItemType = kRootItemType;
        return S_OK;
    }

private:
    ConnectionPtr connection_;
};

// The text of the device's identifier property, when it has one.
bool HasDeviceId(const ostrel::standin::detail::Device& device, std::u16string_view id) {
    for (const Property& p : device.Properties())
        if (p.id == WIA_DIP_DEV_ID) return IsTextType(p.vt) && !p.nullText && p.text == id;
    return false;
}

class DeviceManager final : public ComObject<IWiaDevMgr, &IID_IWiaDevMgr> {
public:
    HRESULT EnumDeviceInfo(LONG lFlag, IEnumWIA_DEV_INFO** ppIEnum) override {
        HRESULT code;
        if (Intercept(Call::EnumDeviceInfo, &code)) {
            if (ppIEnum != nullptr) *ppIEnum = nullptr;
            return code;
        }
        // The call goes to the WIA service through a COM proxy, whose
        // marshalling refuses a null out pointer before the service sees it.
        if (ppIEnum == nullptr) return HRESULT_FROM_WIN32(RPC_X_NULL_REF_POINTER);
        *ppIEnum = nullptr;
        if (lFlag != 0 && lFlag != WIA_DEVINFO_ENUM_LOCAL && lFlag != kEnumAll) return E_INVALIDARG;
        try {
            auto devices = std::make_shared<std::vector<DevicePtr>>();
            auto& g = Global();
            {
                std::lock_guard<std::mutex> guard(g.lock);
                devices->reserve(g.devices.size());
                for (const auto& entry : g.devices) devices->push_back(entry.second);
            }
            // USB cameras follow the table's devices, as found right now.
            for (DevicePtr& usb : ostrel::standin::detail::UsbDevices()) devices->push_back(std::move(usb));
            *ppIEnum = new DeviceEnumerator(std::move(devices), 0);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT CreateDevice(BSTR bstrDeviceID, IWiaItem** ppWiaItemRoot) override {
        HRESULT code;
        if (Intercept(Call::CreateDevice, &code)) {
            if (ppWiaItemRoot != nullptr) *ppWiaItemRoot = nullptr;
            return code;
        }
        if (ppWiaItemRoot == nullptr) return E_POINTER;
        *ppWiaItemRoot = nullptr;
        // The identifier travels to the service with its length prefix, so
        // it must be a real BSTR.
        if (bstrDeviceID == nullptr || !ostrel::standin::detail::IsBstr(bstrDeviceID)) return E_INVALIDARG;
        const std::u16string_view id(bstrDeviceID, SysStringLen(bstrDeviceID));
        DevicePtr device;
        {
            auto& g = Global();
            std::lock_guard<std::mutex> guard(g.lock);
            for (const auto& entry : g.devices) {
                if (HasDeviceId(*entry.second, id)) {
                    device = entry.second;
                    break;
                }
            }
        }
        if (!device) {
            try {
                for (DevicePtr& usb : ostrel::standin::detail::UsbDevices()) {
                    if (HasDeviceId(*usb, id)) {
                        device = std::move(usb);
                        break;
                    }
                }
            } catch (...) {
                return E_OUTOFMEMORY;
            }
        }
        if (!device) return kNoDeviceAvailable;
        ConnectionPtr connection;
        const HRESULT opened = device->Open(&connection);
        if (FAILED(opened)) return opened;
        *ppWiaItemRoot = new (std::nothrow) RootItem(std::move(connection));
        return *ppWiaItemRoot != nullptr ? S_OK : E_OUTOFMEMORY;
    }
};

}  // namespace

namespace ostrel::standin::detail {

namespace {

// A table device's connection: its escape handler, nothing to open or close.
class TableConnection final : public Connection {
public:
    explicit TableConnection(std::shared_ptr<const DeviceData> device) : device_(std::move(device)) {}
    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                   DWORD* actual) override {
        const ostrel::standin::EscapeHandler& handler = device_->setup.escape;
        if (!handler) return E_NOTIMPL;
        return handler(escapeCode, in, inSize, out, outSize, actual);
    }

private:
    std::shared_ptr<const DeviceData> device_;
};

}  // namespace

HRESULT DeviceData::Open(ConnectionPtr* connection) const {
    try {
        *connection = std::make_shared<TableConnection>(shared_from_this());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT NewDeviceManager(REFIID riid, void** ppv) {
    auto* manager = new (std::nothrow) DeviceManager;
    if (manager == nullptr) return E_OUTOFMEMORY;
    // Hand out the requested interface; both are the same object.
    const HRESULT hr = manager->QueryInterface(riid, ppv);
    manager->Release();
    return hr;
}

}  // namespace ostrel::standin::detail
