#include "platform_test.h"

namespace ostrel::test {

#if OSTREL_TEST_STANDIN

bool UnderWine() { return false; }

unsigned ComDepth() { return ostrel::standin::ComDepth(); }

UINT AnsiCodePage() { return CP_UTF8; }

#else

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// An initialisation in `mode` that is undone at once: S_OK when the thread had
// no COM, S_FALSE when it had COM in that mode, RPC_E_CHANGED_MODE otherwise.
HRESULT Probe(DWORD mode) {
    const HRESULT hr = CoInitializeEx(nullptr, mode);
    if (SUCCEEDED(hr)) CoUninitialize();
    return hr;
}

}  // namespace

unsigned ComDepth() {
    DWORD mode = COINIT_APARTMENTTHREADED;
    HRESULT hr = Probe(mode);
    if (hr == S_OK) return 0;
    if (hr == RPC_E_CHANGED_MODE) mode = COINIT_MULTITHREADED;
    unsigned depth = 0;
    constexpr unsigned kLimit = 10000;  // a thread this deep is a fault of its own
    while (depth < kLimit && Probe(mode) == S_FALSE) {
        CoUninitialize();
        ++depth;
    }
    for (unsigned i = 0; i < depth; ++i) {
        hr = CoInitializeEx(nullptr, mode);
        EXPECT_EQ(hr, i == 0 ? S_OK : S_FALSE) << "putting back COM initialisation " << i;
    }
    return depth;
}

UINT AnsiCodePage() { return GetACP(); }

#endif

}  // namespace ostrel::test
