// Data group 4: fourteen fields, read with the vendor operation 0x9023.
// Bits 14 and 15 of its bitmap name no field.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_ops/data_group.h>

#include <array>
#include <cstdint>

namespace ostrel::ops {

struct DataGroup4 {
    using Record = CamDataGrp4;
    static constexpr uint16_t kOpcode = 0x9023;
    static constexpr std::array<int8_t, 15> kSizes = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 6, 1, 1, -1};
};

namespace detail {
inline constexpr int kPublishedGroup4Sizes[] = OSL_GRP4_FIELD_SIZES;
}
static_assert(DataGroupSizesAre(DataGroup4::kSizes, detail::kPublishedGroup4Sizes));
static_assert(DataGroupShape<DataGroup4>::kWorkingSize == 23);

}  // namespace ostrel::ops
