// The session's events in the shape Windows gives a PTP camera's events to
// an application: a callback registered with the WIA device manager for the
// camera's items being created and deleted, called on the opening thread
// while it pumps its messages. The kit starts no thread: osl_PtpWaitEvent is
// the pump, for up to its timeout.
#include "events.h"

#include <ostrel_platform/platform.h>

#include <atomic>
#include <chrono>
#include <new>

#if defined(_WIN32)
#define OSL_COM_METHOD STDMETHODCALLTYPE
#else
#define OSL_COM_METHOD
#endif

namespace ostrel::ptp {

namespace {

// The kit's receiver of the camera's events: queues each into the session
// it belongs to, until the session is closed (the platform may hold the
// object longer).
class EventCallback final : public IWiaEventCallback {
public:
    explicit EventCallback(PtpSession* session) : session_(session) {}
    EventCallback(const EventCallback&) = delete;
    EventCallback& operator=(const EventCallback&) = delete;

    void Detach() { session_ = nullptr; }

    HRESULT OSL_COM_METHOD QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IWiaEventCallback)) {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        *ppvObject = static_cast<IWiaEventCallback*>(this);
        AddRef();
        return S_OK;
    }
    ULONG OSL_COM_METHOD AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG OSL_COM_METHOD Release() override {
        const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT OSL_COM_METHOD ImageEventCallback(const GUID* pEventGUID, BSTR, BSTR, BSTR, DWORD, BSTR, ULONG*,
                                              ULONG) override {
        if (session_ == nullptr || pEventGUID == nullptr) return S_OK;
        PtpEvent event{};
        if (IsEqualGUID(*pEventGUID, WIA_EVENT_ITEM_CREATED))
            event.code = OSL_PTP_EVENT_OBJECT_ADDED;
        else if (IsEqualGUID(*pEventGUID, WIA_EVENT_ITEM_DELETED))
            event.code = OSL_PTP_EVENT_OBJECT_REMOVED;
        else
            return S_OK;
        QueueEvent(session_, event);
        return S_OK;
    }

private:
    virtual ~EventCallback() = default;
    std::atomic<ULONG> refs_{1};
    PtpSession* session_;
};

// Takes the oldest queued event, or reports the lost ones first.
OSL_RESULT Take(PtpSession* session, PtpEvent* event) {
    if (session->queueLost != 0) {
        *event = PtpEvent{};
        event->lost = session->queueLost;
        session->queueLost = 0;
        return OSL_E_PTP_EVENTS_LOST;
    }
    if (session->queueCount == 0) return OSL_S_PTP_NO_EVENT;
    *event = session->queue[session->queueHead];
    session->queueHead = (session->queueHead + 1) % OSL_PTP_EVENT_QUEUE_SIZE;
    --session->queueCount;
    return OSL_S_OK;
}

// The camera's device identifier, from its root item's properties: a BSTR
// the caller frees, or null.
BSTR DeviceId(CamHandle* camera) {
    auto* extras = static_cast<IWiaItemExtras*>(camera->extras);
    IWiaPropertyStorage* properties = nullptr;
    if (FAILED(extras->QueryInterface(IID_IWiaPropertyStorage, reinterpret_cast<void**>(&properties))) ||
        properties == nullptr)
        return nullptr;
    PROPSPEC which{};
    which.ulKind = PRSPEC_PROPID;
    which.propid = WIA_DIP_DEV_ID;
    PROPVARIANT value{};
    BSTR id = nullptr;
    if (properties->ReadMultiple(1, &which, &value) == S_OK && value.vt == VT_BSTR && value.bstrVal != nullptr) {
        id = value.bstrVal;
        value.vt = VT_EMPTY;  // the string is now the caller's
    }
    PropVariantClear(&value);
    properties->Release();
    return id;
}

}  // namespace

void RegisterEvents(PtpSession* session) {
    session->eventRegistration[0] = nullptr;
    session->eventRegistration[1] = nullptr;
    session->eventCallback = nullptr;
    session->eventsAvailable = 0;

    BSTR id = DeviceId(session->camera);
    if (id == nullptr) return;
    IWiaDevMgr* manager = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                                reinterpret_cast<void**>(&manager))) ||
        manager == nullptr) {
        SysFreeString(id);
        return;
    }
    auto* callback = new (std::nothrow) EventCallback(session);
    if (callback != nullptr) {
        const GUID* events[2] = {&WIA_EVENT_ITEM_CREATED, &WIA_EVENT_ITEM_DELETED};
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            IUnknown* registration = nullptr;
            if (SUCCEEDED(manager->RegisterEventCallbackInterface(0, id, events[i], callback, &registration)) &&
                registration != nullptr) {
                session->eventRegistration[i] = registration;
                any = true;
            }
        }
        if (any) {
            session->eventCallback = callback;
            session->eventsAvailable = 1;
        } else {
            callback->Release();
        }
    }
    manager->Release();
    SysFreeString(id);
}

void UnregisterEvents(PtpSession* session) {
    for (int i = 0; i < 2; ++i) {
        void* registration = session->eventRegistration[i];
        if (registration != nullptr) static_cast<IUnknown*>(registration)->Release();
        session->eventRegistration[i] = nullptr;
    }
    if (session->eventCallback != nullptr) {
        auto* callback = static_cast<EventCallback*>(session->eventCallback);
        callback->Detach();
        callback->Release();
    }
    session->eventCallback = nullptr;
    session->eventsAvailable = 0;
}

void QueueEvent(PtpSession* session, const PtpEvent& event) {
    if (session->queueCount >= OSL_PTP_EVENT_QUEUE_SIZE) {
        if (session->queueLost != UINT32_MAX) ++session->queueLost;
        return;
    }
    session->queue[(session->queueHead + session->queueCount) % OSL_PTP_EVENT_QUEUE_SIZE] = event;
    ++session->queueCount;
}

// Delivers what the platform has for this thread, for up to `timeoutMs`,
// until an event of the session is queued.
OSL_RESULT WaitEvent(PtpSession* session, uint32_t timeoutMs, PtpEvent* event) {
    if (session->queueCount != 0 || session->queueLost != 0) return Take(session, event);
    if (session->eventsAvailable == 0) return OSL_E_PTP_NO_EVENTS;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const DWORD wait = left > 0 ? static_cast<DWORD>(left) : 0;
        const DWORD woke = MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG message;
        bool quit = false;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The application's own loop must see it: post it again and
                // end the wait.
                PostQuitMessage(static_cast<int>(message.wParam));
                quit = true;
                break;
            }
            DispatchMessageW(&message);
        }
        if (session->queueCount != 0 || session->queueLost != 0) return Take(session, event);
        if (quit || woke == WAIT_TIMEOUT || woke == WAIT_FAILED || Clock::now() >= deadline) return OSL_S_PTP_NO_EVENT;
    }
}

}  // namespace ostrel::ptp
