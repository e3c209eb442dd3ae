// Data group 5: sixteen fields.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_ops/data_group.h>
#include <ostrel_protocol/protocol.h>

#include <cstdint>

namespace ostrel::ops {

struct DataGroup5 {
    using Record = CamDataGrp5;
    static constexpr protocol::Op kOp = protocol::Op::DataGroup5;
    static constexpr const auto& kSizes = protocol::kGroup5FieldSizes;
    // DecodeDataGroup over this group's table (data_group5_decode.cpp).
    static OSL_RESULT Decode(const uint8_t* data, uint32_t length, uint8_t* record);
};

static_assert(DataGroupShape<DataGroup5>::kWorkingSize == 34);

}  // namespace ostrel::ops
