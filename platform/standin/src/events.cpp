// Device events the Windows way: IWiaDevMgr::RegisterEventCallbackInterface
// registers an application's callback for one event of one device, and the
// callback runs on the registering thread when that thread waits for its
// messages (MsgWaitForMultipleObjectsEx) and dispatches them (PeekMessageW,
// DispatchMessageW), as the service's calls reach a single-threaded
// apartment. The stand-in starts no thread: the waiting thread itself reads
// the device's events through its table's event entry.
//
// As Windows' PTP class driver does, only ObjectAdded and ObjectRemoved (and
// StoreAdded and StoreRemoved, which add and remove items too) reach
// applications, as WIA_EVENT_ITEM_CREATED and WIA_EVENT_ITEM_DELETED, without
// the PTP parameters; every other event is taken from the device and
// dropped.
#include "internal.h"

#include <ostrel_protocol/standard.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using ostrel::standin::detail::Connection;
using ostrel::standin::detail::ConnectionPtr;
using ostrel::standin::detail::DevicePtr;
using ostrel::standin::detail::Global;

namespace {

using ostrel::protocol::standard::kObjectAdded;
using ostrel::protocol::standard::kObjectRemoved;
using ostrel::protocol::standard::kStoreAdded;
using ostrel::protocol::standard::kStoreRemoved;
constexpr UINT kEventMessage = 0x8000 + 0x0E7;  // in the application range (WM_APP and above)
constexpr ULONG kNotificationEvent = 0x1;         // WIA_NOTIFICATION_EVENT
// While several devices' events are awaited, each is looked at for this
// long in turn.
constexpr DWORD kSliceMs = 5;
// Events taken at once after the first that a wait found.
constexpr int kDrainLimit = 1024;

struct Registration {
    DevicePtr device;
    GUID event;
    IWiaEventCallback* callback;  // one reference; null once unregistered (under registrationsLock)
    std::thread::id thread;
};
using RegistrationPtr = std::shared_ptr<Registration>;

std::mutex registrationsLock;
std::vector<RegistrationPtr> registrations;

// A callback due on this thread: a message of its queue.
struct Pending {
    RegistrationPtr registration;
    uint16_t code;
    uint32_t param;
};
thread_local std::deque<Pending> queued;                    // waiting for PeekMessageW
thread_local std::map<WPARAM, Pending> taken;               // taken, waiting for DispatchMessageW
thread_local WPARAM nextMessage = 1;
thread_local bool quitPosted = false;  // WM_QUIT waits behind the other messages
thread_local int quitCode = 0;

// The object whose release unregisters.
class RegistrationObject final : public IUnknown {
public:
    explicit RegistrationObject(RegistrationPtr registration) : registration_(std::move(registration)) {
        Global().comObjects.fetch_add(1, std::memory_order_relaxed);
    }
    ~RegistrationObject() {
        IWiaEventCallback* callback = nullptr;
        {
            // Messages of this registration still queued find no callback.
            std::lock_guard<std::mutex> guard(registrationsLock);
            std::erase(registrations, registration_);
            callback = registration_->callback;
            registration_->callback = nullptr;
        }
        if (callback != nullptr) callback->Release();
        Global().comObjects.fetch_sub(1, std::memory_order_relaxed);
    }
    RegistrationObject(const RegistrationObject&) = delete;
    RegistrationObject& operator=(const RegistrationObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        *ppvObject = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

private:
    RegistrationPtr registration_;
    std::atomic<ULONG> refs_{1};
};

// Queues the callbacks an event container calls for on this thread.
void Deliver(const DevicePtr& device, const BYTE* event, DWORD length, const std::vector<RegistrationPtr>& mine) {
    const uint16_t code = static_cast<uint16_t>(event[6] | (event[7] << 8));
    const GUID* wanted = nullptr;
    if (code == kObjectAdded || code == kStoreAdded) wanted = &WIA_EVENT_ITEM_CREATED;
    if (code == kObjectRemoved || code == kStoreRemoved) wanted = &WIA_EVENT_ITEM_DELETED;
    if (wanted == nullptr) return;
    uint32_t param = 0;
    if (length >= 16) std::memcpy(&param, event + 12, 4);
    for (const RegistrationPtr& r : mine)
        if (r->device == device && IsEqualGUID(r->event, *wanted)) queued.push_back(Pending{r, code, param});
}

// The text of a device property, empty when it has none.
std::u16string Text(const DevicePtr& device, PROPID id) {
    for (const ostrel::standin::Property& p : device->Properties())
        if (p.id == id) return p.text;
    return {};
}
DWORD Number(const DevicePtr& device, PROPID id) {
    for (const ostrel::standin::Property& p : device->Properties())
        if (p.id == id) return static_cast<DWORD>(p.number);
    return 0;
}

}  // namespace

namespace ostrel::standin::detail {

HRESULT RegisterEventCallback(BSTR deviceId, const GUID* event, IWiaEventCallback* callback, IUnknown** registration) {
    const std::u16string_view id(deviceId, SysStringLen(deviceId));
    DevicePtr device;
    if (ConnectionPtr open = Connection::FindById(id)) device = open->device();
    if (!device) {
        auto& g = Global();
        std::lock_guard<std::mutex> guard(g.lock);
        for (const auto& entry : g.devices)
            if (DeviceHasId(*entry.second, id)) device = entry.second;
    }
    if (!device) return E_INVALIDARG;
    // A device whose table has no event entry has no events to register for.
    if (device->ops() == nullptr || device->ops()->read_event == nullptr) return E_NOTIMPL;
    if (!IsEqualGUID(*event, WIA_EVENT_ITEM_CREATED) && !IsEqualGUID(*event, WIA_EVENT_ITEM_DELETED))
        return E_NOTIMPL;
    try {
        auto r = std::make_shared<Registration>(Registration{device, *event, callback, std::this_thread::get_id()});
        auto* object = new RegistrationObject(r);
        callback->AddRef();
        std::lock_guard<std::mutex> guard(registrationsLock);
        registrations.push_back(std::move(r));
        *registration = object;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace ostrel::standin::detail

extern "C" {

DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD dwFlags) {
    (void)pHandles;
    (void)dwWakeMask;
    (void)dwFlags;
    if (nCount != 0) {  // the stand-in's objects cannot be waited on
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (!queued.empty() || quitPosted) return WAIT_OBJECT_0;

    std::vector<RegistrationPtr> mine;
    try {
        std::lock_guard<std::mutex> guard(registrationsLock);
        for (const RegistrationPtr& r : registrations)
            if (r->thread == std::this_thread::get_id()) mine.push_back(r);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    std::vector<DevicePtr> devices;
    for (const RegistrationPtr& r : mine)
        if (std::find(devices.begin(), devices.end(), r->device) == devices.end()) devices.push_back(r->device);

    using Clock = std::chrono::steady_clock;
    const bool forever = dwMilliseconds == INFINITE;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : dwMilliseconds);
    const auto left = [&]() -> DWORD {
        if (forever) return INFINITE;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return ms > 0 ? static_cast<DWORD>(ms) : 0;
    };
    do {
        bool looked = false;
        for (auto it = devices.begin(); it != devices.end();) {
            const ConnectionPtr connection = Connection::Find(it->get());
            if (!connection) {  // not open at the moment: no events come
                ++it;
                continue;
            }
            looked = true;
            const DWORD wait = devices.size() == 1 ? left() : std::min<DWORD>(left(), kSliceMs);
            BYTE event[OSTREL_PTP_EVENT_MAX_SIZE];
            DWORD length = 0;
            const HRESULT hr = connection->ReadEvent(wait, event, &length);
            if (hr == S_OK) {
                try {
                    Deliver(*it, event, length, mine);
                    // What else the device has now comes with it, as the
                    // service's calls that wait for a thread all reach it
                    // when it pumps.
                    for (int more = 0; more < kDrainLimit; ++more) {
                        if (connection->ReadEvent(0, event, &length) != S_OK) break;
                        Deliver(*it, event, length, mine);
                    }
                } catch (...) {
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return WAIT_FAILED;
                }
                if (!queued.empty()) return WAIT_OBJECT_0;
            } else if (FAILED(hr)) {
                it = devices.erase(it);  // gone: no more events from it in this wait
                continue;
            }
            ++it;
        }
        if (!looked) {  // nothing to read from: the wait passes, as Windows' does
            if (forever) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(left()));
        }
    } while (forever || left() > 0);
    return WAIT_TIMEOUT;
}

BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    (void)hWnd;
    if (lpMsg == nullptr) return FALSE;
    if (queued.empty()) {
        const bool wanted = (wMsgFilterMin == 0 && wMsgFilterMax == 0) ||
                            (WM_QUIT >= wMsgFilterMin && WM_QUIT <= wMsgFilterMax);
        if (!quitPosted || !wanted) return FALSE;
        std::memset(lpMsg, 0, sizeof *lpMsg);
        lpMsg->message = WM_QUIT;
        lpMsg->wParam = static_cast<WPARAM>(quitCode);
        if ((wRemoveMsg & PM_REMOVE) != 0) quitPosted = false;
        return TRUE;
    }
    if ((wMsgFilterMin != 0 || wMsgFilterMax != 0) && (kEventMessage < wMsgFilterMin || kEventMessage > wMsgFilterMax))
        return FALSE;
    std::memset(lpMsg, 0, sizeof *lpMsg);
    lpMsg->message = kEventMessage;
    if ((wRemoveMsg & PM_REMOVE) == 0) return TRUE;
    try {
        const WPARAM id = nextMessage++;
        taken.emplace(id, std::move(queued.front()));
        queued.pop_front();
        lpMsg->wParam = id;
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int nExitCode) {
    quitPosted = true;
    quitCode = nExitCode;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (lpMsg == nullptr || lpMsg->message != kEventMessage) return 0;
    const auto found = taken.find(lpMsg->wParam);
    if (found == taken.end()) return 0;
    const Pending pending = std::move(found->second);
    taken.erase(found);
    const Registration& r = *pending.registration;
    const std::u16string id = Text(r.device, WIA_DIP_DEV_ID);
    const std::u16string description = Text(r.device, WIA_DIP_DEV_DESC);
    // The item's full name: the device, its root and the object.
    char16_t object[9];
    static const char16_t kHex[] = u"0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) object[i] = kHex[(pending.param >> (28 - 4 * i)) & 0xF];
    object[8] = 0;
    const std::u16string item = id + u"\\Root\\" + object;
    const char16_t* what = pending.code == kObjectAdded || pending.code == kStoreAdded ? u"Item created" : u"Item deleted";
    using ostrel::standin::detail::BstrAlloc;
    BSTR eventText = BstrAlloc(what, std::char_traits<char16_t>::length(what));
    BSTR idText = BstrAlloc(id.data(), id.size());
    BSTR descriptionText = BstrAlloc(description.data(), description.size());
    BSTR itemText = BstrAlloc(item.data(), item.size());
    ULONG type = kNotificationEvent;
    IWiaEventCallback* callback = nullptr;
    {
        std::lock_guard<std::mutex> guard(registrationsLock);
        callback = r.callback;
        if (callback != nullptr) callback->AddRef();
    }
    if (callback != nullptr && eventText != nullptr && idText != nullptr && descriptionText != nullptr &&
        itemText != nullptr)
        callback->ImageEventCallback(&r.event, eventText, idText, descriptionText, Number(r.device, WIA_DIP_DEV_TYPE),
                                     itemText, &type, 0);
    if (callback != nullptr) callback->Release();
    SysFreeString(eventText);
    SysFreeString(idText);
    SysFreeString(descriptionText);
    SysFreeString(itemText);
    return 0;
}

}  // extern "C"
