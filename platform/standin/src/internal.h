// Shared state of the stand-in: the device table, injected faults, call and
// live-object counters, and the allocation helpers that several of the
// Windows calls build on. Nothing here is visible outside the library.
#pragma once

#include <ostrel_standin/control.h>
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

// An opened device: what a root item and the escape interfaces taken from it
// share. The device is closed when the last of them is released.
class Connection {
public:
    virtual ~Connection() = default;
    // IWiaItemExtras::Escape. May throw; the caller turns that into E_FAIL.
    virtual HRESULT Escape(DWORD escapeCode, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                           DWORD* actual) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A device the manager lists: one of the control table's or a USB camera.
class Device {
public:
    virtual ~Device() = default;
    virtual const std::vector<ostrel::standin::Property>& Properties() const = 0;
    // IWiaDevMgr::CreateDevice's part: an HRESULT, with *connection set on
    // success.
    virtual HRESULT Open(ConnectionPtr* connection) const = 0;
};
using DevicePtr = std::shared_ptr<const Device>;

// A device of the table. Connections share it, so it outlives the device's
// removal from the table.
class DeviceData final : public Device, public std::enable_shared_from_this<DeviceData> {
public:
    explicit DeviceData(ostrel::standin::DeviceConfig config) : setup(std::move(config)) {}
    const std::vector<ostrel::standin::Property>& Properties() const override { return setup.properties; }
    HRESULT Open(ConnectionPtr* connection) const override;

    const ostrel::standin::DeviceConfig setup;
};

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

    std::vector<std::pair<ostrel::standin::DeviceId, std::shared_ptr<const DeviceData>>> devices;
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

// Kills the process with a message: used for a corrupted heap block, where
// Windows would corrupt memory silently.
[[noreturn]] void Die(const char* what);

}  // namespace ostrel::standin::detail
