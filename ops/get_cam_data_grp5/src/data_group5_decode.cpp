#include "data_group5.h"

namespace ostrel::ops {

OSL_RESULT DataGroup5::Decode(const uint8_t* data, uint32_t length, uint8_t* record) {
    return DecodeDataGroup<DataGroup5>(data, length, record);
}

}  // namespace ostrel::ops
