#include <ostrel_ops/can_set_decode.h>

#include <ostrel_platform/platform.h>
#include <ostrel_ops/checksum.h>
#include <ostrel_ops/release.h>
#include <ostrel_protocol/bytes.h>
#include <ostrel_protocol/protocol.h>

#include <cstring>

namespace ostrel::ops {

using protocol::LoadU16;
using protocol::LoadU32;
using protocol::LoadU32Within;

namespace {

using namespace protocol::setting_list;

using protocol::kSettingElementSize;
using protocol::kSettingTypeCount;

struct Entry {
    uint16_t code;
    uint16_t type;
    uint32_t count;
    uint32_t field;  // inline values, or the offset of the value run
};

Entry ReadEntry(const uint8_t* data, uint32_t index) {
    const uint8_t* p = data + kEntriesOffset + static_cast<uint64_t>(kEntrySize) * index;
    return Entry{LoadU16(p + kEntryCode), LoadU16(p + kEntryType), LoadU32(p + kEntryCount), LoadU32(p + kEntryField)};
}

// Whether the entry yields a value block at all.
bool HasBlock(const Entry& e) { return e.count != 0 && e.type < kSettingTypeCount; }

uint64_t BlockSize(const Entry& e) { return static_cast<uint64_t>(e.count) * kSettingElementSize[e.type]; }

// Checks the value runs; the N entries are known to lie within `length`.
// Sizes are taken in 64 bits: a run that fits within `length` also has a
// block size that fits in 32 bits.
bool ValuesFit(const uint8_t* data, uint32_t length, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const Entry e = ReadEntry(data, i);
        if (!HasBlock(e)) continue;
        const uint64_t size = BlockSize(e);
        if (size > kInlineBytes && static_cast<uint64_t>(e.field) + size > length) return false;
    }
    return true;
}

}  // namespace

OSL_RESULT DecodeCanSetAnswer(const uint8_t* data, uint32_t length, CamCanSetInfo5* list) {
    if (length < 4) return OSL_E_INVALID_DATA;
    const uint64_t summed = static_cast<uint64_t>(LoadU32(data)) + 4;  // L + 4 bytes, then the check byte
    if (summed >= length || summed > INT32_MAX) return OSL_E_INVALID_DATA;
    if (ByteSum(data, static_cast<int32_t>(summed)) != data[summed]) return OSL_E_CHECKSUM;

    // N's bytes that the camera did not send read as zero, as in the cleared
    // response buffer: such an answer is an empty list.
    const uint32_t n = LoadU32Within(data, length, 4);
    if (n == 0) return OSL_E_OUTOFMEMORY;  // an empty list is no list
    if (kEntriesOffset + static_cast<uint64_t>(kEntrySize) * n > length) return OSL_E_INVALID_DATA;
    if (!ValuesFit(data, length, n)) return OSL_E_INVALID_DATA;

    // From here on the record is written: the count first, then the array.
    list->itemCount = n;
    auto* items = static_cast<CanSetItem*>(CoTaskMemAlloc(static_cast<SIZE_T>(n) * sizeof(CanSetItem)));
    if (items == nullptr) {
        list->items = nullptr;
        return OSL_E_OUTOFMEMORY;
    }
    std::memset(items, 0, static_cast<size_t>(n) * sizeof(CanSetItem));

    for (uint32_t i = 0; i < n; ++i) {
        const Entry e = ReadEntry(data, i);
        if (!HasBlock(e)) continue;
        const uint32_t size = static_cast<uint32_t>(BlockSize(e));
        CanSetItem& item = items[i];
        item.code = e.code;
        item.dataType = e.type;
        item.valueCount = e.count;
        void* block = CoTaskMemAlloc(size);
        if (block == nullptr) {
            // Item i has a count but no block yet, the items after it are
            // zero: the release frees exactly what this call allocated.
            ReleaseCanSetItems(items, n);
            list->items = nullptr;
            return OSL_E_OUTOFMEMORY;
        }
        item.values = block;
        const uint8_t* source = size <= kInlineBytes
                                    ? data + kEntriesOffset + static_cast<uint64_t>(kEntrySize) * i + kEntryField
                                    : data + e.field;
        if (size != 0) std::memcpy(block, source, size);
    }
    list->items = items;
    return OSL_S_OK;
}

}  // namespace ostrel::ops
