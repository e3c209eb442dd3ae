// The stand-in's control object: how the control library (control_api.cpp,
// linked into the tests and the virtual camera) reaches the device table,
// the faults and the counters of the runtime library, whose exports are the
// Windows surface alone. It is a COM class of the runtime,
// CoCreateInstance(kControlClass, nullptr, CLSCTX_INPROC_SERVER,
// kControlClass, &object), created without counting a call or applying a
// fault, in any thread, COM initialised or not. The object lives as long as
// the process; AddRef and Release do nothing.
//
// Both libraries are built from the same tree, so the interface is plain
// C++: the control API's own types cross it.
#pragma once

#include <ostrel_standin/control.h>
#include <ostrel_standin/win32.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::standin::detail {

// {5F3C1A27-8E4B-4C1D-9A62-0B7E4D2C6A10}: the class and its one interface.
inline constexpr GUID kControlClass = {0x5F3C1A27, 0x8E4B, 0x4C1D, {0x9A, 0x62, 0x0B, 0x7E, 0x4D, 0x2C, 0x6A, 0x10}};

struct ControlObject : IUnknown {
    virtual DeviceId AddDevice(DeviceConfig setup) = 0;  // throws as AddDevice does
    virtual bool RemoveDevice(DeviceId id) = 0;
    virtual void RemoveAllDevices() = 0;
    virtual uint64_t CallCount(Call call) = 0;
    virtual uint64_t AddFault(Call call, uint64_t nth, HRESULT code, Fault::Mode mode) = 0;
    virtual void RemoveFault(uint64_t id) = 0;
    virtual uint64_t FaultHits(uint64_t id) = 0;
    virtual Live LiveCounts() = 0;
    virtual void SetMutexStepHook(void (*hook)(MutexStep step)) = 0;
    virtual unsigned ComDepth() = 0;  // of the calling thread
    virtual std::u16string Utf8To16(std::string_view utf8) = 0;
};

// The runtime's object (control.cpp).
ControlObject* TheControlObject();

}  // namespace ostrel::standin::detail
