// The answer data of the camera's read operations, built from its state.
// Pure functions over values: no device, no buffers of the kit.
#pragma once

#include <ostrel_sim/virtual_camera.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sim::detail {

struct Built {
    std::vector<uint8_t> data;   // the answer data (what follows the 30-byte header)
    std::optional<size_t> check; // position of the check byte, for answers that carry one
};

uint8_t ByteSum(const uint8_t* bytes, size_t n);

// A data group: length byte L, the presence bitmap, the present fields in
// field order, and the check byte over the L + 1 bytes before it. `fields`
// holds every field's bytes (the sizes of `sizes`); absent fields are left out.
Built DataGroup(const int8_t* sizes, unsigned count, uint16_t present, const std::vector<std::vector<uint8_t>>& fields);

Built Group5(const Shooting& s, uint32_t shotsLeft);
Built Group4(const Optics& o);

// The status block of `page` (pages in ostrel_model/fields.h), or nothing for an unknown page.
struct Counters {
    uint32_t commands = 0;
    uint32_t frames = 0;
    uint64_t capacity = 0;
    uint64_t freeBytes = 0;
    uint32_t files = 0;
    uint32_t movies = 0;
};
std::optional<Built> Status(uint32_t page, uint32_t param1, uint32_t param2, const Shooting& s, const Optics& o,
                            const Counters& c);

// The settable-values list: L, N, N 12-byte entries (values of at most four
// bytes inline, longer ones as runs after the entries), the check byte at L + 4.
Built SettingsList(const std::vector<Setting>& settings);

// The picture file table: version, N, the offset table, 24-byte entries, texts.
Built FileTable(const std::vector<File>& files);

}  // namespace ostrel::sim::detail

namespace ostrel::sim::detail {

class FileContent;

// ------------------------------------------------------- standard datasets

// A PTP string: a count of UTF-16 units with the terminating NUL (0 for an
// empty string), then the units. Characters outside ASCII become '?'; at
// most 254 characters are kept.
void PutString(std::vector<uint8_t>& v, const std::string& text);

// "YYYY-MM-DD hh:mm:ss" as a PTP date "YYYYMMDDThhmmss"; empty stays empty.
std::string PtpDate(const std::string& captured);

// The object format of a file of the table's type.
uint16_t ObjectFormat(const File& f);

Built DeviceInfo(const Config& config, const std::vector<uint16_t>& properties);
Built StorageInfo(uint64_t capacity, uint64_t freeBytes, uint32_t freeImages);
Built ObjectInfo(const File& f, const FileContent& content);
// The desc of a property with values of `listType` (the settable-values
// list's type codes), its allowed values from `allowed` (nothing allowed:
// no form and read only).
Built PropDesc(uint16_t code, uint16_t listType, bool settable, const std::vector<uint8_t>& factory,
               const std::vector<uint8_t>& current, const Setting* allowed);

// ------------------------------------------------------------- properties

// The values the settings have in this shooting state: what a fresh camera
// reports.
std::map<uint16_t, std::vector<uint8_t>> InitialValues(const std::vector<Setting>& settings, const Shooting& s,
                                                       const Optics& o);
// Carries a setting's new value into the shooting state the data groups and
// status pages report.
void ApplyValue(uint16_t code, const std::vector<uint8_t>& value, const std::vector<Setting>& settings, Shooting& s,
                Optics& o);
// The settable-values list in this exposure mode: in program mode the
// camera chooses exposure time and aperture (no values); in manual mode
// exposure compensation has none and bracketing offers off, 3 or 5 frames.
std::vector<Setting> Settable(const std::vector<Setting>& settings, uint8_t exposureMode);
// The libjpeg quality of an image-quality setting (1 basic, 2 normal, 3 fine).
uint8_t JpegQualityOf(uint8_t quality);

}  // namespace ostrel::sim::detail
