// What the kit and the camera agree on: the vendor operations, the escape
// blocks' header sizes, the PTP response codes in use, the WIA device type of
// a camera, and the field sizes of the answers' fixed layouts. Each fact that
// the public header also states is tied to it here.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_config/config.h>
#include <ostrel_protocol/bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::protocol {

// The vendor operations, by PTP operation code.
enum class Op : uint16_t {
    Clear = 0x901C,       // clear one image-database entry (write phase)
    DataGroup4 = 0x9023,
    DataGroup5 = 0x9027,
    ViewFrame = 0x902B,
    Status = 0x902C,
    FileInfo = 0x902D,
    Settings = 0x9030,
    Movie = 0x9037,
};
inline constexpr Op kAllOps[] = {Op::Clear,  Op::DataGroup4, Op::DataGroup5, Op::ViewFrame,
                                 Op::Status, Op::FileInfo,   Op::Settings,   Op::Movie};
constexpr uint16_t Code(Op op) { return static_cast<uint16_t>(op); }

// Parameters each operation sends (NumParams of the request block).
constexpr uint32_t ParamCount(Op op) {
    switch (op) {
        case Op::Clear: return 1;
        case Op::Status: return 3;
        case Op::Movie: return 5;  // selector, then both 64-bit values as low and high halves
        default: return 0;
    }
}

// Header bytes of the escape blocks before their data: PTP_VENDOR_DATA_IN
// (request) and PTP_VENDOR_DATA_OUT (response).
inline constexpr uint32_t kRequestHeaderSize = 38;
inline constexpr uint32_t kResponseHeaderSize = 30;
static_assert(kRequestHeaderSize == OSL_REQUEST_HEADER_SIZE);
static_assert(kResponseHeaderSize == OSL_RESPONSE_HEADER_SIZE);

// Offsets inside the request block.
inline constexpr uint32_t kRequestOpCode = 0;
inline constexpr uint32_t kRequestParams = 10;
inline constexpr uint32_t kRequestNumParams = 30;
inline constexpr uint32_t kRequestNextPhase = 34;
// Offsets inside the response block.
inline constexpr uint32_t kResponseCode = 0;
inline constexpr uint32_t kResponseParams = 10;
inline constexpr uint32_t kMaxParams = 5;

// The data phase a request names (NextPhase).
inline constexpr uint32_t kPhaseReadData = 3;
inline constexpr uint32_t kPhaseWriteData = 4;
inline constexpr uint32_t kPhaseNoData = 5;

// The buffer pair of the handle an operation runs on: the large pair for the
// answers that may fill it (status, settable values, view frame, movie
// slice), the small pair for the others.
enum class Pair { Small, Large };
constexpr Pair PairOf(Op op) {
    switch (op) {
        case Op::Status:
        case Op::Settings:
        case Op::ViewFrame:
        case Op::Movie: return Pair::Large;
        default: return Pair::Small;
    }
}

// The clear operation is the only one with a write phase; the others read.
constexpr uint32_t NextPhase(Op op) { return op == Op::Clear ? kPhaseWriteData : kPhaseReadData; }
// Bytes of write data after the request header (all zero).
constexpr uint32_t WriteLength(Op op) { return op == Op::Clear ? 8 : 0; }

// The build's copy of the response sizes (CMakeLists.txt) is the header's.
static_assert(OSTREL_BUILD_SMALL_RESPONSE_SIZE == OSL_SMALL_RESPONSE_SIZE, "CMakeLists.txt: OSTREL_SMALL_RESPONSE_SIZE");
static_assert(OSTREL_BUILD_LARGE_RESPONSE_SIZE == OSL_LARGE_RESPONSE_SIZE, "CMakeLists.txt: OSTREL_LARGE_RESPONSE_SIZE");

// Answer data each pair's response buffer has room for, after the header.
inline constexpr uint32_t kSmallAnswerRoom = OSL_SMALL_RESPONSE_SIZE - kResponseHeaderSize;
inline constexpr uint32_t kLargeAnswerRoom = OSL_LARGE_RESPONSE_SIZE - kResponseHeaderSize;
static_assert(OSL_SMALL_REQUEST_SIZE - kRequestHeaderSize == kSmallAnswerRoom, "pairs carry as much each way");
static_assert(OSL_LARGE_REQUEST_SIZE - kRequestHeaderSize == kLargeAnswerRoom, "pairs carry as much each way");

// PTP response codes that the kit and the virtual camera use.
namespace response {
inline constexpr uint16_t kOk = 0x2001;
inline constexpr uint16_t kGeneralError = 0x2002;
inline constexpr uint16_t kOperationNotSupported = 0x2005;
inline constexpr uint16_t kParameterNotSupported = 0x2006;
inline constexpr uint16_t kIncompleteTransfer = 0x2007;
inline constexpr uint16_t kInvalidObjectHandle = 0x2009;
inline constexpr uint16_t kInvalidObjectFormatCode = 0x200B;
inline constexpr uint16_t kDeviceBusy = 0x2019;
inline constexpr uint16_t kInvalidParameter = 0x201D;
}  // namespace response
static_assert(response::kOk == OSL_PTP_RESPONSE_OK);

// WIA_DIP_DEV_TYPE of a digital camera: StiDeviceTypeDigitalCamera (2) in the
// upper 16 bits, subtype 0 below.
inline constexpr uint32_t kCameraDeviceType = 0x00020000;

// Bytes per value in the settable-values list, by type code; codes from 13
// on have no size. The public header states the table for callers.
inline constexpr std::array<uint8_t, OSL_SETTING_TYPE_COUNT> kSettingElementSize = OSL_SETTING_ELEMENT_SIZES;
inline constexpr uint32_t kSettingTypeCount = static_cast<uint32_t>(kSettingElementSize.size());

// Data groups: field sizes in field-number order, as the public header
// states them, closed by -1.
inline constexpr std::size_t kMaxGroupFields = 16;  // bits of the presence bitmap
namespace detail {
template <std::size_t M>
constexpr std::array<int8_t, M + 1> GroupSizes(const int (&published)[M]) {
    std::array<int8_t, M + 1> sizes{};
    for (std::size_t i = 0; i < M; ++i) sizes[i] = static_cast<int8_t>(published[i]);
    sizes[M] = -1;
    return sizes;
}
inline constexpr int kPublishedGroup5[] = OSL_GRP5_FIELD_SIZES;
inline constexpr int kPublishedGroup4[] = OSL_GRP4_FIELD_SIZES;
}  // namespace detail
inline constexpr auto kGroup5FieldSizes = detail::GroupSizes(detail::kPublishedGroup5);
inline constexpr auto kGroup4FieldSizes = detail::GroupSizes(detail::kPublishedGroup4);

// A status block: N (u32, the block's length) first, and K (u32, the bytes
// its check byte covers; the check byte follows them) at 16.
namespace status_block {
inline constexpr uint32_t kLengthOffset = 0;
inline constexpr uint32_t kSummedOffset = 16;
}  // namespace status_block

// The settable-values list: L (u32, the bytes summed after it, less 4), N
// (u32), then N entries of code (u16), type (u16), count (u32) and a field
// that holds the values themselves when they take at most 4 bytes, or else
// the offset of their run in the answer.
namespace setting_list {
inline constexpr uint32_t kEntriesOffset = 8;
inline constexpr uint32_t kEntrySize = 12;
inline constexpr uint32_t kEntryCode = 0, kEntryType = 2, kEntryCount = 4, kEntryField = 8;
inline constexpr uint32_t kInlineBytes = 4;
}  // namespace setting_list

// The picture file table: version (u32), N (u32), N entry offsets (u32),
// then entries of kEntrySize bytes (what they mean is the camera model's, ostrel_model/fields.h) and the texts.
namespace file_table {
inline constexpr uint32_t kTableOffset = 8;
inline constexpr uint32_t kEntrySize = 24;
inline constexpr uint32_t kValueA = 0, kValueB = 4, kTextAOffset = 8, kTextBOffset = 12, kType = 16,
                          kNumberA = 20, kNumberB = 22;
inline constexpr uint32_t kTypeBytes = 4;  // the type text's room in the entry
}  // namespace file_table

namespace detail {
// True when `sizes` lists exactly the `published` field sizes and then stops,
// and the fields, packed after the two bitmap bytes in field-number order,
// start at the `offsets` the record gives them.
template <std::size_t N, std::size_t M>
constexpr bool GroupIs(const std::array<int8_t, N>& sizes, const int (&published)[M], const int (&offsets)[M],
                       int count) {
    if (M > kMaxGroupFields || N < M || count != static_cast<int>(M)) return false;
    int offset = 2;
    for (std::size_t i = 0; i < M; ++i) {
        if (sizes[i] != published[i] || offsets[i] != offset) return false;
        offset += sizes[i];
    }
    return M == kMaxGroupFields || sizes[M] < 0;
}
inline constexpr int kPublishedGroup5Offsets[] = OSL_GRP5_FIELD_OFFSETS;
inline constexpr int kPublishedGroup4Offsets[] = OSL_GRP4_FIELD_OFFSETS;
}  // namespace detail
static_assert(detail::GroupIs(kGroup5FieldSizes, detail::kPublishedGroup5, detail::kPublishedGroup5Offsets,
                              OSL_GRP5_FIELD_COUNT));
static_assert(detail::GroupIs(kGroup4FieldSizes, detail::kPublishedGroup4, detail::kPublishedGroup4Offsets,
                              OSL_GRP4_FIELD_COUNT));

}  // namespace ostrel::protocol
