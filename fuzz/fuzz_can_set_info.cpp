// The settable-values decoder over arbitrary answers: no read outside the
// answer, and a delivered list holds exactly what it claims.
#include <ostrel_ops/can_set_decode.h>

#include <ostrel_ops/release.h>
#include <ostrel_platform/platform.h>
#include <ostrel_protocol/protocol.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ostrel::protocol;
    if (size > kLargeAnswerRoom) return 0;
    CamCanSetInfo5 list;
    std::memset(&list, 0xA5, sizeof list);
    const OSL_RESULT result = ostrel::ops::DecodeCanSetAnswer(data, static_cast<uint32_t>(size), &list);
    if (result != OSL_S_OK) return 0;
    CanSetItem* items = list.items;
    if (items == nullptr) std::abort();
    // Touch every value block in full so the sanitizer checks its size.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < list.itemCount; ++i) {
        const auto* p = static_cast<const uint8_t*>(items[i].values);
        if (items[i].valueCount != 0 && p == nullptr) std::abort();
        if (items[i].valueCount != 0 && items[i].dataType >= kSettingTypeCount) std::abort();
        const uint64_t bytes =
            items[i].valueCount == 0 ? 0 : uint64_t{items[i].valueCount} * kSettingElementSize[items[i].dataType];
        for (uint64_t k = 0; k < bytes; ++k) sink = static_cast<uint8_t>(sink + p[k]);
    }
    (void)sink;
    ostrel::ops::ReleaseCanSetItems(items, list.itemCount);
    return 0;
}
