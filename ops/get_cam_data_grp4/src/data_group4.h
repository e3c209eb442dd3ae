// Data group 4: fourteen fields; bits 14 and 15 of its bitmap name no field.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_ops/data_group.h>
#include <ostrel_protocol/protocol.h>

#include <cstdint>

namespace ostrel::ops {

struct DataGroup4 {
    using Record = CamDataGrp4;
    static constexpr protocol::Op kOp = protocol::Op::DataGroup4;
    static constexpr const auto& kSizes = protocol::kGroup4FieldSizes;
    // DecodeDataGroup over this group's table (data_group4_decode.cpp).
    static OSL_RESULT Decode(const uint8_t* data, uint32_t length, uint8_t* record);
};

static_assert(DataGroupShape<DataGroup4>::kWorkingSize == 23);

}  // namespace ostrel::ops
