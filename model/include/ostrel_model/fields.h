// The camera model: what the answers of our camera mean: the field numbers
// of data groups 5 and 4, the status pages, the setting codes and value types
// of the settable-values list, and the fields of the picture file table.
//
// The kit moves these bytes without interpreting them. The virtual camera
// builds its answers from this table and the command-line program and the
// server decode them with it, so all read the same layout. The field sizes
// and block layouts are the wire protocol's (ostrel_protocol/protocol.h).
#pragma once

#include <ostrel_protocol/protocol.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::model {

using protocol::kGroup4FieldSizes;
using protocol::kGroup5FieldSizes;
using protocol::kSettingTypeCount;
namespace status_block = protocol::status_block;

// ------------------------------------------------------------ data groups

// How one data-group field (or status field) is shown.
enum class Format : uint8_t {
    Unsigned,     // little-endian unsigned integer
    Signed,       // little-endian two's-complement integer
    Percent,      // unsigned, in per cent
    Celsius,      // signed, in degrees Celsius
    Clock,        // 6 bytes: year - 2000, month, day, hour, minute, second
    Shutter,      // u16 N: the exposure time is 1/N s
    FNumber,      // u16: f-number times 10
    Tenths,       // s16: tenths (exposure compensation in EV)
    Version,      // 3 bytes: major, minor, patch
    Enum,         // unsigned code with names (see `names`)
    Hex,          // raw bytes
};

struct FieldInfo {
    const char* name;
    Format format;
    const char* const* names = nullptr;  // Enum: name of code i, nullptr-terminated
};

inline constexpr const char* kExposureModes[] = {"program", "aperture priority", "shutter priority", "manual",
                                                 nullptr};
inline constexpr const char* kWhiteBalances[] = {"auto", "daylight", "cloudy", "tungsten", "fluorescent", "flash",
                                                 nullptr};
inline constexpr const char* kFlashModes[] = {"off", "auto", "on", "red-eye reduction", nullptr};
inline constexpr const char* kFocusModes[] = {"manual", "single AF", "continuous AF", nullptr};
inline constexpr const char* kMeteringModes[] = {"matrix", "centre-weighted", "spot", nullptr};
inline constexpr const char* kDriveModes[] = {"single", "continuous", "self-timer", nullptr};
inline constexpr const char* kQualities[] = {"none", "basic", "normal", "fine", nullptr};
inline constexpr const char* kCardStates[] = {"no card", "ready", "full", "write-protected", nullptr};
inline constexpr const char* kLensStates[] = {"no lens", "attached", nullptr};
inline constexpr const char* kFocusStates[] = {"idle", "searching", "locked", "failed", nullptr};
inline constexpr const char* kImageSizes[] = {"large 6000x4000", "medium 4496x3000", "small 2992x2000", nullptr};
inline constexpr const char* kColourSpaces[] = {"sRGB", "wide gamut RGB", nullptr};
inline constexpr const char* kOffOn[] = {"off", "on", nullptr};
inline constexpr const char* kRecording[] = {"idle", "recording", nullptr};
inline constexpr const char* kOrientations[] = {"landscape", "portrait (grip up)", "portrait (grip down)",
                                                "upside down", nullptr};

// Data group 5 (operation 0x9027): the shooting state. Field i has the size
// kGroup5FieldSizes[i] (6, 2, 2, 1, ...).
enum Group5Field : unsigned {
    kG5Clock = 0,             // 6 bytes
    kG5Shutter = 1,           // 2
    kG5Aperture = 2,          // 2
    kG5ExposureMode = 3,      // 1
    kG5WhiteBalance = 4,      // 1
    kG5Flash = 5,             // 1
    kG5Focus = 6,             // 1
    kG5Metering = 7,          // 1
    kG5Drive = 8,             // 1
    kG5Battery = 9,           // 1
    kG5Sensitivity = 10,      // 2
    kG5ShotsLeft = 11,        // 4
    kG5Compensation = 12,     // 2
    kG5Quality = 13,          // 1
    kG5Firmware = 14,         // 3
    kG5CardState = 15,        // 1
};
inline constexpr unsigned kGroup5FieldCount = OSL_GRP5_FIELD_COUNT;
static_assert(kGroup5FieldSizes[kGroup5FieldCount - 1] > 0 && kGroup5FieldSizes[kGroup5FieldCount] < 0);
inline constexpr FieldInfo kGroup5Fields[kGroup5FieldCount] = {
    {"clock", Format::Clock},
    {"exposure time", Format::Shutter},
    {"aperture", Format::FNumber},
    {"exposure mode", Format::Enum, kExposureModes},
    {"white balance", Format::Enum, kWhiteBalances},
    {"flash", Format::Enum, kFlashModes},
    {"focus mode", Format::Enum, kFocusModes},
    {"metering", Format::Enum, kMeteringModes},
    {"drive mode", Format::Enum, kDriveModes},
    {"battery", Format::Percent},
    {"sensitivity (ISO)", Format::Unsigned},
    {"shots left", Format::Unsigned},
    {"exposure compensation (EV)", Format::Tenths},
    {"image quality", Format::Enum, kQualities},
    {"firmware", Format::Version},
    {"card state", Format::Enum, kCardStates},
};
// The fields our camera sends: all but the drive mode (8) and the card state
// (15), which it reports only in other modes.
inline constexpr uint16_t kGroup5Present = 0x7EFF;

// Data group 4 (operation 0x9023): lens, focus and picture settings.
enum Group4Field : unsigned {
    kG4Lens = 0,
    kG4Zoom = 1,
    kG4FocusState = 2,
    kG4AfPoint = 3,
    kG4ImageSize = 4,
    kG4JpegQuality = 5,
    kG4ColourSpace = 6,
    kG4SelfTimer = 7,
    kG4LiveView = 8,
    kG4Recording = 9,
    kG4CardsInUse = 10,
    kG4BodyId = 11,           // 6 bytes
    kG4Temperature = 12,
    kG4Orientation = 13,
};
inline constexpr unsigned kGroup4FieldCount = OSL_GRP4_FIELD_COUNT;
static_assert(kGroup4FieldSizes[kGroup4FieldCount - 1] > 0 && kGroup4FieldSizes[kGroup4FieldCount] < 0);
inline constexpr FieldInfo kGroup4Fields[kGroup4FieldCount] = {
    {"lens", Format::Enum, kLensStates},
    {"zoom position", Format::Percent},
    {"focus state", Format::Enum, kFocusStates},
    {"AF point", Format::Unsigned},
    {"image size", Format::Enum, kImageSizes},
    {"JPEG quality", Format::Percent},
    {"colour space", Format::Enum, kColourSpaces},
    {"self-timer (s)", Format::Unsigned},
    {"live view", Format::Enum, kOffOn},
    {"recording", Format::Enum, kRecording},
    {"cards in use", Format::Unsigned},
    {"body id", Format::Hex},
    {"sensor temperature", Format::Celsius},
    {"orientation", Format::Enum, kOrientations},
};
// All fields but the recording state (9), which only a recording camera sends.
inline constexpr uint16_t kGroup4Present = 0x3DFF;

// ------------------------------------------------------------ status pages

// Operation 0x902C, parameters (page, 0, 0). Every page block starts with
// the same 20 bytes; its check byte is the block's last byte (K = N - 1).
inline constexpr uint32_t kStatusLength = status_block::kLengthOffset;  // u32 N, the block length
inline constexpr uint32_t kStatusPage = 4;     // u32, the page number asked for
inline constexpr uint32_t kStatusParam1 = 8;   // u32, the second parameter, echoed
inline constexpr uint32_t kStatusParam2 = 12;  // u32, the third parameter, echoed
inline constexpr uint32_t kStatusSummed = status_block::kSummedOffset;  // u32 K, bytes covered by the check byte
inline constexpr uint32_t kStatusBody = 20;

struct StatusField {
    const char* name;
    uint32_t offset;  // in the block
    uint8_t size;
    Format format;
    const char* const* names = nullptr;  // Enum: name of code i
};

enum StatusPage : uint32_t { kPageCamera = 0, kPageStorage = 1, kPageLens = 2 };
inline constexpr uint32_t kStatusPageCount = 3;
inline constexpr const char* kStatusPageNames[kStatusPageCount] = {"camera", "storage", "lens"};

inline constexpr StatusField kCameraPage[] = {
    {"commands served", 20, 4, Format::Unsigned},
    {"view frames served", 24, 4, Format::Unsigned},
    {"battery", 28, 1, Format::Percent},
    {"exposure mode", 29, 1, Format::Enum, kExposureModes},
    {"sensitivity (ISO)", 30, 2, Format::Unsigned},
    {"live view", 32, 1, Format::Enum, kOffOn},
    {"sensor temperature", 33, 1, Format::Celsius},
};
inline constexpr uint32_t kCameraPageLength = 35;  // check byte at 34

inline constexpr StatusField kStoragePage[] = {
    {"card capacity (bytes)", 20, 8, Format::Unsigned},
    {"free (bytes)", 28, 8, Format::Unsigned},
    {"files", 36, 4, Format::Unsigned},
    {"movies", 40, 4, Format::Unsigned},
};
inline constexpr uint32_t kStoragePageLength = 45;  // check byte at 44

inline constexpr StatusField kLensPage[] = {
    {"shortest focal length (mm)", 20, 2, Format::Unsigned},
    {"longest focal length (mm)", 22, 2, Format::Unsigned},
    {"focal length now (mm)", 24, 2, Format::Unsigned},
    {"widest aperture", 26, 2, Format::FNumber},
};
inline constexpr uint32_t kLensPageLength = 29;  // check byte at 28

struct StatusPageInfo {
    const StatusField* fields;
    size_t count;
    uint32_t length;
};
inline constexpr StatusPageInfo kStatusPages[kStatusPageCount] = {
    {kCameraPage, sizeof kCameraPage / sizeof kCameraPage[0], kCameraPageLength},
    {kStoragePage, sizeof kStoragePage / sizeof kStoragePage[0], kStoragePageLength},
    {kLensPage, sizeof kLensPage / sizeof kLensPage[0], kLensPageLength},
};

// Every field of a page lies in its body, before its check byte, after the
// field before it: the virtual camera writes the fields at these places and
// the decoders read them there.
constexpr bool FieldsFitPage(const StatusPageInfo& page) {
    uint32_t end = kStatusBody;
    for (size_t i = 0; i < page.count; ++i) {
        if (page.fields[i].offset < end || page.fields[i].size == 0 || page.fields[i].size > 8) return false;
        end = page.fields[i].offset + page.fields[i].size;
    }
    return end <= page.length - 1;
}
static_assert(FieldsFitPage(kStatusPages[kPageCamera]) && FieldsFitPage(kStatusPages[kPageStorage]) &&
              FieldsFitPage(kStatusPages[kPageLens]));

// --------------------------------------------------------- settable values

// Value type codes of the settable-values list (operation 0x9030). Their
// element sizes are kSettingElementSize: 0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8.
enum ValueType : uint16_t {
    kTypeNone = 0,
    kTypeInt8 = 1,
    kTypeUInt8 = 2,
    kTypeUInt16 = 3,
    kTypeUInt32 = 4,
    kTypeUInt64 = 5,
    kTypeEnum = 6,   // 1-byte code with names
    kTypeBool = 7,
    kTypeInt16 = 8,
    kTypeInt32 = 9,
    kTypeInt64 = 10,
    kTypeRatio = 11, // u16 numerator, u16 denominator
    kTypeSize = 12,  // u32 width, u32 height
};
static_assert(kSettingTypeCount == kTypeSize + 1);
inline constexpr const char* kValueTypeNames[kSettingTypeCount] = {
    "none", "int8", "uint8", "uint16", "uint32", "uint64", "enum", "bool", "int16", "int32", "int64", "ratio",
    "size"};

enum SettingCode : uint16_t {
    kSetImageSize = 0x5003,
    kSetQuality = 0x5004,
    kSetWhiteBalance = 0x5005,
    kSetAperture = 0x5007,       // uint16: f-number times 100
    kSetFlash = 0x500C,
    kSetExposureTime = 0x500D,   // ratio, seconds
    kSetExposureMode = 0x500E,
    kSetSensitivity = 0x500F,    // uint32: ISO
    kSetCompensation = 0x5010,   // int16: tenths of EV
    kSetAutoOff = 0xD101,        // int32: seconds
    kSetInterval = 0xD102,       // uint64: interval-timer period in microseconds
    kSetBracketing = 0xD103,     // no values outside bracketing mode
    kSetSharpness = 0xD104,      // int8: -3 .. +3
};

struct SettingInfo {
    uint16_t code;
    const char* name;
    const char* const* names = nullptr;  // enum value names
};
inline constexpr SettingInfo kSettings[] = {
    {kSetImageSize, "image size"},
    {kSetQuality, "image quality", kQualities},
    {kSetWhiteBalance, "white balance", kWhiteBalances},
    {kSetAperture, "aperture (f x 100)"},
    {kSetFlash, "flash", kFlashModes},
    {kSetExposureTime, "exposure time (s)"},
    {kSetExposureMode, "exposure mode", kExposureModes},
    {kSetSensitivity, "sensitivity (ISO)"},
    {kSetCompensation, "exposure compensation (EV/10)"},
    {kSetAutoOff, "auto power off (s)"},
    {kSetInterval, "interval timer (us)"},
    {kSetBracketing, "bracketing"},
    {kSetSharpness, "sharpness"},
};

inline const SettingInfo* FindSetting(uint16_t code) {
    for (const SettingInfo& s : kSettings)
        if (s.code == code) return &s;
    return nullptr;
}

// Name of code `value` in a nullptr-terminated name list, or nullptr.
inline const char* EnumName(const char* const* names, uint64_t value) {
    if (names == nullptr) return nullptr;
    for (uint64_t i = 0; names[i] != nullptr; ++i)
        if (i == value) return names[i];
    return nullptr;
}

// ------------------------------------------------------- picture file table

// Operation 0x902D. The answer opens with the table's format version (u32,
// 1), then the file count and the offset table. Each 24-byte entry holds:
//   valueA  (entry 0, u32)  the file's size in bytes
//   valueB  (entry 4, u32)  the file's handle: the number that selects it in
//                           the movie (0x9037) and clear (0x901C) operations
//   text A  (entry 8)       the file name, e.g. "OST_0001.JPG"
//   text B  (entry 12)      the capture time "YYYY-MM-DD hh:mm:ss"; absent
//                           (offset 0) for files that carry none
//   type    (entry 16)      "JPG", "RAW", "MOV" or "WAV"
//   numberA (entry 20, u16) width in pixels (0 for sound)
//   numberB (entry 22, u16) height in pixels (0 for sound)
inline constexpr uint32_t kFileTableVersion = 1;

}  // namespace ostrel::model
