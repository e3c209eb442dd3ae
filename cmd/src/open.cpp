#include "buffers.h"

#include <ostrel/ostrel.h>
#include <ostrel_discovery/discovery.h>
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
    if (handle == nullptr || deviceKey == nullptr || !ostrel::discovery::IsLongEnoughKey(deviceKey))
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

    ostrel::discovery::Session session;
    HRESULT hr = session.Start();
    if (SUCCEEDED(hr)) {
        IWiaItemExtras* extras = nullptr;
        hr = ostrel::discovery::FindCamera(session.manager(), deviceKey, &extras);
        session.ReleaseManager();
        if (hr == 0) {
            // The handle holds COM on this thread until close.
            handle->extras = extras;
            session.KeepCom();
            return OSL_S_OK;
        }
    }

    // No camera, or a failure: nothing of this open stays behind but the
    // result and, for a failure, the sizes in the record.
    CloseMutex(handle);
    ostrel::cmd::FreeBuffers(handle);
    session.End();
    if (hr == OSL_S_NO_CAMERA) {
        std::memset(handle, 0, sizeof *handle);
        return OSL_S_NO_CAMERA;
    }
    return hr;
}
