// The control API (ostrel_standin/control.h), the library the tests and the
// virtual camera link: each call goes to the runtime's control object.
#include "control_object.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::standin {

namespace {

// The function-local static makes the first caller create the object, even when threads race, and
// later callers get the same pointer back. It is never released. All the functions below except
// NullText, Number and CallName depend on it.
detail::ControlObject& Control() {
    static detail::ControlObject* const object = [] {
        void* found = nullptr;
        // The one GUID is both class and interface id, so the pointer that comes back can be cast
        // straight to ControlObject without a QueryInterface.
        const HRESULT hr = CoCreateInstance(detail::kControlClass, nullptr, CLSCTX_INPROC_SERVER,
                                            detail::kControlClass, &found);
        if (FAILED(hr) || found == nullptr) {
            std::fprintf(stderr, "ostrel stand-in control: the stand-in has no control object (0x%08x)\n",
                         static_cast<unsigned>(hr));
            // Control returns a reference and so has no null to give its callers; a failed
            // creation ends the process here.
            std::abort();
        }
        return static_cast<detail::ControlObject*>(found);
    }();
    return *object;
}

}  // namespace

Property Property::Text(PROPID id, const std::string& utf8) {
    Property p;
    p.id = id;
    p.vt = VT_BSTR;
    p.text = Control().Utf8To16(utf8);
    return p;
}

Property Property::NullText(PROPID id) {
    Property p;
    p.id = id;
    p.vt = VT_BSTR;
    // The text stays empty, so only this flag tells the property from Text with an empty string.
    p.nullText = true;
    return p;
}

Property Property::Number(PROPID id, VARTYPE vt, int64_t value) {
    Property p;
    p.id = id;
    p.vt = vt;
    p.number = value;
    return p;
}

// The table is passed on as a bare pointer and must stay valid while the device is in use; the
// device context is shared.
DeviceConfig CameraDevice(const std::string& deviceId, const std::string& pnpId, const ostrel_device_ops* ops,
                          std::shared_ptr<void> device) {
    DeviceConfig setup;
    setup.properties = {
        Property::Text(WIA_DIP_DEV_ID, deviceId),
        Property::Text(WIA_DIP_DEV_NAME, "USB Digital Camera"),
        Property::Text(WIA_DIP_DEV_DESC, "Digital still camera (PTP)"),
        Property::Number(WIA_DIP_DEV_TYPE, VT_I4, int64_t{StiDeviceTypeDigitalCamera} << 16),
        Property::Text(WIA_DIP_PORT_NAME, "\\\\.\\Usbscan0"),
        Property::Text(WIA_DIP_PNP_ID, pnpId),
    };
    setup.ops = ops;
    setup.device = std::move(device);
    return setup;
}

DeviceId AddDevice(DeviceConfig setup) { return Control().AddDevice(std::move(setup)); }
bool RemoveDevice(DeviceId id) { return Control().RemoveDevice(id); }
void RemoveAllDevices() { Control().RemoveAllDevices(); }

const char* CallName(Call call) {
    switch (call) {
        case Call::CoInitialize: return "CoInitialize";
        case Call::CoCreateInstance: return "CoCreateInstance";
        case Call::CoTaskMemAlloc: return "CoTaskMemAlloc";
        case Call::CreateMutexA: return "CreateMutexA";
        case Call::CloseHandle: return "CloseHandle";
        case Call::WideCharToMultiByte: return "WideCharToMultiByte";
        case Call::EnumDeviceInfo: return "IWiaDevMgr::EnumDeviceInfo";
        case Call::EnumReset: return "IEnumWIA_DEV_INFO::Reset";
        case Call::EnumNext: return "IEnumWIA_DEV_INFO::Next";
        case Call::ReadMultiple: return "IWiaPropertyStorage::ReadMultiple";
        case Call::CreateDevice: return "IWiaDevMgr::CreateDevice";
        case Call::QueryExtras: return "IWiaItem::QueryInterface(IID_IWiaItemExtras)";
        case Call::Escape: return "IWiaItemExtras::Escape";
        // Count_ is the number of calls, not a call. It leaves the switch for the fallback below,
        // as a value outside the enumeration does.
        case Call::Count_: break;
    }
    return "unknown call";
}

uint64_t CallCount(Call call) { return Control().CallCount(call); }

// The fault lasts as long as this object, and Hits looks it up by id, so read the hits before
// destruction.
Fault::Fault(Call call, uint64_t nth, HRESULT code, Mode mode) : id_(Control().AddFault(call, nth, code, mode)) {}
Fault::~Fault() { Control().RemoveFault(id_); }
uint64_t Fault::Hits() const { return Control().FaultHits(id_); }

Live LiveCounts() { return Control().LiveCounts(); }

// The hook runs with the runtime's state lock held, so it must not call CreateMutexA, OpenMutexA
// or CloseHandle itself: that lock is not recursive.
void SetMutexStepHook(void (*hook)(MutexStep step)) { Control().SetMutexStepHook(hook); }

unsigned ComDepth() { return Control().ComDepth(); }

}  // namespace ostrel::standin
