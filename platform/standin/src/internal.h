// Shared state of the stand-in: the device table, injected faults, call and
// live-object counters, and the allocation helpers that several of the
// Windows calls build on. Nothing here is visible outside the library.
#pragma once

#include <ostrel_standin/control.h>
#include <ostrel_standin/device.h>
#include <ostrel_standin/win32.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::standin::detail {

// A device the manager lists: its properties and its entry table (one of
// the control table's devices or a USB camera). Connections share it, so
// its context outlives the device's removal from the table.
class Device {
public:
    Device(std::vector<ostrel::standin::Property> properties, const ostrel_device_ops* ops,
           std::shared_ptr<void> context)
        : properties_(std::move(properties)), ops_(ops), context_(std::move(context)) {}
    const std::vector<ostrel::standin::Property>& Properties() const { return properties_; }
    const ostrel_device_ops* ops() const { return ops_; }
    void* context() const { return context_.get(); }

private:
    std::vector<ostrel::standin::Property> properties_;
    const ostrel_device_ops* ops_;  // null: a device with no entries (Escape gives E_NOTIMPL)
    std::shared_ptr<void> context_;
};
using DevicePtr = std::shared_ptr<const Device>;

// An opened device: what a root item and the escape interfaces taken from it
// share. The table's close ends it when the last of them is released.
class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // IWiaDevMgr::CreateDevice's part: the table's open. An HRESULT, with
    // *connection set on success.
    static HRESULT Open(DevicePtr device, std::shared_ptr<Connection>* connection);

    // IWiaItemExtras::Escape through the table.
    HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) const;

    // The device's next event container through the table, checked: S_OK with
    // 12 to 24 bytes of a well-formed event container, S_FALSE when none came
    // in `timeoutMs`, E_NOTIMPL when the device gives no events, the device's
    // failure otherwise (ERROR_GEN_FAILURE for a container of the wrong shape).
    HRESULT ReadEvent(DWORD timeoutMs, BYTE event[OSTREL_PTP_EVENT_MAX_SIZE], DWORD* length) const;

    const DevicePtr& device() const { return device_; }
    // Whether the device's table has an event entry.
    bool GivesEvents() const { return device_->ops() != nullptr && device_->ops()->read_event != nullptr; }

    // An open connection to `device` in this process, or null.
    static std::shared_ptr<Connection> Find(const Device* device);
    // An open connection to the device of identifier `id`, or null.
    static std::shared_ptr<Connection> FindById(std::u16string_view id);

private:
    Connection(DevicePtr device, void* handle) : device_(std::move(device)), handle_(handle) {}
    DevicePtr device_;
    void* handle_;  // what the table's open gave
};
using ConnectionPtr = std::shared_ptr<Connection>;

// IWiaDevMgr::RegisterEventCallbackInterface for the device of `id`
// (events.cpp).
HRESULT RegisterEventCallback(BSTR deviceId, const GUID* event, IWiaEventCallback* callback, IUnknown** registration);

// Whether `device` has the WIA_DIP_DEV_ID `id` (wia.cpp).
bool DeviceHasId(const Device& device, std::u16string_view id);

// The USB cameras attached now, after the table's devices in every
// enumeration. Empty when the USB layer is off or unavailable.
std::vector<DevicePtr> UsbDevices();

struct FaultRecord {
    ostrel::standin::Call call;
    uint64_t nth;
    HRESULT code;
    ostrel::standin::Fault::Mode mode;
    uint64_t seen = 0;  // calls of `call` since the fault was created
    uint64_t hits = 0;  // calls it failed
};

constexpr size_t kCallCount = static_cast<size_t>(ostrel::standin::Call::Count_);

struct State {
    std::mutex lock;  // guards devices, faults and the handle table of mutex.cpp

    std::vector<std::pair<ostrel::standin::DeviceId, DevicePtr>> devices;
    ostrel::standin::DeviceId nextDevice = 1;

    std::map<uint64_t, FaultRecord> faults;  // by id, in creation order
    uint64_t nextFault = 1;
    std::atomic<size_t> faultCount{0};  // faults.size(), readable without the lock

    std::atomic<uint64_t> calls[kCallCount] = {};

    std::atomic<uint64_t> taskBlocks{0};
    std::atomic<uint64_t> taskBytes{0};
    std::atomic<uint64_t> comObjects{0};
    std::atomic<uint64_t> bstrs{0};
    std::atomic<uint64_t> mutexHandles{0};
};

// The one state of the process. Never destroyed, so objects that outlive
// static destruction can still release themselves.
State& Global();

// Counts one call of `call` and applies the faults of that call. True when
// the call must fail with *code and do nothing else.
bool Intercept(ostrel::standin::Call call, HRESULT* code);

// The task allocator without counting a call or applying faults: for blocks
// the stand-in itself hands out (texts in property values).
void* TaskAlloc(size_t bytes);

// A new BSTR of `length` characters copied from `chars` (zeros when null).
// Null when out of memory.
BSTR BstrAlloc(const OLECHAR* chars, size_t length);

// True when `text` starts with the marker that BstrAlloc writes, so that a
// pointer that is not a BSTR is refused where it would be dereferenced.
bool IsBstr(BSTR text);

// UTF-8 <-> UTF-16 (unpaired surrogates and invalid bytes become U+FFFD).
std::u16string Utf8To16(std::string_view utf8);
std::string Utf16To8(std::u16string_view utf16);

// A new WIA device manager for `riid` (IID_IUnknown or IID_IWiaDevMgr).
HRESULT NewDeviceManager(REFIID riid, void** ppv);

// Brings the device table's virtual cameras in line with
// OSTREL_VIRTUAL_CAMERAS (virtual_cameras.cpp).
void RegisterEnvironmentCameras();

// The calling thread's COM initialisation depth (com.cpp).
unsigned ThreadComDepth();

// The hook of MutexStep points of the named mutex (mutex.cpp); null: none.
void SetMutexStepHook(void (*hook)(ostrel::standin::MutexStep step));

// A property of text `utf8`, VT_BSTR.
ostrel::standin::Property TextProperty(PROPID id, std::string_view utf8);
// A property of integer `value` of type `vt`.
ostrel::standin::Property NumberProperty(PROPID id, VARTYPE vt, int64_t value);

// The virtual camera registry's lock, for the fork handlers (control.cpp).
void LockRegistryForFork();
void UnlockRegistryAfterFork();

// Kills the process with a message: used for a corrupted heap block, where
// Windows would corrupt memory silently.
[[noreturn]] void Die(const char* what);

}  // namespace ostrel::standin::detail
