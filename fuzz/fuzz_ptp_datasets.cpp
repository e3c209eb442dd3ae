// The PTP dataset decoders over arbitrary answers: no read outside the
// answer (the sanitizers see every byte), a decoded record within its
// rooms, and a failed decode that leaves the record as it was. One source,
// one target per decoder (PTP_FUZZ_DATASET selects it).
#include "decode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

using namespace ostrel::ptp;

[[maybe_unused]] void CheckString(const char* s) {
    if (std::memchr(s, 0, OSL_PTP_STRING_SIZE) == nullptr) std::abort();
}

template <class Record>
[[maybe_unused]] Record Poisoned() {
    Record r;
    std::memset(&r, 0x5A, sizeof r);
    return r;
}
template <class Record>
[[maybe_unused]] void CheckUntouched(const Record& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        if (p[i] != 0x5A) std::abort();
}

[[maybe_unused]] void CheckValue(const PtpValue& v) {
    if (v.length > OSL_PTP_VALUE_SIZE) std::abort();
    if (v.dataType == OSL_PTP_TYPE_STRING && (v.length >= OSL_PTP_VALUE_SIZE || v.data[v.length] != 0)) std::abort();
    // A decoded value encodes again (strings, integers and arrays alike).
    uint8_t wire[4 + OSL_PTP_VALUE_SIZE];
    uint32_t n = 0;
    if (EncodeValue(v, wire, sizeof wire, &n) != OSL_S_OK) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    const auto length = static_cast<uint32_t>(size);
#if PTP_FUZZ_DATASET == 1
    auto info = Poisoned<PtpDeviceInfo>();
    if (DecodeDeviceInfo(data, length, &info) != OSL_S_OK) return CheckUntouched(info), 0;
    if (info.operationCount > OSL_PTP_LIST_MAX || info.eventCount > OSL_PTP_LIST_MAX ||
        info.propertyCount > OSL_PTP_LIST_MAX || info.captureFormatCount > OSL_PTP_LIST_MAX ||
        info.imageFormatCount > OSL_PTP_LIST_MAX)
        std::abort();
    for (const char* s : {info.vendorExtensionDesc, info.manufacturer, info.model, info.deviceVersion,
                          info.serialNumber})
        CheckString(s);
#elif PTP_FUZZ_DATASET == 2
    auto info = Poisoned<PtpStorageInfo>();
    if (DecodeStorageInfo(data, length, &info) != OSL_S_OK) return CheckUntouched(info), 0;
    CheckString(info.storageDescription);
    CheckString(info.volumeLabel);
#elif PTP_FUZZ_DATASET == 3
    auto info = Poisoned<PtpObjectInfo>();
    if (DecodeObjectInfo(data, length, &info) != OSL_S_OK) return CheckUntouched(info), 0;
    for (const char* s : {info.filename, info.captureDate, info.modificationDate, info.keywords}) CheckString(s);
#elif PTP_FUZZ_DATASET == 4
    uint32_t handles[8];
    uint32_t count = 0xFFFFFFFFu;
    if (DecodeU32Array(data, length, handles, 8, &count) != OSL_S_OK) return 0;
    if (uint64_t{count} * 4 + 4 > length) std::abort();
#elif PTP_FUZZ_DATASET == 5
    // The description, its first enumeration values, and setting its current
    // value back, which walks the whole form over the answer.
    auto desc = Poisoned<PtpPropDesc>();
    static PtpValue room[4];
    if (DecodePropDesc(data, length, &desc, room, 4) != OSL_S_OK) return CheckUntouched(desc), 0;
    CheckValue(desc.factoryDefault);
    CheckValue(desc.current);
    for (uint32_t i = 0; i < desc.enumCount && i < 4; ++i) CheckValue(room[i]);
    uint8_t wire[4 + OSL_PTP_VALUE_SIZE];
    uint32_t n = 0;
    const OSL_RESULT r = CheckSetValue(data, length, desc.current, wire, sizeof wire, &n);
    if (r == OSL_S_OK && n > sizeof wire) std::abort();
#elif PTP_FUZZ_DATASET == 6
    // A property value: the first two bytes name its type.
    if (length < 2) return 0;
    const auto type = static_cast<uint16_t>(data[0] | (data[1] << 8));
    auto value = Poisoned<PtpValue>();
    if (DecodeValue(data + 2, length - 2, type, &value) != OSL_S_OK) return CheckUntouched(value), 0;
    CheckValue(value);
#else
#error "PTP_FUZZ_DATASET selects the decoder"
#endif
    return 0;
}
