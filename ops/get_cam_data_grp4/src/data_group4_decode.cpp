#include "data_group4.h"

namespace ostrel::ops {

OSL_RESULT DataGroup4::Decode(const uint8_t* data, uint32_t length, uint8_t* record) {
    return DecodeDataGroup<DataGroup4>(data, length, record);
}

}  // namespace ostrel::ops
