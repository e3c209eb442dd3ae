#include <ostrel_test/scripted_camera.h>

#include <ostrel_platform/platform.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_test/camera_pnp.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#if !defined(_WIN32)
#include <ostrel_standin/control.h>
#endif

namespace ostrel::test {

namespace {

// Plays the script: records the request (unless `calls` is null), writes
// the reply.
HRESULT PlayEscape(const Reply& reply, std::vector<Call>* calls, DWORD code, const BYTE* in, DWORD inSize,
                   BYTE* out, DWORD outSize, DWORD* actual) {
    if (calls != nullptr) {
        Call call;
        call.escapeCode = code;
        if (in != nullptr) call.request.assign(in, in + inSize);
        call.responseRoom = outSize;
        calls->push_back(std::move(call));
    }
    if (reply.writeNothing) return reply.hr;
    if (out != nullptr && outSize >= 2) ostrel::protocol::StoreU16(out, reply.responseCode);
    if (out != nullptr && outSize > OSL_RESPONSE_HEADER_SIZE && !reply.data.empty()) {
        const size_t room = outSize - OSL_RESPONSE_HEADER_SIZE;
        std::memcpy(out + OSL_RESPONSE_HEADER_SIZE, reply.data.data(), std::min(room, reply.data.size()));
    }
    if (actual != nullptr)
        *actual = reply.count.value_or(static_cast<uint32_t>(OSL_RESPONSE_HEADER_SIZE + reply.data.size()));
    return reply.hr;
}

std::atomic<unsigned> g_cameraSerial{0};

}  // namespace

#if defined(_WIN32)

// The reference count of a COM object of the tests, which counts in
// TestComObjects() from its creation to its last release.
class TestComRefs {
public:
    TestComRefs() { ++TestComObjects(); }
    ~TestComRefs() { --TestComObjects(); }
    TestComRefs(const TestComRefs&) = delete;
    TestComRefs& operator=(const TestComRefs&) = delete;
    ULONG Add() { return ++refs_; }
    ULONG Drop() { return --refs_; }

private:
    std::atomic<ULONG> refs_{1};
};

// A scripted IWiaItemExtras of our own, placed in the handle as open would.
class ScriptedExtras final : public IWiaItemExtras {
public:
    explicit ScriptedExtras(ScriptedCamera::State* state) : state_(state) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWiaItemExtras)) {
            *ppv = static_cast<IWiaItemExtras*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.Drop();
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE GetExtendedErrorInfo(BSTR* text) override {
        if (text != nullptr) *text = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Escape(DWORD code, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                                     DWORD* actual) override;
    HRESULT STDMETHODCALLTYPE CancelPendingIO() override { return S_OK; }

private:
    ScriptedCamera::State* state_;
    TestComRefs refs_;
};

// The device manager that open finds for the time of one open (the test
// hands it out for the WIA device manager's class): it lists the one
// scripted camera and creates it. One object serves as the class factory,
// the manager, the device enumerator, the device's property store and its
// root item, whose IWiaItemExtras is the scripted one.
class ScriptedService final : public IClassFactory,
                              public IWiaDevMgr,
                              public IEnumWIA_DEV_INFO,
                              public IWiaPropertyStorage,
                              public IWiaItem {
public:
    ScriptedService(const std::string& key, ScriptedCamera::State* state)
        : id_(Wide("{SCRIPTED}\\" + key)), pnp_(Wide(CameraPnp(key))), state_(state) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory))
            *ppv = static_cast<IClassFactory*>(this);
        else if (IsEqualIID(riid, IID_IWiaDevMgr))
            *ppv = static_cast<IWiaDevMgr*>(this);
        else if (IsEqualIID(riid, IID_IWiaItem))
            *ppv = static_cast<IWiaItem*>(this);
        else if (IsEqualIID(riid, IID_IWiaItemExtras))
            *ppv = static_cast<IWiaItemExtras*>(new ScriptedExtras(state_));
        if (*ppv == nullptr) return E_NOINTERFACE;
        if (!IsEqualIID(riid, IID_IWiaItemExtras)) AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = refs_.Drop();
        if (n == 0) delete this;
        return n;
    }

    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (!IsEqualIID(riid, IID_IWiaDevMgr)) return E_NOINTERFACE;
        return QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    // IWiaDevMgr
    HRESULT STDMETHODCALLTYPE EnumDeviceInfo(LONG, IEnumWIA_DEV_INFO** devices) override {
        if (devices == nullptr) return E_POINTER;
        next_ = 0;
        AddRef();
        *devices = static_cast<IEnumWIA_DEV_INFO*>(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateDevice(BSTR id, IWiaItem** root) override {
        if (root == nullptr) return E_POINTER;
        *root = nullptr;
        if (id == nullptr || id_ != id) return E_INVALIDARG;
        AddRef();
        *root = static_cast<IWiaItem*>(this);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SelectDeviceDlg(HWND, LONG, LONG, BSTR*, IWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SelectDeviceDlgID(HWND, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetImageDlg(HWND, LONG, LONG, LONG, IWiaItem*, BSTR, GUID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterEventCallbackProgram(LONG, BSTR, const GUID*, BSTR, BSTR, BSTR, BSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterEventCallbackInterface(LONG, BSTR, const GUID*, IWiaEventCallback*,
                                                             IUnknown**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RegisterEventCallbackCLSID(LONG, BSTR, const GUID*, const GUID*, BSTR, BSTR,
                                                         BSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddDeviceDlg(HWND, LONG) override { return E_NOTIMPL; }

    // IEnumWIA_DEV_INFO: the one device.
    HRESULT STDMETHODCALLTYPE Next(ULONG count, IWiaPropertyStorage** stores, ULONG* fetched) override {
        if (stores == nullptr) return E_POINTER;
        ULONG n = 0;
        if (count > 0 && next_ == 0) {
            AddRef();
            stores[0] = static_cast<IWiaPropertyStorage*>(this);
            next_ = n = 1;
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        next_ = count == 0 ? next_ : 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWIA_DEV_INFO**) override { return E_NOTIMPL; }
    // Also IWiaPropertyStorage::GetCount, which no caller of ours asks.
    HRESULT STDMETHODCALLTYPE GetCount(ULONG* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }

    // IWiaPropertyStorage: the camera's device properties.
    HRESULT STDMETHODCALLTYPE ReadMultiple(ULONG count, const PROPSPEC specs[], PROPVARIANT values[]) override {
        if (specs == nullptr || values == nullptr) return E_POINTER;
        for (ULONG i = 0; i < count; ++i) {
            PropVariantInit(&values[i]);
            if (specs[i].ulKind != PRSPEC_PROPID) continue;
            const std::wstring* text = nullptr;
            switch (specs[i].propid) {
                case WIA_DIP_DEV_ID: text = &id_; break;
                case WIA_DIP_PNP_ID: text = &pnp_; break;
                case WIA_DIP_DEV_NAME: text = &kName; break;
                case WIA_DIP_DEV_DESC: text = &kName; break;
                case WIA_DIP_PORT_NAME: text = &kPort; break;
                case WIA_DIP_DEV_TYPE:
                    values[i].vt = VT_I4;
                    values[i].lVal = static_cast<LONG>(ostrel::protocol::kCameraDeviceType);
                    break;
                default: break;
            }
            if (text != nullptr) {
                values[i].bstrVal = SysAllocString(text->c_str());
                if (values[i].bstrVal == nullptr) {
                    FreePropVariantArray(i, values);
                    return E_OUTOFMEMORY;
                }
                values[i].vt = VT_BSTR;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE WriteMultiple(ULONG, const PROPSPEC[], const PROPVARIANT[], PROPID) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteMultiple(ULONG, const PROPSPEC[]) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadPropertyNames(ULONG, const PROPID[], LPOLESTR[]) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE WritePropertyNames(ULONG, const PROPID[], const LPOLESTR[]) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeletePropertyNames(ULONG, const PROPID[]) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Enum(IEnumSTATPROPSTG**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetTimes(const FILETIME*, const FILETIME*, const FILETIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetClass(REFCLSID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATPROPSETSTG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyAttributes(ULONG, PROPSPEC[], ULONG[], PROPVARIANT[]) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetPropertyStream(GUID*, IStream**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPropertyStream(GUID*, IStream*) override { return E_NOTIMPL; }

    // IWiaItem: the root item, which only hands out the command interface.
    HRESULT STDMETHODCALLTYPE GetItemType(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AnalyzeItem(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumChildItems(IEnumWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteItem(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateChildItem(LONG, BSTR, BSTR, IWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumRegisterEventInfo(LONG, const GUID*, IEnumWIA_DEV_CAPS**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindItemByName(LONG, BSTR, IWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeviceDlg(HWND, LONG, LONG, LONG*, IWiaItem***) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeviceCommand(LONG, const GUID*, IWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRootItem(IWiaItem**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDeviceCapabilities(LONG, IEnumWIA_DEV_CAPS**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DumpItemData(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DumpDrvItemData(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DumpTreeItemData(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Diagnostic(ULONG, BYTE*) override { return E_NOTIMPL; }

private:
    static std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
    static inline const std::wstring kName = L"Scripted camera";
    static inline const std::wstring kPort = L"\\\\.\\Usbscan0";

    const std::wstring id_, pnp_;
    ScriptedCamera::State* state_;
    ULONG next_ = 0;
    TestComRefs refs_;
};
#endif

struct ScriptedCamera::State {
    Reply reply;
    std::vector<Call> calls;
    bool record = true;
    std::vector<Call>* RecordTo() { return record ? &calls : nullptr; }
#if !defined(_WIN32)
    ostrel::standin::DeviceId device = 0;
#endif
};

#if !defined(_WIN32)
namespace {

// The scripted camera's entries in the stand-in's device table: its state is
// the device and the connection.
const ostrel_device_ops kScriptedOps = {
    OSTREL_DEVICE_OPS_VERSION,
    nullptr,  // open
    nullptr,  // close
    [](void* connection, DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
        auto* state = static_cast<ScriptedCamera::State*>(connection);
        return PlayEscape(state->reply, state->RecordTo(), code, in, inSize, out, outSize, actual);
    },
    nullptr,  // read_event
};

}  // namespace
#endif

#if defined(_WIN32)
HRESULT ScriptedExtras::Escape(DWORD code, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
    return PlayEscape(state_->reply, state_->RecordTo(), code, in, inSize, out, outSize, actual);
}

namespace {

using CoCreateInstanceFunction = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);

ScriptedService* g_service = nullptr;  // the device manager of the open under way
CoCreateInstanceFunction g_systemCoCreateInstance = nullptr;

// What OSTREL_cmd gets for CoCreateInstance while a scripted camera opens:
// the scripted device manager instead of the system's.
HRESULT WINAPI ScriptedCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
    if (g_service != nullptr && IsEqualCLSID(clsid, CLSID_WiaDevMgr))
        return static_cast<IClassFactory*>(g_service)->CreateInstance(outer, iid, out);
    return g_systemCoCreateInstance(clsid, outer, context, iid, out);
}

// Points the import of `from` in `module`'s import address table at `to`;
// false when the module imports no such function.
bool PatchImport(HMODULE module, void* from, void* to) {
    auto* const base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0;
         ++d) {
        for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); slot->u1.Function != 0; ++slot) {
            if (reinterpret_cast<void*>(slot->u1.Function) != from) continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &protection))
                return false;
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(to);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

// For its lifetime, OSTREL_cmd's CoCreateInstance of the WIA device manager
// gives `service`. One scripted open at a time.
class ServiceForOpen {
public:
    explicit ServiceForOpen(ScriptedService* service) {
        cmd_ = GetModuleHandleA("OSTREL_cmd.dll");
        HMODULE ole32 = GetModuleHandleA("ole32.dll");
        if (ole32 == nullptr) ole32 = LoadLibraryA("ole32.dll");
        system_ = ole32 != nullptr ? reinterpret_cast<void*>(GetProcAddress(ole32, "CoCreateInstance")) : nullptr;
        g_systemCoCreateInstance = reinterpret_cast<CoCreateInstanceFunction>(system_);
        g_service = service;
        patched_ = cmd_ != nullptr && system_ != nullptr &&
                   PatchImport(cmd_, system_, reinterpret_cast<void*>(&ScriptedCoCreateInstance));
        EXPECT_TRUE(patched_) << "OSTREL_cmd.dll's import of CoCreateInstance was not found";
    }
    ~ServiceForOpen() {
        if (patched_) PatchImport(cmd_, reinterpret_cast<void*>(&ScriptedCoCreateInstance), system_);
        g_service = nullptr;
    }
    ServiceForOpen(const ServiceForOpen&) = delete;
    ServiceForOpen& operator=(const ServiceForOpen&) = delete;

private:
    HMODULE cmd_ = nullptr;
    void* system_ = nullptr;
    bool patched_ = false;
};

}  // namespace
#endif

ScriptedCamera::ScriptedCamera(CameraOptions options) : state_(new State) {
    state_->record = options.recordCalls;
    // A key of our own per camera and process: tests run in parallel
    // processes, and the key names a machine-wide mutex.
    const std::string key = ProcessKey("SCRIPTEDCAM", g_cameraSerial.fetch_add(1));
#if defined(_WIN32)
    // Open finds the scripted camera through a device manager of ours.
    auto* service = new ScriptedService(key, state_);
    {
        const ServiceForOpen serve(service);
        const int32_t result = osl_CamOpen(key.c_str(), &handle_);
        EXPECT_EQ(result, 0) << "osl_CamOpen of the scripted camera";
    }
    service->Release();
    // A handle without buffers, as open leaves it when they cannot be had.
    if (!options.buffers)
        for (uint8_t** buffer : {&handle_.smallRequest, &handle_.smallResponse, &handle_.largeRequest,
                                 &handle_.largeResponse}) {
            CoTaskMemFree(*buffer);
            *buffer = nullptr;
        }
#else
    const std::string pnp = CameraPnp(key);
    // The state outlives the device: the destructor removes the device from
    // the table before it deletes the state.
    state_->device = ostrel::standin::AddDevice(ostrel::standin::CameraDevice(
        "{SCRIPTED}\\" + key, pnp, &kScriptedOps, std::shared_ptr<void>(state_, [](void*) {})));
    std::unique_ptr<ostrel::standin::Fault> noBuffers;
    if (!options.buffers)
        noBuffers = std::make_unique<ostrel::standin::Fault>(ostrel::standin::Call::CoTaskMemAlloc, 1, E_OUTOFMEMORY);
    const int32_t result = osl_CamOpen(key.c_str(), &handle_);
    EXPECT_EQ(result, 0) << "osl_CamOpen of the scripted camera";
#endif
}

ScriptedCamera::~ScriptedCamera() {
    if (open()) Close();
#if !defined(_WIN32)
    ostrel::standin::RemoveDevice(state_->device);
#endif
    delete state_;
}

int32_t ScriptedCamera::Close() { return osl_CamClose(&handle_); }

void ScriptedCamera::SetReply(Reply reply) { state_->reply = std::move(reply); }

const std::vector<Call>& ScriptedCamera::calls() const { return state_->calls; }

const Call& ScriptedCamera::lastCall() const {
    static const Call none;
    return state_->calls.empty() ? none : state_->calls.back();
}

}  // namespace ostrel::test
