// COM initialisation per thread, class creation and reference counting.
#include "platform_test.h"

#include <cstdint>
#include <thread>
#include <vector>

namespace {

enum class Op { Initialize, Sta, Mta, Uninitialize };

struct Step {
    Op op;
    HRESULT expected;  // not checked for Uninitialize
    unsigned depthAfter;
};

struct ApartmentCase {
    const char* name;
    std::vector<Step> steps;
};

HRESULT Perform(Op op) {
    switch (op) {
        case Op::Initialize: return CoInitialize(nullptr);
        case Op::Sta: return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        case Op::Mta: return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        case Op::Uninitialize: CoUninitialize(); return S_OK;
    }
    return E_FAIL;
}

using ostrel::test::ComDepth;
using ComTest = ostrel::test::PlatformTest;

TEST_F(ComTest, InitialisationDepthPerThreadFollowsTheApartmentRules) {
    const std::vector<ApartmentCase> cases = {
        {"first call", {{Op::Initialize, S_OK, 1}}},
        {"again in the same mode", {{Op::Initialize, S_OK, 1}, {Op::Sta, S_FALSE, 2}, {Op::Initialize, S_FALSE, 3}}},
        {"multithreaded twice", {{Op::Mta, S_OK, 1}, {Op::Mta, S_FALSE, 2}}},
        {"single then multi", {{Op::Initialize, S_OK, 1}, {Op::Mta, RPC_E_CHANGED_MODE, 1}}},
        {"multi then CoInitialize", {{Op::Mta, S_OK, 1}, {Op::Initialize, RPC_E_CHANGED_MODE, 1}}},
        {"mode is free again at depth 0",
         {{Op::Initialize, S_OK, 1}, {Op::Uninitialize, 0, 0}, {Op::Mta, S_OK, 1}}},
        {"mode stays while depth > 0",
         {{Op::Sta, S_OK, 1}, {Op::Sta, S_FALSE, 2}, {Op::Uninitialize, 0, 1}, {Op::Mta, RPC_E_CHANGED_MODE, 1}}},
        {"uninitialise without COM does nothing",
         {{Op::Uninitialize, 0, 0}, {Op::Uninitialize, 0, 0}, {Op::Initialize, S_OK, 1}}},
    };
    for (const ApartmentCase& c : cases) {
        // A thread of its own per case: the state is per thread.
        std::thread([&c] {
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const Step& s = c.steps[i];
                const HRESULT hr = Perform(s.op);
                if (s.op != Op::Uninitialize) { EXPECT_EQ(hr, s.expected) << c.name << ", step " << i; }
                EXPECT_EQ(ComDepth(), s.depthAfter) << c.name << ", step " << i;
            }
            while (ComDepth() != 0) CoUninitialize();
        }).join();
    }
}

TEST_F(ComTest, InitialisationOfOneThreadIsInvisibleToAnother) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::thread([] {
        EXPECT_EQ(ComDepth(), 0u);
        EXPECT_EQ(CoInitialize(nullptr), S_OK);  // no mode conflict with the other thread
        CoUninitialize();
    }).join();
    EXPECT_EQ(ComDepth(), 1u);
    CoUninitialize();
    EXPECT_EQ(ComDepth(), 0u);
}

TEST_F(ComTest, AThreadWithoutComCreatesObjectsInTheMultithreadedApartmentOfAnother) {
    // A thread that has not initialised COM belongs to the process's
    // multithreaded apartment while another thread keeps it; a
    // single-threaded apartment lends it nothing.
    struct Case {
        const char* name;
        bool otherInitialises;
        DWORD otherMode;
        HRESULT expected;
    };
    const Case cases[] = {
        {"no other thread has COM", false, 0, CO_E_NOTINITIALIZED},
        {"another thread is single-threaded", true, COINIT_APARTMENTTHREADED, CO_E_NOTINITIALIZED},
        {"another thread is multithreaded", true, COINIT_MULTITHREADED, S_OK},
    };
    for (const Case& c : cases) {
        if (c.otherInitialises) {
            ASSERT_EQ(CoInitializeEx(nullptr, c.otherMode), S_OK) << c.name;
        }
        std::thread([&c] {
            IWiaDevMgr* manager = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                                       reinterpret_cast<void**>(&manager)),
                      c.expected)
                << c.name;
            if (manager != nullptr) manager->Release();
            EXPECT_EQ(ComDepth(), 0u) << c.name;  // the apartment is borrowed, not entered
        }).join();
        if (c.otherInitialises) CoUninitialize();
    }
}

TEST_F(ComTest, InitialisationRefusesAReservedArgument) {
    const HRESULT hr = CoInitializeEx(reinterpret_cast<void*>(1), COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
    SKIP_UNDER_WINE("CoInitializeEx ignores a non-null reserved argument");
    EXPECT_EQ(hr, E_INVALIDARG);
    EXPECT_EQ(ComDepth(), 0u);
}

// An outer object for aggregation requests; never called.
struct Outer final : IUnknown {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

TEST_F(ComTest, CreateInstanceRefusesWhatItCannotServe) {
    const IID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    Outer outer;
    struct Case {
        const char* name;
        bool initialise;
        const CLSID* clsid;
        IUnknown* outer;
        DWORD context;
        const IID* iid;
        bool nullOut;
        HRESULT expected;
    };
    const Case cases[] = {
        {"device manager", true, &CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &IID_IWiaDevMgr, false, S_OK},
        {"as IUnknown", true, &CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &IID_IUnknown, false, S_OK},
        {"any context with local server", true, &CLSID_WiaDevMgr, nullptr,
         CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, &IID_IWiaDevMgr, false, S_OK},
        {"COM not initialised", false, &CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &IID_IWiaDevMgr, false,
         CO_E_NOTINITIALIZED},
        {"unknown class", true, &kOther, nullptr, CLSCTX_LOCAL_SERVER, &IID_IWiaDevMgr, false, REGDB_E_CLASSNOTREG},
        {"in-process only", true, &CLSID_WiaDevMgr, nullptr, CLSCTX_INPROC_SERVER, &IID_IWiaDevMgr, false,
         REGDB_E_CLASSNOTREG},
        {"aggregation", true, &CLSID_WiaDevMgr, &outer, CLSCTX_LOCAL_SERVER, &IID_IWiaDevMgr, false,
         CLASS_E_NOAGGREGATION},
        {"other interface", true, &CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &IID_IWiaItem, false,
         E_NOINTERFACE},
        {"null out pointer", true, &CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, &IID_IWiaDevMgr, true, E_POINTER},
    };
    for (const Case& c : cases) {
        if (c.initialise) {
            ASSERT_GE(CoInitialize(nullptr), 0);
        }
        void* object = &outer;  // must be overwritten
        const HRESULT hr = CoCreateInstance(*c.clsid, c.outer, c.context, *c.iid, c.nullOut ? nullptr : &object);
        EXPECT_EQ(hr, c.expected) << c.name;
        if (SUCCEEDED(hr)) {
            ASSERT_NE(object, nullptr) << c.name;
            EXPECT_EQ(static_cast<IUnknown*>(object)->Release(), 0u) << c.name;
        } else if (!c.nullOut) {
            EXPECT_EQ(object, nullptr) << c.name << ": out pointer not cleared";
        }
        if (c.initialise) CoUninitialize();
    }
}

TEST_F(ComTest, ReferenceCountsAreExactAndTheLastReleaseDeletes) {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IWiaDevMgr* manager = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                               reinterpret_cast<void**>(&manager)),
              S_OK);
    STANDIN_ONLY(EXPECT_EQ(ostrel::standin::LiveCounts().comObjects, leaks_.before().comObjects + 1));
    ostrel::test::WineRows wine;

    EXPECT_EQ(manager->AddRef(), 2u);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    IWiaDevMgr* again = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_IWiaDevMgr, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, manager);
    IUnknown* identity = nullptr;
    ASSERT_EQ(again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, unknown);  // one object, one identity
    // The stand-in's device manager is its own IUnknown; a proxy's identity
    // is an object of its own.
    STANDIN_ONLY(EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(manager)));

    void* other = manager;
    EXPECT_EQ(manager->QueryInterface(IID_IWiaItemExtras, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    if (!wine.PassOver("null out pointer", "QueryInterface of a proxy writes through a null out pointer")) {
        EXPECT_EQ(manager->QueryInterface(IID_IWiaDevMgr, nullptr), E_POINTER);
    }

    EXPECT_EQ(identity->Release(), 4u);  // AddRef + three successful QueryInterface calls
    EXPECT_EQ(unknown->Release(), 3u);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(manager->Release(), 1u);
    STANDIN_ONLY(EXPECT_EQ(ostrel::standin::LiveCounts().comObjects, leaks_.before().comObjects + 1));
    EXPECT_EQ(manager->Release(), 0u);
    STANDIN_ONLY(EXPECT_EQ(ostrel::standin::LiveCounts().comObjects, leaks_.before().comObjects));
    CoUninitialize();
    wine.Report();
}

TEST_F(ComTest, TaskAllocatorCountsBlocksAndBytes) {
    void* empty = CoTaskMemAlloc(0);
    ASSERT_NE(empty, nullptr);  // zero bytes still give a block
    const size_t kLarge = 2097224;
    auto* large = static_cast<unsigned char*>(CoTaskMemAlloc(kLarge));
    ASSERT_NE(large, nullptr);
    large[0] = 1;
    large[kLarge - 1] = 2;  // the whole size is usable
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % 16, 0u);
    STANDIN_ONLY({
        const ostrel::standin::Live live = ostrel::standin::LiveCounts();
        EXPECT_EQ(live.taskBlocks, leaks_.before().taskBlocks + 2);
        EXPECT_EQ(live.taskBytes, leaks_.before().taskBytes + kLarge);
    });
    CoTaskMemFree(large);
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(CoTaskMemAlloc(SIZE_MAX), nullptr);
}

}  // namespace
