// The COM runtime: per-thread initialisation, class creation and the task
// allocator.
#include "control_object.h"
#include "internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_WiaDevMgr = {0xA1F4E726, 0x8CF1, 0x11D1, {0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11}};
const IID IID_IWiaDevMgr = {0x5EB2502A, 0x8CF1, 0x11D1, {0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11}};
const IID IID_IEnumWIA_DEV_INFO = {0x5E38B83C, 0x8CF1, 0x11D1, {0xBF, 0x92, 0x00, 0x60, 0x08, 0x1E, 0xD8, 0x11}};
const IID IID_IWiaPropertyStorage = {0x98B5E8A0, 0x29CC, 0x491A, {0xAA, 0xC0, 0xE6, 0xDB, 0x4F, 0xDC, 0xCE, 0xB6}};
const IID IID_IWiaItem = {0x4DB1AD10, 0x3391, 0x11D2, {0x9A, 0x33, 0x00, 0xC0, 0x4F, 0xA3, 0x61, 0x45}};
const IID IID_IWiaItemExtras = {0x6291EF2C, 0x36EF, 0x4532, {0x87, 0x6A, 0x8E, 0x13, 0x25, 0x93, 0x77, 0x8D}};
const IID IID_IWiaEventCallback = {0xAE6287B0, 0x0084, 0x11D2, {0x97, 0x3B, 0x00, 0xA0, 0xC9, 0x06, 0x8F, 0x2E}};
const GUID WIA_EVENT_ITEM_CREATED = {0x4C8F4EF5, 0xE14F, 0x11D2, {0xB3, 0x26, 0x00, 0xC0, 0x4F, 0x68, 0xCE, 0x61}};
const GUID WIA_EVENT_ITEM_DELETED = {0x1D22A559, 0xE14F, 0x11D2, {0xB3, 0x26, 0x00, 0xC0, 0x4F, 0x68, 0xCE, 0x61}};
}

namespace {

using ostrel::standin::Call;
using ostrel::standin::detail::Global;
using ostrel::standin::detail::Intercept;

// COM state of one thread: how many successful initialisations are open and
// in which apartment mode the first one put the thread.
struct Apartment {
    unsigned depth = 0;
    DWORD mode = 0;
};
thread_local Apartment t_apartment;

// Threads whose COM initialisation put them in the multithreaded apartment.
// While there is one, a thread without COM of its own belongs to that
// apartment implicitly and may create objects.
std::atomic<unsigned> g_mtaThreads{0};

constexpr DWORD kKnownInitFlags = 0xFu;  // apartment, no-OLE1-DDE, speed-over-memory

// Every task block starts with this header; the caller sees what follows.
struct alignas(16) TaskHeader {
    uint64_t size;
    uint32_t magic;
    uint32_t reserved;
};
static_assert(sizeof(TaskHeader) == 16, "task blocks stay 16-byte aligned");
constexpr uint32_t kTaskMagic = 0x4B534154u;  // "TASK"
constexpr uint32_t kFreedMagic = 0x45455246u; // "FREE"

}  // namespace

namespace ostrel::standin::detail {

void* TaskAlloc(size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(TaskHeader)) return nullptr;
    auto* header = static_cast<TaskHeader*>(std::malloc(sizeof(TaskHeader) + bytes));
    if (header == nullptr) return nullptr;
    header->size = bytes;
    header->magic = kTaskMagic;
    header->reserved = 0;
    State& g = Global();
    g.taskBlocks.fetch_add(1, std::memory_order_relaxed);
    g.taskBytes.fetch_add(bytes, std::memory_order_relaxed);
    return header + 1;
}

}  // namespace ostrel::standin::detail

namespace ostrel::standin::detail {

unsigned ThreadComDepth() { return t_apartment.depth; }

}  // namespace ostrel::standin::detail

extern "C" {

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    HRESULT code;
    if (Intercept(Call::CoInitialize, &code)) return code;
    if (pvReserved != nullptr || (dwCoInit & ~kKnownInitFlags) != 0) return E_INVALIDARG;
    const DWORD mode = dwCoInit & COINIT_APARTMENTTHREADED;
    Apartment& a = t_apartment;
    if (a.depth == 0) {
        a.depth = 1;
        a.mode = mode;
        if (mode == COINIT_MULTITHREADED) g_mtaThreads.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    if (a.mode != mode) return RPC_E_CHANGED_MODE;
    ++a.depth;
    return S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize(void) {
    Apartment& a = t_apartment;
    if (a.depth == 0) return;
    if (--a.depth == 0) {
        if (a.mode == COINIT_MULTITHREADED) g_mtaThreads.fetch_sub(1, std::memory_order_relaxed);
        a.mode = 0;
    }
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    // The control object is not one of the platform's classes: it is neither
    // counted nor failed, and needs no COM initialisation.
    if (IsEqualCLSID(rclsid, ostrel::standin::detail::kControlClass)) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        return ostrel::standin::detail::TheControlObject()->QueryInterface(riid, ppv);
    }
    HRESULT code;
    if (Intercept(Call::CoCreateInstance, &code)) {
        if (ppv != nullptr) *ppv = nullptr;
        return code;
    }
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (t_apartment.depth == 0 && g_mtaThreads.load(std::memory_order_relaxed) == 0) return CO_E_NOTINITIALIZED;
    // The device manager is served by a local server and by nothing else.
    if (!IsEqualCLSID(rclsid, CLSID_WiaDevMgr) || (dwClsContext & CLSCTX_LOCAL_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IWiaDevMgr)) return E_NOINTERFACE;
    ostrel::standin::detail::RegisterEnvironmentCameras();
    return ostrel::standin::detail::NewDeviceManager(riid, ppv);
}

LPVOID CoTaskMemAlloc(SIZE_T cb) {
    HRESULT code;
    if (Intercept(Call::CoTaskMemAlloc, &code)) return nullptr;
    return ostrel::standin::detail::TaskAlloc(cb);
}

void CoTaskMemFree(LPVOID pv) {
    if (pv == nullptr) return;
    auto* header = static_cast<TaskHeader*>(pv) - 1;
    if (header->magic != kTaskMagic)
        ostrel::standin::detail::Die(header->magic == kFreedMagic ? "CoTaskMemFree: block freed twice"
                                                       : "CoTaskMemFree: not a task allocator block");
    header->magic = kFreedMagic;
    auto& g = Global();
    g.taskBlocks.fetch_sub(1, std::memory_order_relaxed);
    g.taskBytes.fetch_sub(header->size, std::memory_order_relaxed);
    std::free(header);
}

}  // extern "C"
