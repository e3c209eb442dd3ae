// Control API of the Linux stand-in: the device table that the WIA device
// manager serves, fault injection per platform call, and live-object
// counters. Tests and the virtual camera use it; the kit never does.
#pragma once

#include <ostrel_standin/device.h>
#include <ostrel_standin/win32.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::standin {

// One device property as IWiaPropertyStorage::ReadMultiple reports it. Any
// VARTYPE may be given, so devices with wrongly typed properties can be built.
struct Property {
    PROPID id = 0;
    VARTYPE vt = VT_EMPTY;
    int64_t number = 0;     // integer content (VT_I4, VT_UI4, VT_I2, ...)
    std::u16string text;    // content of VT_BSTR / VT_LPWSTR
    bool nullText = false;  // VT_BSTR with a null BSTR

    static Property Text(PROPID id, const std::string& utf8);
    static Property NullText(PROPID id);
    static Property Number(PROPID id, VARTYPE vt, int64_t value);
};

// A device of the table: its properties and its entry table
// (ostrel_standin/device.h) with the context the entries get. The table keeps
// the context while the device is listed or a connection to it is open, and
// drops its reference after that (a copy of the config shares the context).
struct DeviceConfig {
    std::vector<Property> properties;
    const ostrel_device_ops* ops = nullptr;  // null: Escape returns E_NOTIMPL
    std::shared_ptr<void> device;
};

// Convenience: the six properties that camera discovery reads, as a typical
// camera reports them (device type 0x00020000, texts as VT_BSTR).
DeviceConfig CameraDevice(const std::string& deviceId, const std::string& pnpId,
                          const ostrel_device_ops* ops = nullptr, std::shared_ptr<void> device = {});

using DeviceId = uint64_t;

// Devices are enumerated in the order they were added. A removed device
// vanishes from later enumerations; interfaces already handed out keep
// working against the entries they were created with. AddDevice throws
// std::invalid_argument for a table of version 0.
DeviceId AddDevice(DeviceConfig setup);
bool RemoveDevice(DeviceId id);
void RemoveAllDevices();

// Platform calls that faults can be injected into. A failed call returns the
// fault's code where the call returns an HRESULT; CoTaskMemAlloc returns
// null; CreateMutexA returns null and WideCharToMultiByte 0, both with the
// code as the thread's last error. EnumNext may be given any code, S_FALSE
// included (end of enumeration).
enum class Call : unsigned {
    CoInitialize,        // CoInitialize and CoInitializeEx
    CoCreateInstance,
    CoTaskMemAlloc,
    CreateMutexA,
    CloseHandle,
    WideCharToMultiByte,
    EnumDeviceInfo,      // IWiaDevMgr::EnumDeviceInfo
    EnumReset,           // IEnumWIA_DEV_INFO::Reset
    EnumNext,            // IEnumWIA_DEV_INFO::Next
    ReadMultiple,        // IWiaPropertyStorage::ReadMultiple
    CreateDevice,        // IWiaDevMgr::CreateDevice
    QueryExtras,         // IWiaItem::QueryInterface(IID_IWiaItemExtras)
    Escape,              // IWiaItemExtras::Escape (the handler is not called)
    Count_
};

const char* CallName(Call call);

// Number of times the call was made in this process (by any thread).
uint64_t CallCount(Call call);

// Fails the nth call (1-based, counted from the fault's creation) of `call`
// with `code`: only that call (Once) or that one and every later one
// (FromThenOn). The destructor removes the fault. Faults apply to all threads.
class Fault {
public:
    enum Mode { Once, FromThenOn };
    Fault(Call call, uint64_t nth, HRESULT code, Mode mode = Once);
    ~Fault();
    Fault(const Fault&) = delete;
    Fault& operator=(const Fault&) = delete;
    // How many calls this fault has failed so far.
    uint64_t Hits() const;

private:
    uint64_t id_;
};

struct Live {
    uint64_t taskBlocks = 0;    // CoTaskMemAlloc blocks not yet freed
    uint64_t taskBytes = 0;     // their bytes
    uint64_t comObjects = 0;    // stand-in COM objects alive (refcount > 0)
    uint64_t bstrs = 0;         // BSTRs not yet freed
    uint64_t mutexHandles = 0;  // mutex handles of this process not yet closed
};
Live LiveCounts();

// The points of CreateMutexA of a named mutex at which other processes can
// see different states of it: before it looks for processes that joined an
// existing mutex and takes the name's main lock (LookAtJoiners, then
// TakeMain: the look and the take are one request), before it joins the
// mutex whose holder has that lock, and once it holds the mutex (before the
// handle is returned). OpenMutexA passes Join and Held. CloseHandle of a
// process's last handle to a name that no other process holds passes Remove
// (the name locked against all, before its file is removed). A hook, when
// set, is called at each of them in the calling thread, so that a test can
// stop the process there.
enum class MutexStep : unsigned { LookAtJoiners, TakeMain, Join, Held, Remove };
void SetMutexStepHook(void (*hook)(MutexStep step));  // null: no hook

// COM initialisation depth of the calling thread (0: COM not initialised).
unsigned ComDepth();

}  // namespace ostrel::standin
