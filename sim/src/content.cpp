// The camera's content out of the box: its card's files and its settings.
#include <ostrel_sim/virtual_camera.h>

#include <ostrel_protocol/bytes.h>
#include <ostrel_model/fields.h>

#include <utility>

namespace ostrel::sim {

namespace {

// Values of one width, little-endian (16-bit ones may be given negative).
std::vector<uint8_t> Values16(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int x : v) protocol::PutU16(out, static_cast<uint16_t>(x));
    return out;
}
std::vector<uint8_t> Values32(std::initializer_list<uint32_t> v) {
    std::vector<uint8_t> out;
    for (uint32_t x : v) protocol::PutU32(out, x);
    return out;
}
std::vector<uint8_t> Values64(std::initializer_list<uint64_t> v) {
    std::vector<uint8_t> out;
    for (uint64_t x : v) protocol::PutU64(out, x);
    return out;
}
Setting Make(uint16_t code, uint16_t type, std::vector<uint8_t> values) {
    const uint32_t size = protocol::kSettingElementSize[type];
    const auto count = static_cast<uint32_t>(size == 0 ? 0 : values.size() / size);
    return Setting{code, type, count, std::move(values)};
}

}  // namespace

std::vector<File> DefaultFiles() {
    return {
        {1, "JPG", "OST_0001.JPG", "2026-12-01 09:12:31", 6143210, 6000, 4000},
        {2, "RAW", "OST_0002.RAW", "2026-12-01 09:12:31", 24117248, 6000, 4000},
        {3, "MOV", "OST_0003.MOV", "2026-12-01 09:20:05", 5242917, 1920, 1080},
        {4, "JPG", "OST_0004.JPG", "2026-12-01 09:41:58", 5871004, 4000, 6000},
        {5, "MOV", "OST_0005.MOV", "2026-12-01 10:02:44", 3000000, 1280, 720},
        {6, "WAV", "OST_0006.WAV", "", 441044, 0, 0},
    };
}

std::vector<Setting> DefaultSettings() {
    using namespace model;
    return {
        Make(kSetExposureTime, kTypeRatio,
             Values16({1, 4000, 1, 2000, 1, 1000, 1, 500, 1, 250, 1, 125, 1, 60, 1, 30, 1, 15, 1, 8, 1, 4, 1, 2,
                       1, 1, 2, 1, 4, 1, 8, 1, 15, 1, 30, 1})),
        Make(kSetAperture, kTypeUInt16,
             Values16({350, 400, 450, 500, 560, 630, 710, 800, 900, 1000, 1100, 1300, 1400, 1600, 1800, 2000,
                       2200})),
        Make(kSetSensitivity, kTypeUInt32, Values32({100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600})),
        Make(kSetWhiteBalance, kTypeEnum, {0, 1, 2, 3}),           // four codes: inline
        Make(kSetImageSize, kTypeSize, Values32({6000, 4000, 4496, 3000, 2992, 2000})),
        Make(kSetQuality, kTypeUInt8, {1, 2, 3}),                  // inline, three of four bytes
        Make(kSetCompensation, kTypeInt16,
             Values16({-30, -27, -23, -20, -17, -13, -10, -7, -3, 0, 3, 7, 10, 13, 17, 20, 23, 27, 30})),
        Make(kSetExposureMode, kTypeEnum, {0, 1, 2, 3}),
        Make(kSetFlash, kTypeEnum, {0, 1, 2, 3}),
        Make(kSetAutoOff, kTypeInt32, Values32({300})),          // one value filling the entry
        Make(kSetInterval, kTypeUInt64, Values64({2000000})),    // one value, but 8 bytes: a run
        Setting{kSetBracketing, kTypeUInt8, 0, {}},              // nothing to choose in this mode
        Make(kSetSharpness, kTypeInt8, {0xFD, 0xFE, 0xFF, 0, 1, 2, 3}),
    };
}

}  // namespace ostrel::sim
