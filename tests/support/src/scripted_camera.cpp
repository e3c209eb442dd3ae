#include <ostrel_test/scripted_camera.h>

#include <ostrel_platform/platform.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_test/camera_pnp.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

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

// A scripted IWiaItemExtras of our own, placed in the handle as open would.
class ScriptedExtras final : public IWiaItemExtras {
public:
    explicit ScriptedExtras(ScriptedCamera::State* state) : state_(state) { ++TestComObjects(); }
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
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) {
            --TestComObjects();
            delete this;
        }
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
    std::atomic<ULONG> refs_{1};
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

#if defined(_WIN32)
HRESULT ScriptedExtras::Escape(DWORD code, BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
    return PlayEscape(state_->reply, state_->RecordTo(), code, in, inSize, out, outSize, actual);
}
#endif

ScriptedCamera::ScriptedCamera(CameraOptions options) : state_(new State) {
    state_->record = options.recordCalls;
#if defined(_WIN32)
    EXPECT_GE(CoInitialize(nullptr), 0);
    handle_.extras = static_cast<IWiaItemExtras*>(new ScriptedExtras(state_));
    handle_.smallRequestSize = OSL_SMALL_REQUEST_SIZE;
    handle_.smallResponseSize = OSL_SMALL_RESPONSE_SIZE;
    handle_.largeRequestSize = OSL_LARGE_REQUEST_SIZE;
    handle_.largeResponseSize = OSL_LARGE_RESPONSE_SIZE;
    if (options.buffers) {
        handle_.smallRequest = static_cast<uint8_t*>(CoTaskMemAlloc(handle_.smallRequestSize));
        handle_.smallResponse = static_cast<uint8_t*>(CoTaskMemAlloc(handle_.smallResponseSize));
        handle_.largeRequest = static_cast<uint8_t*>(CoTaskMemAlloc(handle_.largeRequestSize));
        handle_.largeResponse = static_cast<uint8_t*>(CoTaskMemAlloc(handle_.largeResponseSize));
    }
#else
    // A key of our own per camera and process: tests run in parallel
    // processes, and the key names a machine-wide mutex.
    const std::string key = ProcessKey("SCRIPTEDCAM", g_cameraSerial.fetch_add(1));
    const std::string pnp = CameraPnp(key);
    State* state = state_;
    state_->device = ostrel::standin::AddDevice(ostrel::standin::CameraDevice(
        "{SCRIPTED}\\" + key, pnp,
        [state](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
            return PlayEscape(state->reply, state->RecordTo(), code, in, inSize, out, outSize, actual);
        }));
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
