#include "wintest.h"

#include <ostrel_discovery/discovery.h>
#include <ostrel_platform/platform.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace ostrel::test {

std::string NewKey() {
    static std::atomic<unsigned> serial{0};
    return ProcessKey("OSTRELWINTEST", serial.fetch_add(1));
}

bool MutexExists(const std::string& name) {
    HANDLE probe = CreateMutexA(nullptr, FALSE, name.c_str());
    const DWORD error = GetLastError();
    if (probe != nullptr) CloseHandle(probe);
    return error == ERROR_ALREADY_EXISTS;
}

int32_t OpenResultForUnknownKey() {
    ostrel::discovery::Session session;
    HRESULT hr = session.Start();
    if (SUCCEEDED(hr)) hr = ostrel::discovery::DeviceWalk(session.manager()).Start();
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
