#include <ostrel/ostrel.h>
#include <ostrel_ops/release.h>

extern "C" OSL_API OSL_RESULT OSL_CALL osl_FreeArrayMemory(CamCanSetInfo5* canSetInfo) {
    if (canSetInfo == nullptr) return OSL_E_POINTER;
    const uint32_t itemCount = canSetInfo->itemCount;
    CanSetItem* const items = canSetInfo->items;
    // A count without an array (as a failed fill may leave the record) is no
    // list: there is nothing to free. An empty array is still freed.
    if (items == nullptr) return OSL_S_OK;
    ostrel::ops::ReleaseCanSetItems(items, itemCount);
    return OSL_S_OK;
}
