#include "buffers.h"

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>

#include <cstring>

extern "C" OSL_API OSL_RESULT OSL_CALL osl_CamClose(CamHandle* handle) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    ostrel::cmd::FreeBuffers(handle);
    if (handle->mutex != nullptr) CloseHandle(handle->mutex);
    handle->mutex = nullptr;
    static_cast<IWiaItemExtras*>(handle->extras)->Release();
    handle->extras = nullptr;
    // Balances the COM initialisation of open on this thread.
    CoUninitialize();
    std::memset(handle, 0, sizeof *handle);
    return OSL_S_OK;
}
