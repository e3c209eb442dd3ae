// The answer data of the camera's read operations, built from its state.
// Pure functions over values: no device, no buffers of the kit.
#pragma once

#include <ostrel_sim/virtual_camera.h>

#include <cstddef>
#include <cstdint>
#include <optional>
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
