#include "answers.h"

#include <ostrel_sim/layout.h>

#include <cstring>

namespace ostrel::sim::detail {

namespace {

void Put8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put64(std::vector<uint8_t>& v, uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (8 * i));
}

std::vector<uint8_t> U16(uint16_t x) { return {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)}; }
std::vector<uint8_t> U32(uint32_t x) {
    return {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
            static_cast<uint8_t>(x >> 24)};
}
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

}  // namespace

uint8_t ByteSum(const uint8_t* bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

Built DataGroup(const uint8_t* sizes, unsigned count, uint16_t present,
                const std::vector<std::vector<uint8_t>>& fields) {
    Built b;
    b.data.push_back(0);  // L, set below
    Put16(b.data, present);
    for (unsigned i = 0; i < count; ++i) {
        if ((present & (1u << i)) == 0) continue;
        const std::vector<uint8_t>& f = fields[i];
        for (unsigned k = 0; k < sizes[i]; ++k) b.data.push_back(k < f.size() ? f[k] : 0);
    }
    b.data[0] = static_cast<uint8_t>(b.data.size() - 1);
    b.check = b.data.size();
    b.data.push_back(ByteSum(b.data.data(), b.data.size()));
    return b;
}

Built Group5(const Shooting& s, uint32_t shotsLeft) {
    std::vector<std::vector<uint8_t>> f(camera::kGroup5FieldCount);
    f[camera::kG5Clock] = Bytes(s.clock, sizeof s.clock);
    f[camera::kG5Shutter] = U16(s.shutter);
    f[camera::kG5Aperture] = U16(s.aperture);
    f[camera::kG5ExposureMode] = {s.exposureMode};
    f[camera::kG5WhiteBalance] = {s.whiteBalance};
    f[camera::kG5Flash] = {s.flash};
    f[camera::kG5Focus] = {s.focus};
    f[camera::kG5Metering] = {s.metering};
    f[camera::kG5Drive] = {s.drive};
    f[camera::kG5Battery] = {s.battery};
    f[camera::kG5Sensitivity] = U16(s.sensitivity);
    f[camera::kG5ShotsLeft] = U32(shotsLeft);
    f[camera::kG5Compensation] = U16(static_cast<uint16_t>(s.compensation));
    f[camera::kG5Quality] = {s.quality};
    f[camera::kG5Firmware] = Bytes(s.firmware, sizeof s.firmware);
    f[camera::kG5CardState] = {s.cardState};
    return DataGroup(camera::kGroup5Sizes, camera::kGroup5FieldCount, camera::kGroup5Present, f);
}

Built Group4(const Optics& o) {
    std::vector<std::vector<uint8_t>> f(camera::kGroup4FieldCount);
    f[camera::kG4Lens] = {o.lens};
    f[camera::kG4Zoom] = {o.zoom};
    f[camera::kG4FocusState] = {o.focusState};
    f[camera::kG4AfPoint] = {o.afPoint};
    f[camera::kG4ImageSize] = {o.imageSize};
    f[camera::kG4JpegQuality] = {o.jpegQuality};
    f[camera::kG4ColourSpace] = {o.colourSpace};
    f[camera::kG4SelfTimer] = {o.selfTimer};
    f[camera::kG4LiveView] = {o.liveView};
    f[camera::kG4Recording] = {o.recording};
    f[camera::kG4CardsInUse] = {o.cardsInUse};
    f[camera::kG4BodyId] = Bytes(o.bodyId, sizeof o.bodyId);
    f[camera::kG4Temperature] = {static_cast<uint8_t>(o.temperature)};
    f[camera::kG4Orientation] = {o.orientation};
    return DataGroup(camera::kGroup4Sizes, camera::kGroup4FieldCount, camera::kGroup4Present, f);
}

std::optional<Built> Status(uint32_t page, uint32_t param1, uint32_t param2, const Shooting& s, const Optics& o,
                            const Counters& c) {
    if (page >= camera::kStatusPageCount) return std::nullopt;
    const uint32_t length = camera::kStatusPages[page].length;
    Built b;
    Put32(b.data, length);
    Put32(b.data, page);
    Put32(b.data, param1);
    Put32(b.data, param2);
    Put32(b.data, length - 1);  // K: everything but the check byte
    switch (page) {
        case camera::kPageCamera:
            Put32(b.data, c.commands);
            Put32(b.data, c.frames);
            Put8(b.data, s.battery);
            Put8(b.data, s.exposureMode);
            Put16(b.data, s.sensitivity);
            Put8(b.data, o.liveView);
            Put8(b.data, static_cast<uint8_t>(o.temperature));
            break;
        case camera::kPageStorage:
            Put64(b.data, c.capacity);
            Put64(b.data, c.freeBytes);
            Put32(b.data, c.files);
            Put32(b.data, c.movies);
            break;
        default:
            Put16(b.data, o.focalMin);
            Put16(b.data, o.focalMax);
            Put16(b.data, o.focalNow);
            Put16(b.data, o.widestAperture);
            break;
    }
    b.check = b.data.size();
    b.data.push_back(ByteSum(b.data.data(), b.data.size()));
    return b;
}

Built SettingsList(const std::vector<Setting>& settings) {
    constexpr size_t kEntries = 8, kEntrySize = 12, kInline = 4;
    Built b;
    b.data.assign(kEntries + kEntrySize * settings.size(), 0);
    Set32(b.data, 4, static_cast<uint32_t>(settings.size()));
    for (size_t i = 0; i < settings.size(); ++i) {
        const Setting& s = settings[i];
        const size_t at = kEntries + kEntrySize * i;
        b.data[at] = static_cast<uint8_t>(s.code);
        b.data[at + 1] = static_cast<uint8_t>(s.code >> 8);
        b.data[at + 2] = static_cast<uint8_t>(s.type);
        b.data[at + 3] = static_cast<uint8_t>(s.type >> 8);
        Set32(b.data, at + 4, s.count);
        if (s.count == 0) continue;
        if (s.values.size() <= kInline) {
            std::memcpy(b.data.data() + at + 8, s.values.data(), s.values.size());
        } else {
            Set32(b.data, at + 8, static_cast<uint32_t>(b.data.size()));
            b.data.insert(b.data.end(), s.values.begin(), s.values.end());
        }
    }
    Set32(b.data, 0, static_cast<uint32_t>(b.data.size() - 4));  // L + 4 bytes are summed
    b.check = b.data.size();
    b.data.push_back(ByteSum(b.data.data(), b.data.size()));
    return b;
}

Built FileTable(const std::vector<File>& files) {
    constexpr size_t kTable = 8, kEntry = 24;
    const size_t n = files.size();
    Built b;
    b.data.assign(kTable + 4 * n + kEntry * n, 0);
    Set32(b.data, 0, camera::kFileTableVersion);
    Set32(b.data, 4, static_cast<uint32_t>(n));
    auto text = [&b](const std::string& s) -> uint32_t {
        if (s.empty()) return 0;
        const auto at = static_cast<uint32_t>(b.data.size());
        b.data.insert(b.data.end(), s.begin(), s.end());
        b.data.push_back(0);
        return at;
    };
    for (size_t i = 0; i < n; ++i) {
        const File& f = files[i];
        const size_t at = kTable + 4 * n + kEntry * i;
        Set32(b.data, kTable + 4 * i, static_cast<uint32_t>(at));
        Set32(b.data, at, f.size);
        Set32(b.data, at + 4, f.handle);
        const uint32_t a = text(f.name);
        const uint32_t c = text(f.captured);
        Set32(b.data, at + 8, a);
        Set32(b.data, at + 12, c);
        std::memcpy(b.data.data() + at + 16, f.type.data(), f.type.size() < 3 ? f.type.size() : 3);
        b.data[at + 20] = static_cast<uint8_t>(f.width);
        b.data[at + 21] = static_cast<uint8_t>(f.width >> 8);
        b.data[at + 22] = static_cast<uint8_t>(f.height);
        b.data[at + 23] = static_cast<uint8_t>(f.height >> 8);
    }
    return b;
}

}  // namespace ostrel::sim::detail
