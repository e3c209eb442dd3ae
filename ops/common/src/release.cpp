#include <ostrel_platform/platform.h>
#include <ostrel_ops/release.h>

namespace ostrel::ops {

void ReleaseCanSetItems(CanSetItem* items, uint32_t itemCount) {
    if (items == nullptr) return;
    for (uint32_t i = 0; i < itemCount; ++i) {
        if (items[i].valueCount != 0 && items[i].values != nullptr) {
            CoTaskMemFree(items[i].values);
            items[i].values = nullptr;
        }
    }
    CoTaskMemFree(items);
}

}  // namespace ostrel::ops
