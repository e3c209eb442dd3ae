// The control API: device table, fault injection, call and live counters.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace ostrel::standin::detail {

State& Global() {
    static State* const state = new State;
    return *state;
}

bool Intercept(ostrel::standin::Call call, HRESULT* code) {
    State& g = Global();
    g.calls[static_cast<size_t>(call)].fetch_add(1, std::memory_order_relaxed);
    if (g.faultCount.load(std::memory_order_acquire) == 0) return false;

    std::lock_guard<std::mutex> guard(g.lock);
    bool failed = false;
    for (auto& [id, fault] : g.faults) {
        if (fault.call != call) continue;
        ++fault.seen;
        const bool fires = fault.mode == ostrel::standin::Fault::Once ? fault.seen == fault.nth : fault.seen >= fault.nth;
        // Every fault of the call counts the call; the oldest one that fires
        // decides the code.
        if (fires && !failed) {
            failed = true;
            ++fault.hits;
            *code = fault.code;
        }
    }
    return failed;
}

void Die(const char* what) {
    std::fprintf(stderr, "ostrel stand-in: %s\n", what);
    std::abort();
}

}  // namespace ostrel::standin::detail

namespace ostrel::standin {

using ostrel::standin::detail::Global;

Property Property::Text(PROPID id, const std::string& utf8) {
    Property p;
    p.id = id;
    p.vt = VT_BSTR;
    p.text = ostrel::standin::detail::Utf8To16(utf8);
    return p;
}

Property Property::NullText(PROPID id) {
    Property p;
    p.id = id;
    p.vt = VT_BSTR;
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

DeviceId AddDevice(DeviceConfig setup) {
    if (setup.ops != nullptr && setup.ops->version == 0)
        throw std::invalid_argument("device table of version 0");
    auto data = std::make_shared<const ostrel::standin::detail::Device>(std::move(setup.properties), setup.ops,
                                                                         std::move(setup.device));
    auto& g = Global();
    std::lock_guard<std::mutex> guard(g.lock);
    const DeviceId id = g.nextDevice++;
    g.devices.emplace_back(id, std::move(data));
    return id;
}

bool RemoveDevice(DeviceId id) {
    ostrel::standin::detail::DevicePtr removed;  // dropped after the lock: a handler may hold anything
    auto& g = Global();
    std::lock_guard<std::mutex> guard(g.lock);
    for (auto it = g.devices.begin(); it != g.devices.end(); ++it) {
        if (it->first == id) {
            removed = std::move(it->second);
            g.devices.erase(it);
            return true;
        }
    }
    return false;
}

void RemoveAllDevices() {
    std::vector<std::pair<DeviceId, ostrel::standin::detail::DevicePtr>> removed;
    auto& g = Global();
    std::lock_guard<std::mutex> guard(g.lock);
    removed.swap(g.devices);
}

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
        case Call::Count_: break;
    }
    return "unknown call";
}

uint64_t CallCount(Call call) {
    const auto index = static_cast<size_t>(call);
    if (index >= ostrel::standin::detail::kCallCount) return 0;
    return Global().calls[index].load(std::memory_order_relaxed);
}

Fault::Fault(Call call, uint64_t nth, HRESULT code, Mode mode) {
    auto& g = Global();
    std::lock_guard<std::mutex> guard(g.lock);
    id_ = g.nextFault++;
    g.faults.emplace(id_, ostrel::standin::detail::FaultRecord{call, nth, code, mode});
    g.faultCount.store(g.faults.size(), std::memory_order_release);
}

Fault::~Fault() {
    auto& g = Global();
    std::lock_guard<std::mutex> guard(g.lock);
    g.faults.erase(id_);
    g.faultCount.store(g.faults.size(), std::memory_order_release);
}

uint64_t Fault::Hits() const {
    auto& g = Global();
    std::lock_guard<std::mutex> guard(g.lock);
    const auto it = g.faults.find(id_);
    return it == g.faults.end() ? 0 : it->second.hits;
}

Live LiveCounts() {
    auto& g = Global();
    Live live;
    live.taskBlocks = g.taskBlocks.load();
    live.taskBytes = g.taskBytes.load();
    live.comObjects = g.comObjects.load();
    live.bstrs = g.bstrs.load();
    live.mutexHandles = g.mutexHandles.load();
    return live;
}

}  // namespace ostrel::standin
