#include <ostrel_test/leak_check.h>

#include <ostrel_platform/platform.h>

#include <sstream>

#if defined(_WIN32)
#include <mutex>
#include <unordered_map>
#else
#include <ostrel_standin/control.h>
#endif

namespace ostrel::test {

#if defined(_WIN32)

namespace {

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

}  // namespace

std::atomic<uint64_t>& TestComObjects() {
    static std::atomic<uint64_t> live{0};
    return live;
}

LiveObjects CountLive() {
    LiveObjects live;
    TaskAllocatorSpy::Instance().Counts(&live.taskBlocks, &live.taskBytes);
    live.comObjects = TestComObjects().load();
    return live;
}

#else

LiveObjects CountLive() {
    const ostrel::standin::Live counts = ostrel::standin::LiveCounts();
    LiveObjects live;
    live.taskBlocks = counts.taskBlocks;
    live.taskBytes = counts.taskBytes;
    live.comObjects = counts.comObjects;
    live.bstrs = counts.bstrs;
    live.mutexHandles = counts.mutexHandles;
    live.comDepth = ostrel::standin::ComDepth();
    return live;
}

#endif

std::string LeakCheck::Leaks() const {
    const LiveObjects now = CountLive();
    std::ostringstream out;
    auto check = [&out](const char* what, uint64_t before, uint64_t after) {
        if (before != after) out << what << ": " << before << " -> " << after << "; ";
    };
    check("task-allocator blocks", before_.taskBlocks, now.taskBlocks);
    check("task-allocator bytes", before_.taskBytes, now.taskBytes);
    check("COM objects", before_.comObjects, now.comObjects);
    check("BSTRs", before_.bstrs, now.bstrs);
    check("mutex handles", before_.mutexHandles, now.mutexHandles);
    check("COM depth", before_.comDepth, now.comDepth);
    return out.str();
}

void LeakFreeTest::SetUp() {
#if !defined(_WIN32)
    ostrel::standin::RemoveAllDevices();
#endif
    leaks_ = LeakCheck();
}

void LeakFreeTest::TearDown() {
#if !defined(_WIN32)
    ostrel::standin::RemoveAllDevices();
#endif
    EXPECT_EQ(leaks_.Leaks(), "");
}

}  // namespace ostrel::test
