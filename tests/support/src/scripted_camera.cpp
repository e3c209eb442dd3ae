#include <ostrel_test/scripted_camera.h>

#include <ostrel_platform/platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#if defined(_WIN32)
#include <mutex>
#include <process.h>
#include <unordered_map>
#else
#include <ostrel_standin/control.h>
#include <unistd.h>
#endif

#ifndef OSTREL_VENDOR_ID
#error "OSTREL_VENDOR_ID must be defined for the test support library"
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
    if (out != nullptr && outSize >= 2) {
        out[0] = static_cast<BYTE>(reply.responseCode);
        out[1] = static_cast<BYTE>(reply.responseCode >> 8);
    }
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
    explicit ScriptedExtras(ScriptedCamera::State* state) : state_(state) { ++live; }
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
            --live;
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

    static std::atomic<uint64_t> live;

private:
    ScriptedCamera::State* state_;
    std::atomic<ULONG> refs_{1};
};
std::atomic<uint64_t> ScriptedExtras::live{0};

// Counts the blocks of the COM task allocator that are alive, and their
// bytes, through the allocator's spy hook. Only blocks allocated while the
// spy is registered are counted, so frees of older blocks change nothing.
class TaskAllocatorSpy final : public IMallocSpy {
public:
    // Registers the spy with COM on first use; it stays for the process.
    static TaskAllocatorSpy& Instance() {
        static TaskAllocatorSpy* spy = [] {
            auto* s = new TaskAllocatorSpy;
            if (FAILED(CoRegisterMallocSpy(s))) ADD_FAILURE() << "CoRegisterMallocSpy failed";
            return s;
        }();
        return *spy;
    }

    void Counts(uint64_t* blocks, uint64_t* bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        *blocks = sizes_.size();
        *bytes = bytes_;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMallocSpy)) {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The spy lives as long as the process.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override {
        pendingSize_ = size;
        return size;
    }
    void* STDMETHODCALLTYPE PostAlloc(void* block) override {
        if (block != nullptr) Add(block, pendingSize_);
        return block;
    }
    void* STDMETHODCALLTYPE PreFree(void* block, BOOL spied) override {
        if (spied && block != nullptr) Remove(block);
        return block;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* block, SIZE_T size, void** newRequest, BOOL spied) override {
        pendingRealloc_ = spied ? block : nullptr;
        pendingSize_ = size;
        *newRequest = block;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* block, BOOL) override {
        // A failed reallocation keeps the old block; a size of 0 frees it.
        if (block != nullptr || pendingSize_ == 0) {
            if (pendingRealloc_ != nullptr) Remove(pendingRealloc_);
            if (block != nullptr) Add(block, pendingSize_);
        }
        return block;
    }
    void* STDMETHODCALLTYPE PreGetSize(void* block, BOOL) override { return block; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* block, BOOL) override { return block; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

private:
    void Add(void* block, SIZE_T size) {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_[block] = size;
        bytes_ += size;
    }
    void Remove(void* block) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = sizes_.find(block);
        if (it == sizes_.end()) return;
        bytes_ -= it->second;
        sizes_.erase(it);
    }

    std::mutex mutex_;
    std::unordered_map<void*, SIZE_T> sizes_;
    uint64_t bytes_ = 0;
    // Between the Pre and Post call of one allocation, on the calling thread.
    static thread_local SIZE_T pendingSize_;
    static thread_local void* pendingRealloc_;
};
thread_local SIZE_T TaskAllocatorSpy::pendingSize_ = 0;
thread_local void* TaskAllocatorSpy::pendingRealloc_ = nullptr;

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
    char key[64];
    std::snprintf(key, sizeof key, "SCRIPTEDCAM%08XN%04u", static_cast<unsigned>(getpid()),
                  g_cameraSerial.fetch_add(1) % 10000u);
    const std::string pnp = std::string("USB\\VID_") + OSTREL_VENDOR_ID + "&PID_0272\\" + key;
    State* state = state_;
    state_->device = ostrel::standin::AddDevice(ostrel::standin::CameraDevice(
        std::string("{SCRIPTED}\\") + key, pnp,
        [state](DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize, DWORD* actual) {
            return PlayEscape(state->reply, state->RecordTo(), code, in, inSize, out, outSize, actual);
        }));
    std::unique_ptr<ostrel::standin::Fault> noBuffers;
    if (!options.buffers)
        noBuffers = std::make_unique<ostrel::standin::Fault>(ostrel::standin::Call::CoTaskMemAlloc, 1, E_OUTOFMEMORY);
    const int32_t result = osl_CamOpen(key, &handle_);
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

void PutU16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void PutU32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

LeakSnapshot::LeakSnapshot() {
#if defined(_WIN32)
    TaskAllocatorSpy::Instance().Counts(&blocks_, &bytes_);
    bstrs_ = mutexes_ = 0;
    objects_ = ScriptedExtras::live.load();
#else
    const ostrel::standin::Live live = ostrel::standin::LiveCounts();
    blocks_ = live.taskBlocks;
    bytes_ = live.taskBytes;
    objects_ = live.comObjects;
    bstrs_ = live.bstrs;
    mutexes_ = live.mutexHandles;
#endif
}

std::string LeakSnapshot::Leaks() const {
    const LeakSnapshot now;
    std::ostringstream out;
    auto check = [&out](const char* what, uint64_t before, uint64_t after) {
        if (before != after) out << what << ": " << before << " -> " << after << "; ";
    };
    check("task-allocator blocks", blocks_, now.blocks_);
    check("task-allocator bytes", bytes_, now.bytes_);
    check("COM objects", objects_, now.objects_);
    check("BSTRs", bstrs_, now.bstrs_);
    check("mutex handles", mutexes_, now.mutexes_);
    return out.str();
}

}  // namespace ostrel::test
