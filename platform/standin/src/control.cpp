// The runtime's side of the control API: the process's state, the
// interception of each platform call, and the control object through which
// the control library drives them.
#include "control_object.h"
#include "internal.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel::standin::detail {

State& Global() {
    static State* const state = new State;
    return *state;
}

namespace {

// fork() in any thread at any moment: the stand-in's process-wide locks are
// taken before the fork (each is held only briefly, never while a device is
// called or a camera waited for) and let go after it in the parent and in
// the child, so the child finds them free and the state they guard whole.
// The order is the one the stand-in takes them in: the virtual camera
// registry, then the state's lock.
void BeforeFork() {
    LockRegistryForFork();
    Global().lock.lock();
}

void AfterFork() {
    Global().lock.unlock();
    UnlockRegistryAfterFork();
}

[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, AfterFork, AfterFork);

}  // namespace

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

ostrel::standin::Property TextProperty(PROPID id, std::string_view utf8) {
    ostrel::standin::Property p;
    p.id = id;
    p.vt = VT_BSTR;
    p.text = Utf8To16(utf8);
    return p;
}

ostrel::standin::Property NumberProperty(PROPID id, VARTYPE vt, int64_t value) {
    ostrel::standin::Property p;
    p.id = id;
    p.vt = vt;
    p.number = value;
    return p;
}

void Die(const char* what) {
    std::fprintf(stderr, "ostrel stand-in: %s\n", what);
    std::abort();
}

namespace {

class Control final : public ControlObject {
public:
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = IsEqualIID(riid, kControlClass) || IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        return *ppvObject != nullptr ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    DeviceId AddDevice(DeviceConfig setup) override {
        if (setup.ops != nullptr && setup.ops->version == 0) throw std::invalid_argument("device table of version 0");
        auto data = std::make_shared<const Device>(std::move(setup.properties), setup.ops, std::move(setup.device));
        State& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        const DeviceId id = g.nextDevice++;
        g.devices.emplace_back(id, std::move(data));
        return id;
    }

    bool RemoveDevice(DeviceId id) override {
        DevicePtr removed;  // dropped after the lock: a device's context may hold anything
        State& g = Global();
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

    void RemoveAllDevices() override {
        std::vector<std::pair<DeviceId, DevicePtr>> removed;
        State& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        removed.swap(g.devices);
    }

    uint64_t CallCount(Call call) override {
        const auto index = static_cast<size_t>(call);
        if (index >= kCallCount) return 0;
        return Global().calls[index].load(std::memory_order_relaxed);
    }

    uint64_t AddFault(Call call, uint64_t nth, HRESULT code, Fault::Mode mode) override {
        State& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        const uint64_t id = g.nextFault++;
        g.faults.emplace(id, FaultRecord{call, nth, code, mode});
        g.faultCount.store(g.faults.size(), std::memory_order_release);
        return id;
    }

    void RemoveFault(uint64_t id) override {
        State& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        g.faults.erase(id);
        g.faultCount.store(g.faults.size(), std::memory_order_release);
    }

    uint64_t FaultHits(uint64_t id) override {
        State& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        const auto it = g.faults.find(id);
        return it == g.faults.end() ? 0 : it->second.hits;
    }

    Live LiveCounts() override {
        State& g = Global();
        Live live;
        live.taskBlocks = g.taskBlocks.load();
        live.taskBytes = g.taskBytes.load();
        live.comObjects = g.comObjects.load();
        live.bstrs = g.bstrs.load();
        live.mutexHandles = g.mutexHandles.load();
        return live;
    }

    void SetMutexStepHook(void (*hook)(MutexStep step)) override { detail::SetMutexStepHook(hook); }
    unsigned ComDepth() override { return ThreadComDepth(); }
    std::u16string Utf8To16(std::string_view utf8) override { return detail::Utf8To16(utf8); }
};

}  // namespace

ControlObject* TheControlObject() {
    static Control* const object = new Control;  // never destroyed, as the state is not
    return object;
}

}  // namespace ostrel::standin::detail
