#include "buffers.h"
#include "device_rules.h"
#include "discovery.h"

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>

#include <cstring>

namespace {

void InitRecord(CamHandle* handle) {
    std::memset(handle, 0, sizeof *handle);
    handle->smallRequestSize = OSL_SMALL_REQUEST_SIZE;
    handle->smallResponseSize = OSL_SMALL_RESPONSE_SIZE;
    handle->largeRequestSize = OSL_LARGE_REQUEST_SIZE;
    handle->largeResponseSize = OSL_LARGE_RESPONSE_SIZE;
}

// All four buffers, or none: a missing buffer is no failure of open, the
// operations refuse a handle without buffers.
void AllocateBuffers(CamHandle* handle) {
    handle->smallRequest = static_cast<uint8_t*>(CoTaskMemAlloc(handle->smallRequestSize));
    if (handle->smallRequest != nullptr)
        handle->smallResponse = static_cast<uint8_t*>(CoTaskMemAlloc(handle->smallResponseSize));
    if (handle->smallResponse != nullptr)
        handle->largeRequest = static_cast<uint8_t*>(CoTaskMemAlloc(handle->largeRequestSize));
    if (handle->largeRequest != nullptr)
        handle->largeResponse = static_cast<uint8_t*>(CoTaskMemAlloc(handle->largeResponseSize));
    if (handle->largeResponse == nullptr) {
        ostrel::cmd::FreeBuffer(handle->smallRequest);
        ostrel::cmd::FreeBuffer(handle->smallResponse);
        ostrel::cmd::FreeBuffer(handle->largeRequest);
    }
}

void CloseMutex(CamHandle* handle) {
    if (handle->mutex != nullptr) CloseHandle(handle->mutex);
    handle->mutex = nullptr;
}

}  // namespace

extern "C" OSL_API OSL_RESULT OSL_CALL osl_CamOpen(const char* deviceKey, CamHandle* handle) {
    if (handle == nullptr || deviceKey == nullptr || !ostrel::cmd::IsLongEnoughKey(deviceKey))
        return OSL_E_INVALIDARG;
    if (handle->extras != nullptr) return OSL_E_OUTOFMEMORY;

    InitRecord(handle);

    // The mutex marks the key as open, in this process and in others; it is
    // never waited on.
    handle->mutex = CreateMutexA(nullptr, TRUE, deviceKey);
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseMutex(handle);
        return OSL_E_INVALIDARG;
    }

    AllocateBuffers(handle);

    bool comInitialized = false;
    IWiaDevMgr* manager = nullptr;
    HRESULT hr = CoInitialize(nullptr);
    if (SUCCEEDED(hr)) {
        comInitialized = true;
        hr = CoCreateInstance(CLSID_WiaDevMgr, nullptr, CLSCTX_LOCAL_SERVER, IID_IWiaDevMgr,
                              reinterpret_cast<void**>(&manager));
        // Success without an interface is no device manager either.
        if (SUCCEEDED(hr) && manager == nullptr) hr = E_NOINTERFACE;
    }
    if (SUCCEEDED(hr)) {
        hr = ostrel::cmd::DiscoverCamera(manager, deviceKey, handle);
        manager->Release();
        if (hr == 0) return OSL_S_OK;
    }

    // No camera, or a failure: nothing of this open stays behind but the
    // result and, for a failure, the sizes in the record.
    CloseMutex(handle);
    ostrel::cmd::FreeBuffers(handle);
    if (comInitialized) CoUninitialize();
    if (hr == OSL_S_NO_CAMERA) {
        std::memset(handle, 0, sizeof *handle);
        return OSL_S_NO_CAMERA;
    }
    return hr;
}
