// Camera data groups: a length byte, a 16-bit presence bitmap, the present
// fields packed in field-number order, and a check byte. One algorithm serves
// every group; a group is described by its table of field sizes.
//
// The decoder is a pure function over the answer bytes so that it can run
// over arbitrary input; the read function wraps it around the exchange.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_ops/checksum.h>
#include <ostrel_ops/exchange.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::ops {

// Field sizes in field-number order, closed by -1 unless all 16 numbers are
// used. Sum of the sizes before the first negative entry (or of all 16).
template <std::size_t N>
constexpr std::size_t DataGroupFieldBytes(const std::array<int8_t, N>& sizes) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < N && i < protocol::kMaxGroupFields; ++i) {
        if (sizes[i] < 0) break;
        total += static_cast<std::size_t>(sizes[i]);
    }
    return total;
}

// A group: the caller's record, the operation that reads it and its table of
// field sizes. The working copy holds a group with every field present:
// length byte, bitmap, all field bytes and the check byte. The record holds
// the bitmap and every field at its fixed place.
template <class Group>
struct DataGroupShape {
    static constexpr std::size_t kFieldBytes = DataGroupFieldBytes(Group::kSizes);
    static constexpr std::size_t kWorkingSize = 1 + 2 + kFieldBytes + 1;
    static constexpr std::size_t kRecordSize = 2 + kFieldBytes;
    static_assert(sizeof(typename Group::Record) == kRecordSize, "record does not match the size table");
};

// Data group 5: sixteen fields.
struct DataGroup5 {
    using Record = CamDataGrp5;
    static constexpr protocol::Op kOp = protocol::Op::DataGroup5;
    static constexpr const auto& kSizes = protocol::kGroup5FieldSizes;
};
static_assert(DataGroupShape<DataGroup5>::kWorkingSize == 34);

// Data group 4: fourteen fields; bits 14 and 15 of its bitmap name no field.
struct DataGroup4 {
    using Record = CamDataGrp4;
    static constexpr protocol::Op kOp = protocol::Op::DataGroup4;
    static constexpr const auto& kSizes = protocol::kGroup4FieldSizes;
};
static_assert(DataGroupShape<DataGroup4>::kWorkingSize == 23);

// Decodes a data group from the answer data: `data` holds `length` bytes,
// and bytes at or beyond `length` read as zero (the exchange clears the
// response buffer, so the tail the camera did not send is zero there too).
//
// The check byte at offset L + 1 must equal the byte sum of offsets 0 to L,
// L being the byte at offset 0. On a mismatch the result is OSL_E_CHECKSUM
// and `record` is not touched. Otherwise the bitmap goes to record bytes 0-1
// and each present field, taken from a zero-initialised working copy of the
// first kWorkingSize answer bytes, to its fixed place; absent fields keep the
// record's bytes. L decides only the checksum's extent, the bitmap alone the
// fields. Reads at most 257 bytes of `data`, writes at most kRecordSize bytes
// of `record`.
template <class Group>
OSL_RESULT DecodeDataGroup(const uint8_t* data, uint32_t length, uint8_t* record) {
    using Shape = DataGroupShape<Group>;
    const auto at = [data, length](uint32_t offset) -> uint8_t { return offset < length ? data[offset] : 0; };

    std::array<uint8_t, Shape::kWorkingSize> work{};
    const std::size_t copied = length < work.size() ? length : work.size();
    if (copied != 0) std::memcpy(work.data(), data, copied);

    const uint32_t summed = static_cast<uint32_t>(at(0)) + 1;  // L + 1 bytes, at most 256
    const uint32_t available = summed < length ? summed : length;
    if (ByteSum(data, static_cast<int32_t>(available)) != at(summed)) return OSL_E_CHECKSUM;

    const uint16_t bitmap = protocol::LoadU16(work.data() + 1);
    protocol::StoreU16(record, bitmap);
    std::size_t read = 3;
    std::size_t write = 2;
    for (std::size_t i = 0; i < Group::kSizes.size() && i < protocol::kMaxGroupFields; ++i) {
        if (Group::kSizes[i] < 0) break;
        const auto size = static_cast<std::size_t>(Group::kSizes[i]);
        if ((bitmap >> i) & 1u) {
            std::memcpy(record + write, work.data() + read, size);
            read += size;
        }
        write += size;
    }
    return OSL_S_OK;
}

// The whole operation on an open handle: one read-phase command on the small
// pair, then the group's decoder over the answer. Failures of the exchange leave the
// record untouched, except that a positive result with an OK answer (the
// camera answered, but the call reported a non-zero success code) clears the
// bitmap and is returned as it is.
template <class Group>
OSL_RESULT ReadDataGroup(CamHandle* handle, typename Group::Record* dataGrp) {
    if (handle == nullptr) return OSL_E_INVALIDARG;
    if (dataGrp == nullptr) return OSL_E_INVALIDARG;
    if (handle->extras == nullptr) return OSL_E_NOINTERFACE;

    const Request request = RequestFor(Group::kOp);
    Answer answer;
    const OSL_RESULT result = SendVendorCommand(handle, request, &answer);
    auto* const record = reinterpret_cast<uint8_t*>(dataGrp);
    if (result > 0) {
        protocol::StoreU16(record, 0);
        return result;
    }
    if (result < 0) return result;
    // The checksum may reach past the bytes received into the cleared rest of
    // the buffer, so the decoder sees the whole room.
    return DecodeDataGroup<Group>(answer.data, answer.dataRoom, record);
}

}  // namespace ostrel::ops
