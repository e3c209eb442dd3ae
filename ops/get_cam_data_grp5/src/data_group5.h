// Data group 5: sixteen fields, read with the vendor operation 0x9027.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_ops/data_group.h>

#include <array>
#include <cstdint>

namespace ostrel::ops {

struct DataGroup5 {
    using Record = CamDataGrp5;
    static constexpr uint16_t kOpcode = 0x9027;
    static constexpr std::array<int8_t, 17> kSizes = {6, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 4, 2, 1, 3, 1, -1};
};

namespace detail {
inline constexpr int kPublishedGroup5Sizes[] = OSL_GRP5_FIELD_SIZES;
}
static_assert(DataGroupSizesAre(DataGroup5::kSizes, detail::kPublishedGroup5Sizes));
static_assert(DataGroupShape<DataGroup5>::kWorkingSize == 34);

}  // namespace ostrel::ops
