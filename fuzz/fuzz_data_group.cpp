// The data-group decoder over arbitrary answers, with both groups' tables: no
// read outside the answer, no write outside the record, and a record touched
// only when the check byte matched.
#include <ostrel_ops/data_group.h>

#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

template <class Group>
void DecodeOne(const uint8_t* data, uint32_t size) {
    constexpr std::size_t kRecord = ostrel::ops::DataGroupShape<Group>::kRecordSize;
    constexpr std::size_t kGuard = 8;
    uint8_t record[kRecord + kGuard];
    std::memset(record, 0xA5, sizeof record);
    const OSL_RESULT result = ostrel::ops::DecodeDataGroup<Group>(data, size, record);
    for (std::size_t i = kRecord; i < sizeof record; ++i)
        if (record[i] != 0xA5) std::abort();
    if (result == OSL_S_OK) {
        // The bitmap is the one received (zero past the answer).
        const uint16_t mask = static_cast<uint16_t>((size > 1 ? data[1] : 0) | ((size > 2 ? data[2] : 0) << 8));
        if (ostrel::protocol::LoadU16(record) != mask) std::abort();
    } else {
        if (result != OSL_E_CHECKSUM) std::abort();
        for (std::size_t i = 0; i < kRecord; ++i)
            if (record[i] != 0xA5) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ostrel::protocol::kSmallAnswerRoom) return 0;
    DecodeOne<ostrel::ops::DataGroup5>(data, static_cast<uint32_t>(size));
    DecodeOne<ostrel::ops::DataGroup4>(data, static_cast<uint32_t>(size));
    return 0;
}
