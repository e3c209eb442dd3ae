#include "wintest.h"

#include <ostrel_platform/platform.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace ostrel::test {

std::string NewKey() {
    static std::atomic<unsigned> serial{0};
    char key[64];
    std::snprintf(key, sizeof key, "OSTRELWINTEST%08lX%04u", static_cast<unsigned long>(GetCurrentProcessId()),
                  serial.fetch_add(1) % 10000u);
    return key;
}

bool MutexExists(const std::string& name) {
    HANDLE probe = CreateMutexA(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (probe != nullptr) CloseHandle(probe);
    return error == ERROR_ALREADY_EXISTS;
}

int32_t OpenResultForUnknownKey() {
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    IWiaDevMgr* manager = nullptr;
    hr = CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                          reinterpret_cast<void**>(&manager));
    if (SUCCEEDED(hr)) {
        IEnumWIA_DEV_INFO* devices = nullptr;
        hr = manager->EnumDeviceInfo(WIA_DEVINFO_ENUM_LOCAL, &devices);
        if (SUCCEEDED(hr) && devices != nullptr) {
            hr = devices->Reset();
            devices->Release();
        }
        manager->Release();
    }
    CoUninitialize();
    return FAILED(hr) ? hr : OSL_S_NO_CAMERA;
}

bool ComUninitialized() {
    // A thread without COM enters a multi-threaded apartment with S_OK; one
    // that has COM gets S_FALSE or RPC_E_CHANGED_MODE.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
    return hr == S_OK;
}

CamHandle GarbageHandle() {
    CamHandle handle;
    std::memset(&handle, 0xA5, sizeof handle);
    handle.extras = nullptr;
    return handle;
}

}  // namespace ostrel::test
