// The device walk, connecting to the selected device, and the COM session of
// a caller that is not the kit.
#include <ostrel_discovery/discovery.h>

#include <cstring>

namespace ostrel::discovery {

namespace {

// An all-zero PROPVARIANT is VT_EMPTY, so a cleared slot can go to FreePropVariantArray, which
// finds nothing in it to free.
void ClearValues(PROPVARIANT* values, ULONG count) { std::memset(values, 0, sizeof(PROPVARIANT) * count); }

// Reads the properties of `ids` into `values`, which end up empty when the
// read fails (a failed read leaves nothing to free). Returns ReadMultiple's
// code.
HRESULT ReadProperties(IWiaPropertyStorage* store, const PROPID* ids, ULONG count, PROPVARIANT* values) {
    // The array has kDeviceSlotCount entries, so `count` must not exceed that; DeviceWalk::Next
    // passes exactly that number and Connect passes 1.
    PROPSPEC specs[kDeviceSlotCount];
    std::memset(specs, 0, sizeof specs);
    for (ULONG i = 0; i < count; ++i) {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = ids[i];
    }
    ClearValues(values, count);
    const HRESULT hr = store->ReadMultiple(count, specs, values);
    if (FAILED(hr)) ClearValues(values, count);
    return hr;
}

}  // namespace

// ---------------------------------------------------------------- Session

HRESULT Session::Start() {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        failedCall_ = "CoInitialize";
        return hr;
    }
    // Set only after success, because a failed CoInitialize must not be matched by CoUninitialize.
    // S_FALSE, for a thread that was already initialized, is a success and does need the match.
    comInitialized_ = true;
    hr = CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                          reinterpret_cast<void**>(&manager_));
    // Success without an interface is no device manager either.
    if (SUCCEEDED(hr) && manager_ == nullptr) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        manager_ = nullptr;
        // COM stays initialized on this path, so End has to run after a failed Start too.
        failedCall_ = "CoCreateInstance(WiaDevMgr)";
    }
    return hr;
}

void Session::ReleaseManager() {
    if (manager_ != nullptr) manager_->Release();
    manager_ = nullptr;
}

void Session::End() {
    // The manager goes first, since its interface must not be used once COM is closed on this
    // thread. The cleared pointer and flag make a second End do nothing.
    ReleaseManager();
    if (comInitialized_) CoUninitialize();
    comInitialized_ = false;
}

// ----------------------------------------------------------------- Device

void Device::FreeValues() {
    // Clearing after the free means that a later Release, which calls this again, frees nothing
    // twice. The store, the judgement and the identifier text are left alone.
    FreePropVariantArray(kDeviceSlotCount, values_);
    ClearValues(values_, kDeviceSlotCount);
}

void Device::Release() {
    FreeValues();
    if (store_ != nullptr) store_->Release();
    store_ = nullptr;
}

// ------------------------------------------------------------- DeviceWalk

DeviceWalk::~DeviceWalk() {
    if (devices_ != nullptr) devices_->Release();
}

HRESULT DeviceWalk::Start() {
    HRESULT hr = manager_->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &devices_);
    if (FAILED(hr)) {
        devices_ = nullptr;
        failedCall_ = "IWiaDevMgr::EnumDeviceInfo";
        return hr;
    }
    if (devices_ == nullptr) return S_OK;  // no enumerator: no devices to list
    hr = devices_->Reset();
    if (FAILED(hr)) {
        devices_->Release();
        devices_ = nullptr;
        failedCall_ = "IEnumWIA_DEV_INFO::Reset";
        return hr;
    }
    return S_OK;
}

bool DeviceWalk::Advance(Device* device) {
    // Drops what the previous step left, so one Device can serve a whole walk. The defaults below
    // are what a skipped device keeps: no judgement and read_ at E_FAIL.
    device->Release();
    device->judgement_ = Judgement{};
    device->read_ = E_FAIL;
    device->idText_.text[0] = '\0';
    if (devices_ == nullptr) return false;
    IWiaPropertyStorage* store = nullptr;
    // S_FALSE marks the end of the list. A store that came with a result other than S_OK is
    // released here because no Device takes it over.
    if (devices_->Next(1, &store, nullptr) != S_OK) {
        if (store != nullptr) store->Release();
        return false;
    }
    device->store_ = store;
    // Skip counts as Next does, so a device has the same number whichever of the two reached it.
    device->number_ = ++count_;
    return true;
}

bool DeviceWalk::Next(const char* key, Device* device) {
    if (!Advance(device)) return false;
    // A missing store or a failed read does not end the walk: the empty values are judged like
    // others, and read_ keeps the code.
    if (device->store_ != nullptr)
        device->read_ = ReadProperties(device->store_, kDeviceProperties, kDeviceSlotCount, device->values_);
    device->judgement_ = JudgeValues(device->values_, key, &device->idText_);
    return true;
}

bool DeviceWalk::Skip(Device* device) { return Advance(device); }

// ---------------------------------------------------------------- Connect

Connection Connect(IWiaDevMgr* manager, IWiaPropertyStorage* store) {
    Connection c;
    const PROPID idProperty = WIA_DIP_DEV_ID;
    PROPVARIANT id;
    // ReadProperties clears `id` before reading, so the free at the end is valid on the failure
    // path as well.
    c.hr = ReadProperties(store, &idProperty, 1, &id);
    if (FAILED(c.hr)) {
        c.step = ConnectStep::kReadId;
    } else if (!IsText(id) || id.bstrVal == nullptr) {
        c.step = ConnectStep::kNoId;
        // The read itself succeeded here, so c.hr needs a failure code of its own.
        c.hr = E_FAIL;
    } else {
        IWiaItem* root = nullptr;
        c.hr = manager->CreateDevice(id.bstrVal, &root);
        if (SUCCEEDED(c.hr) && root == nullptr) c.hr = E_NOINTERFACE;
        if (FAILED(c.hr)) {
            c.step = ConnectStep::kCreateDevice;
        } else {
            c.hr = root->QueryInterface(IID_IWiaItemExtras, reinterpret_cast<void**>(&c.extras));
            if (SUCCEEDED(c.hr) && c.extras == nullptr) c.hr = E_NOINTERFACE;
            if (FAILED(c.hr)) {
                c.extras = nullptr;
                c.step = ConnectStep::kQueryExtras;
            }
        }
        // QueryInterface gave c.extras its own reference, which outlives the root and passes to
        // the caller.
        if (root != nullptr) root->Release();
    }
    FreePropVariantArray(1, &id);
    return c;
}

// ------------------------------------------------------------- FindCamera

HRESULT FindCamera(IWiaDevMgr* manager, const char* key, IWiaItemExtras** extras) {
    // Returns a failure code when the walk cannot start, 1 when no camera was connected, and 0
    // with *extras set, which the caller must release. In the other cases *extras is left
    // untouched.
    DeviceWalk walk(manager);
    const HRESULT hr = walk.Start();
    if (FAILED(hr)) return hr;
    Device device;
    while (walk.Next(key, &device)) {
        if (!device.selected()) continue;
        // The first device selected ends the search, whether or not it connects.
        device.FreeValues();
        const Connection c = Connect(manager, device.store());
        if (c.step != ConnectStep::kNone) return 1;
        *extras = c.extras;
        return 0;
    }
    return 1;
}

}  // namespace ostrel::discovery
