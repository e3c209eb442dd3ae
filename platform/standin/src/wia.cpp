// The WIA device manager over the process's device table: enumerator,
// property stores, root items and their escape interface.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using ostrel::standin::Call;
using ostrel::standin::Property;
using ostrel::standin::detail::Connection;
using ostrel::standin::detail::ConnectionPtr;
using ostrel::standin::detail::DevicePtr;
using ostrel::standin::detail::Global;
using ostrel::standin::detail::Intercept;

// Despite the S in its name, the value has the top bit set, so FAILED() is true for it and
// CreateDevice's final check returns it like any other error.
constexpr HRESULT kNoDeviceAvailable = static_cast<HRESULT>(0x80210015u);  // WIA_S_NO_DEVICE_AVAILABLE
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
constexpr LONG kEnumAll = 0x0F;                                               // WIA_DEVINFO_ENUM_ALL
constexpr LONG kRootItemType = 0x04 | 0x08 | 0x40;  // WiaItemTypeFolder | WiaItemTypeRoot | WiaItemTypeDevice

// Reference counting and QueryInterface for an object with one interface
// beside IUnknown. Each object counts itself among the live COM objects.
template <class Interface, const IID* InterfaceId>
class ComObject : public Interface {
public:
    // The constructor and destructor keep the process-wide count in step with the lifetime of each
    // object, however its last reference is dropped.
    ComObject() { Global().comObjects.fetch_add(1, std::memory_order_relaxed); }
    virtual ~ComObject() { Global().comObjects.fetch_sub(1, std::memory_order_relaxed); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    // One pointer serves both identifiers, because Interface itself derives from IUnknown. The
    // caller receives a reference of its own, and an unsupported identifier clears the out pointer
    // so that no stale value is left in it.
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
        // The new count is kept in a local because the object may be gone after the decrement. The
        // acquire-release order makes what other threads wrote before their own Release visible to
        // the thread that runs the destructor.
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    // Starts at 1 for the creator. A freshly made object can therefore be handed to a caller
    // without AddRef, as Next, Clone and the QueryInterface overrides do.
    std::atomic<ULONG> refs_{1};
};

bool IsTextType(VARTYPE vt) { return vt == VT_BSTR || vt == VT_LPWSTR || vt == VT_LPSTR; }

// Fills `value` (empty) with `property` as the device reports it. False when
// out of memory.
bool Fill(const Property& property, PROPVARIANT& value) {
    const int64_t n = property.number;
    // The tag is set before anything is allocated. If an allocation then fails, the value holds a
    // text type with a null pointer, which ReadMultiple can still pass to FreePropVariantArray.
    value.vt = property.vt;
    switch (property.vt) {
        case VT_BSTR:
            // A null text is reported as its text type with a null pointer, which differs from an
            // empty text: that one gets an allocated string of length 0. The other two text types
            // do the same.
            if (property.nullText) return true;
            value.bstrVal = ostrel::standin::detail::BstrAlloc(property.text.data(), property.text.size());
            return value.bstrVal != nullptr;
        case VT_LPWSTR: {
            if (property.nullText) return true;
            // The length excludes the terminator, so three UTF-16 units need four WCHARs. The
            // terminator is written separately, because only the units of the text are copied.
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
            // The buffer is sized from the converted text, as one UTF-16 unit can become up to
            // three UTF-8 bytes. The conversion may throw when out of memory; ReadMultiple catches
            // that.
            const std::string utf8 = ostrel::standin::detail::Utf16To8(property.text);
            auto* text = static_cast<char*>(ostrel::standin::detail::TaskAlloc(utf8.size() + 1));
            if (text == nullptr) return false;
            std::memcpy(text, utf8.c_str(), utf8.size() + 1);
            value.pszVal = text;
            return true;
        }
        // The integer cases keep just the low bits that fit the type: 300 reported as VT_UI1
        // becomes 44. The VT_R4 and VT_R8 cases convert the number itself, so 3 becomes 3.0.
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

    // Properties the device lacks are no error: their slots stay VT_EMPTY. The result is S_OK as
    // soon as one property was found and S_FALSE when none was, so a caller asking for three must
    // look at each slot's type.
    HRESULT ReadMultiple(ULONG cpspec, const PROPSPEC rgpspec[], PROPVARIANT rgpropvar[]) override {
        HRESULT code;
        if (Intercept(Call::ReadMultiple, &code)) return code;
        if (cpspec == 0) return S_FALSE;
        if (rgpspec == nullptr) return E_INVALIDARG;
        if (rgpropvar == nullptr) return E_POINTER;
        // All specifiers are checked before the output is touched, so a bad one at the end leaves
        // the caller's array as it was.
        for (ULONG i = 0; i < cpspec; ++i) {
            const ULONG kind = rgpspec[i].ulKind;
            if (kind != PRSPEC_PROPID && (kind != PRSPEC_LPWSTR || rgpspec[i].lpwstr == nullptr))
                return STG_E_INVALIDPARAMETER;
        }
        // Zero is VT_EMPTY, so this gives unfound slots their result, meets Fill's need for an
        // empty value, and lets the cleanup below run over slots that were never reached.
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
            // Releases the texts already filled in, so a failed call leaves the caller nothing to
            // free.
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
    // A linear search in which the first property with the id wins. The returned pointer goes into
    // the device's own list and stays usable because device_ keeps the device alive.
    const Property* Find(PROPID id) const {
        for (const Property& p : device_->Properties())
            if (p.id == id) return &p;
        return nullptr;
    }

    // Shared ownership lets the store go on answering after the enumerator, the root item or the
    // device's table entry is gone.
    DevicePtr device_;
};

// The text of the device's identifier property, when it has one.
bool HasDeviceId(const ostrel::standin::detail::Device& device, std::u16string_view id) {
    // The first identifier property decides, even when it is of another type or null. The
    // comparison is exact, in length and in every unit, so case matters; a null text does not
    // match even an empty id.
    for (const Property& p : device.Properties())
        if (p.id == WIA_DIP_DEV_ID) return IsTextType(p.vt) && !p.nullText && p.text == id;
    return false;
}

// The devices of one enumeration: the table's as they were when it began,
// then the USB cameras, found when the enumeration first gets past the table
// (an open that a device of the table satisfies never reaches the bus).
class Listing {
public:
    // The initialiser of tableSize_ reads devices_ after the move into it, which works because
    // devices_ is declared first. Swapping the two members would break this.
    explicit Listing(std::vector<DevicePtr> table) : devices_(std::move(table)), tableSize_(devices_.size()) {}

    // The device at `index`, null past the end. False when out of memory.
    bool At(size_t index, DevicePtr* device) {
        std::lock_guard<std::mutex> guard(lock_);
        // With two devices in the table, indexes 0 and 1 are answered at once and index 2 is the
        // first to trigger the USB listing.
        if (index >= tableSize_ && !ListUsb()) return false;
        *device = index < devices_.size() ? devices_[index] : nullptr;
        return true;
    }

    // Every device of the enumeration; false when out of memory.
    bool Count(size_t* count) {
        std::lock_guard<std::mutex> guard(lock_);
        // A total cannot be given without the USB part, so Skip and GetCount reach the bus even
        // when the table alone would satisfy the caller.
        if (!ListUsb()) return false;
        *count = devices_.size();
        return true;
    }

    // The USB device of `id` among those this enumeration found; null when
    // it found none of that id or did not reach the bus.
    DevicePtr FindUsb(std::u16string_view id) const {
        std::lock_guard<std::mutex> guard(lock_);
        if (!usbListed_) return nullptr;
        // Starts behind the table's part, which CreateDevice does not want from here: it has
        // already searched the current table itself.
        for (size_t i = tableSize_; i < devices_.size(); ++i)
            if (HasDeviceId(*devices_[i], id)) return devices_[i];
        return nullptr;
    }

private:
    // The caller holds lock_.
    bool ListUsb() {
        // The bus is listed at most once with success, so indexes keep their meaning for every
        // enumerator sharing this listing.
        if (usbListed_) return true;
        try {
            for (DevicePtr& usb : ostrel::standin::detail::UsbDevices()) devices_.push_back(std::move(usb));
        } catch (...) {
            // Drops USB devices appended before the failure. As usbListed_ stays false, the next
            // call lists the bus again, and leftovers would then appear twice. Shrinking needs no
            // allocation.
            devices_.resize(tableSize_);
            return false;
        }
        usbListed_ = true;
        return true;
    }

    // Needed because one listing is shared by an enumerator, its clones and the device manager's
    // last_. It is mutable so that the const FindUsb can take it.
    mutable std::mutex lock_;
    std::vector<DevicePtr> devices_;
    const size_t tableSize_;
    bool usbListed_ = false;
};
using ListingPtr = std::shared_ptr<Listing>;

class DeviceEnumerator final : public ComObject<IEnumWIA_DEV_INFO, &IID_IEnumWIA_DEV_INFO> {
public:
    DeviceEnumerator(ListingPtr devices, size_t position) : devices_(std::move(devices)), position_(position) {}

    HRESULT Next(ULONG celt, IWiaPropertyStorage** rgelt, ULONG* pceltFetched) override {
        HRESULT code;
        if (Intercept(Call::EnumNext, &code)) {
            if (pceltFetched != nullptr) *pceltFetched = 0;
            return code;
        }
        if (rgelt == nullptr) return E_POINTER;
        // Only a caller asking for at most one item may omit the count, since the return code
        // alone then tells whether an item came.
        if (celt > 1 && pceltFetched == nullptr) return E_INVALIDARG;
        ULONG fetched = 0;
        HRESULT failed = S_OK;
        // For celt 0 the loop does not run and the result is S_OK. With two devices left and celt
        // 5, two stores are returned, the other three slots are null and the result is S_FALSE.
        while (fetched < celt) {
            DevicePtr device;
            if (!devices_->At(position_, &device)) {
                failed = E_OUTOFMEMORY;
                break;
            }
            if (!device) break;
            auto* storage = new (std::nothrow) PropertyStorage(std::move(device));
            if (storage == nullptr) {
                failed = E_OUTOFMEMORY;
                break;
            }
            rgelt[fetched++] = storage;
            ++position_;
        }
        if (FAILED(failed)) {
            // A failure is all or nothing: stores already made are released and the position is
            // put back. Starting at 3 and failing after two items, it returns from 5 to 3, so a
            // retry misses no device.
            for (ULONG i = 0; i < fetched; ++i) {
                rgelt[i]->Release();
                rgelt[i] = nullptr;
            }
            position_ -= fetched;
            fetched = 0;
        }
        for (ULONG i = fetched; i < celt; ++i) rgelt[i] = nullptr;
        if (pceltFetched != nullptr) *pceltFetched = fetched;
        if (FAILED(failed)) return failed;
        return fetched == celt ? S_OK : S_FALSE;
    }

    HRESULT Skip(ULONG celt) override {
        size_t count = 0;
        if (!devices_->Count(&count)) return E_OUTOFMEMORY;
        // The min keeps the unsigned subtraction from wrapping. With five devices and position 3,
        // two are left: Skip(2) ends at 5 with S_OK, while Skip(3) also ends at 5 but returns
        // S_FALSE.
        const size_t left = count - std::min(position_, count);
        if (celt > left) {
            position_ = count;
            return S_FALSE;
        }
        position_ += celt;
        return S_OK;
    }

    HRESULT Reset() override {
        HRESULT code;
        if (Intercept(Call::EnumReset, &code)) return code;
        // Only the position goes back. The listing is kept, so a camera plugged in since then
        // appears only in a new enumeration.
        position_ = 0;
        return S_OK;
    }

    // The clone shares the listing but has its own position, so both see the same devices and
    // advance independently.
    HRESULT Clone(IEnumWIA_DEV_INFO** ppIEnum) override {
        if (ppIEnum == nullptr) return E_POINTER;
        *ppIEnum = new (std::nothrow) DeviceEnumerator(devices_, position_);
        return *ppIEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    // This is the total of the enumeration, not what remains after the current position.
    HRESULT GetCount(ULONG* celt) override {
        if (celt == nullptr) return E_POINTER;
        size_t count = 0;
        if (!devices_->Count(&count)) return E_OUTOFMEMORY;
        *celt = static_cast<ULONG>(count);
        return S_OK;
    }

private:
    ListingPtr devices_;
    size_t position_;
};

class ItemExtras final : public ComObject<IWiaItemExtras, &IID_IWiaItemExtras> {
    using Base = ComObject<IWiaItemExtras, &IID_IWiaItemExtras>;

public:
    explicit ItemExtras(ConnectionPtr connection) : connection_(std::move(connection)) {}

    // The root item's properties, as Windows' root item (which is also its
    // IWiaItemExtras) gives them: the device's, its WIA_DIP_DEV_ID among
    // them.
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (!IsEqualIID(riid, IID_IWiaPropertyStorage)) return Base::QueryInterface(riid, ppvObject);
        if (ppvObject == nullptr) return E_POINTER;
        // The store takes the device, not the connection, so holding it does not keep the
        // connection open. Its initial reference passes straight to the caller.
        auto* storage = new (std::nothrow) PropertyStorage(connection_->device());
        *ppvObject = static_cast<IWiaPropertyStorage*>(storage);
        return storage != nullptr ? S_OK : E_OUTOFMEMORY;
    }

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

    // Reports success without doing anything: an Escape running on another thread continues until
    // the device returns.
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
        // Both objects share connection_, so the device's close entry has to wait until the root
        // item and every ItemExtras have let go of it.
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
        // Only these three exact values are accepted; other combinations of enumeration bits are
        // refused.
        if (lFlag != 0 && lFlag != WIA_DEVINFO_ENUM_LOCAL && lFlag != kEnumAll) return E_INVALIDARG;
        try {
            std::vector<DevicePtr> table;
            auto& g = Global();
            {
                // The lock covers just the copying of the pointers. Later changes to the table do
                // not affect this enumeration, and the lock is free again before lock_ is taken
                // below.
                std::lock_guard<std::mutex> guard(g.lock);
                table.reserve(g.devices.size());
                for (const auto& entry : g.devices) table.push_back(entry.second);
            }
            // USB cameras follow the table's devices, found when the
            // enumeration gets that far.
            auto listing = std::make_shared<Listing>(std::move(table));
            *ppIEnum = new DeviceEnumerator(listing, 0);
            std::lock_guard<std::mutex> guard(lock_);
            last_ = std::move(listing);
        } catch (...) {
            // The enumerator may already exist when a later step throws, so its one reference is
            // dropped here before the pointer is cleared.
            if (*ppIEnum != nullptr) (*ppIEnum)->Release();
            *ppIEnum = nullptr;
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Looks for the identifier in three places in turn: the process's table, the USB cameras of
    // the last enumeration, and a fresh listing of the bus. A device from the table that fails to
    // open ends the search with its own error.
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
        // The length comes from the BSTR's prefix, so a zero unit inside the identifier takes part
        // in the comparison instead of ending it.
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
        ConnectionPtr connection;
        HRESULT opened = kNoDeviceAvailable;
        if (device) {
            opened = Connection::Open(device, &connection);
        } else {
            // A USB camera: the one the last enumeration found, as the
            // identifier normally comes from it. A camera it did not find,
            // or one pulled out and plugged in again since, is looked for
            // on the bus as it is now.
            ListingPtr listing;
            {
                // The copied pointer keeps the listing alive while it is searched and the camera
                // opened, even if another thread starts a new enumeration and replaces last_
                // meanwhile.
                std::lock_guard<std::mutex> guard(lock_);
                listing = last_;
            }
            if (listing) device = listing->FindUsb(id);
            if (device) opened = Connection::Open(device, &connection);
            // Only a missing camera or a lost connection leads to a new look at the bus. Any other
            // failure of the open is returned as it is.
            if (!device || opened == kNotConnected) {
                // Forgets the stale device. Otherwise, if the bus no longer had the camera, the
                // open below would try the old one again instead of reporting that no device is
                // available.
                device = nullptr;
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
                opened = device ? Connection::Open(device, &connection) : kNoDeviceAvailable;
            }
        }
        if (FAILED(opened)) return opened;
        *ppWiaItemRoot = new (std::nothrow) RootItem(std::move(connection));
        return *ppWiaItemRoot != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT RegisterEventCallbackInterface(LONG lFlags, BSTR bstrDeviceID, const GUID* pEventGUID,
                                           IWiaEventCallback* pIWiaEventCallback, IUnknown** pEventObject) override {
        // The out pointer is checked and cleared before the other arguments, so every later
        // refusal leaves it null.
        if (pEventObject == nullptr) return HRESULT_FROM_WIN32(RPC_X_NULL_REF_POINTER);
        *pEventObject = nullptr;
        if (lFlags != 0 || pEventGUID == nullptr || pIWiaEventCallback == nullptr) return E_INVALIDARG;
        if (bstrDeviceID == nullptr || !ostrel::standin::detail::IsBstr(bstrDeviceID)) return E_INVALIDARG;
        return ostrel::standin::detail::RegisterEventCallback(bstrDeviceID, pEventGUID, pIWiaEventCallback,
                                                              pEventObject);
    }

private:
    std::mutex lock_;
    ListingPtr last_;  // of the last EnumDeviceInfo
};

// The open connections of the process, so that an event registration finds
// its device's.
std::mutex connectionsLock;
// Weak references, so that being listed here does not hold a connection open.
std::vector<std::weak_ptr<ostrel::standin::detail::Connection>> connections;

}  // namespace

namespace ostrel::standin::detail {

Connection::~Connection() {
    // The device is still alive here: device_ is released only after this body, so the operations
    // table and the context can be used by close.
    const ostrel_device_ops* ops = device_->ops();
    if (ops != nullptr && ops->close != nullptr) ops->close(handle_);
}

HRESULT Connection::Open(DevicePtr device, ConnectionPtr* connection) {
    const ostrel_device_ops* ops = device->ops();
    // Without an open entry the device's context itself serves as the connection handle.
    void* handle = device->context();
    if (ops != nullptr && ops->open != nullptr) {
        const HRESULT hr = ops->open(device->context(), &handle);
        if (FAILED(hr)) return hr;
    }
    try {
        connection->reset(new Connection(std::move(device), handle));
    } catch (...) {
        if (ops != nullptr && ops->close != nullptr) ops->close(handle);
        return E_OUTOFMEMORY;
    }
    try {
        std::lock_guard<std::mutex> guard(connectionsLock);
        // Entries of ended connections are removed here, at the next open, rather than when they
        // end, which keeps the list from growing with every connection ever made.
        std::erase_if(connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
        connections.push_back(*connection);
    } catch (...) {
        // The Connection owns the handle by now, so dropping it closes the device through the
        // destructor. The guard has already been released at this point by leaving the try block.
        connection->reset();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Matches the very same Device object, not an equal identifier. The returned pointer holds the
// connection open while the caller uses it.
ConnectionPtr Connection::Find(const Device* device) {
    std::lock_guard<std::mutex> guard(connectionsLock);
    for (const std::weak_ptr<Connection>& c : connections)
        if (ConnectionPtr live = c.lock(); live && live->device_.get() == device) return live;
    return nullptr;
}

// Compares identifier texts, so it also finds a connection whose Device object came from a
// different USB listing. If several match, the one opened earliest is returned.
ConnectionPtr Connection::FindById(std::u16string_view id) {
    std::lock_guard<std::mutex> guard(connectionsLock);
    for (const std::weak_ptr<Connection>& c : connections)
        if (ConnectionPtr live = c.lock(); live && HasDeviceId(*live->device_, id)) return live;
    return nullptr;
}

bool DeviceHasId(const Device& device, std::u16string_view id) { return HasDeviceId(device, id); }

// Arguments go to the device unchanged and unchecked, so judging null pointers and sizes is left
// to its escape entry.
HRESULT Connection::Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                           DWORD* actual) const {
    const ostrel_device_ops* ops = device_->ops();
    if (ops == nullptr || ops->escape == nullptr) return E_NOTIMPL;
    return ops->escape(handle_, escapeCode, in, inSize, out, outSize, actual);
}

HRESULT Connection::ReadEvent(DWORD timeoutMs, BYTE event[OSTREL_PTP_EVENT_MAX_SIZE], DWORD* length) const {
    if (length == nullptr || event == nullptr) return E_POINTER;
    *length = 0;
    const ostrel_device_ops* ops = device_->ops();
    if (ops == nullptr || ops->read_event == nullptr) return E_NOTIMPL;
    // The device's count goes into a local, so *length stays 0 unless the container passes every
    // check below.
    DWORD got = 0;
    const HRESULT hr = ops->read_event(handle_, timeoutMs, event, &got);
    // Any success code other than S_OK is folded into S_FALSE, so callers have just one value that
    // means no event.
    if (hr != S_OK) return FAILED(hr) ? hr : S_FALSE;
    // Assembled byte by byte, which gives the little-endian value on any host: the bytes 16, 0, 0,
    // 0 yield 16.
    const uint32_t declared = static_cast<uint32_t>(event[0]) | static_cast<uint32_t>(event[1]) << 8 |
                              static_cast<uint32_t>(event[2]) << 16 | static_cast<uint32_t>(event[3]) << 24;
    const unsigned type = static_cast<unsigned>(event[4]) | static_cast<unsigned>(event[5]) << 8;
    // A 16-byte event, the 12-byte header and one parameter, passes if its length field also says
    // 16. A count of 14 fails the multiple-of-four test, and 16 bytes declaring 12 fail the
    // comparison.
    if (got < OSTREL_PTP_EVENT_MIN_SIZE || got > OSTREL_PTP_EVENT_MAX_SIZE || got % 4 != 0 || declared != got ||
        type != OSTREL_PTP_EVENT_TYPE)
        return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    *length = got;
    return S_OK;
}

HRESULT NewDeviceManager(REFIID riid, void** ppv) {
    auto* manager = new (std::nothrow) DeviceManager;
    if (manager == nullptr) return E_OUTOFMEMORY;
    // Hand out the requested interface; both are the same object.
    const HRESULT hr = manager->QueryInterface(riid, ppv);
    // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
    // caller owns the manager; after a refused one it reaches 0 and the manager is deleted.
    manager->Release();
    return hr;
}

}  // namespace ostrel::standin::detail
