#include "answers.h"

#include <ostrel_model/fields.h>

#include <cstring>
#include <iterator>

namespace ostrel::sim::detail {

namespace {

using protocol::PutU16;
using protocol::PutU32;

void Set32(std::vector<uint8_t>& v, size_t at, uint32_t x) { protocol::StoreU32(v.data() + at, x); }

std::vector<uint8_t> U16(uint16_t x) {
    std::vector<uint8_t> v;
    PutU16(v, x);
    return v;
}
std::vector<uint8_t> U32(uint32_t x) {
    std::vector<uint8_t> v;
    PutU32(v, x);
    return v;
}
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

}  // namespace

// The camera's own check byte, computed apart from the kit's on purpose: a
// camera that shared the kit's checksum code would agree with a wrong one.
uint8_t ByteSum(const uint8_t* bytes, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

Built DataGroup(const int8_t* sizes, unsigned count, uint16_t present,
                const std::vector<std::vector<uint8_t>>& fields) {
    Built b;
    b.data.push_back(0);  // L, set below
    PutU16(b.data, present);
    for (unsigned i = 0; i < count; ++i) {
        if ((present & (1u << i)) == 0) continue;
        const std::vector<uint8_t>& f = fields[i];
        for (unsigned k = 0; k < static_cast<unsigned>(sizes[i]); ++k) b.data.push_back(k < f.size() ? f[k] : 0);
    }
    b.data[0] = static_cast<uint8_t>(b.data.size() - 1);
    b.check = b.data.size();
    b.data.push_back(ByteSum(b.data.data(), b.data.size()));
    return b;
}

Built Group5(const Shooting& s, uint32_t shotsLeft) {
    std::vector<std::vector<uint8_t>> f(model::kGroup5FieldCount);
    f[model::kG5Clock] = Bytes(s.clock, sizeof s.clock);
    f[model::kG5Shutter] = U16(s.shutter);
    f[model::kG5Aperture] = U16(s.aperture);
    f[model::kG5ExposureMode] = {s.exposureMode};
    f[model::kG5WhiteBalance] = {s.whiteBalance};
    f[model::kG5Flash] = {s.flash};
    f[model::kG5Focus] = {s.focus};
    f[model::kG5Metering] = {s.metering};
    f[model::kG5Drive] = {s.drive};
    f[model::kG5Battery] = {s.battery};
    f[model::kG5Sensitivity] = U16(s.sensitivity);
    f[model::kG5ShotsLeft] = U32(shotsLeft);
    f[model::kG5Compensation] = U16(static_cast<uint16_t>(s.compensation));
    f[model::kG5Quality] = {s.quality};
    f[model::kG5Firmware] = Bytes(s.firmware, sizeof s.firmware);
    f[model::kG5CardState] = {s.cardState};
    return DataGroup(protocol::kGroup5FieldSizes.data(), model::kGroup5FieldCount, model::kGroup5Present, f);
}

Built Group4(const Optics& o) {
    std::vector<std::vector<uint8_t>> f(model::kGroup4FieldCount);
    f[model::kG4Lens] = {o.lens};
    f[model::kG4Zoom] = {o.zoom};
    f[model::kG4FocusState] = {o.focusState};
    f[model::kG4AfPoint] = {o.afPoint};
    f[model::kG4ImageSize] = {o.imageSize};
    f[model::kG4JpegQuality] = {o.jpegQuality};
    f[model::kG4ColourSpace] = {o.colourSpace};
    f[model::kG4SelfTimer] = {o.selfTimer};
    f[model::kG4LiveView] = {o.liveView};
    f[model::kG4Recording] = {o.recording};
    f[model::kG4CardsInUse] = {o.cardsInUse};
    f[model::kG4BodyId] = Bytes(o.bodyId, sizeof o.bodyId);
    f[model::kG4Temperature] = {static_cast<uint8_t>(o.temperature)};
    f[model::kG4Orientation] = {o.orientation};
    return DataGroup(protocol::kGroup4FieldSizes.data(), model::kGroup4FieldCount, model::kGroup4Present, f);
}

std::optional<Built> Status(uint32_t page, uint32_t param1, uint32_t param2, const Shooting& s, const Optics& o,
                            const Counters& c) {
    if (page >= model::kStatusPageCount) return std::nullopt;
    // The values of each page's fields, in the order of its table.
    const uint64_t camera[] = {c.commands, c.frames, s.battery, s.exposureMode, s.sensitivity, o.liveView,
                               static_cast<uint8_t>(o.temperature)};
    const uint64_t storage[] = {c.capacity, c.freeBytes, c.files, c.movies};
    const uint64_t lens[] = {o.focalMin, o.focalMax, o.focalNow, o.widestAperture};
    static_assert(std::size(camera) == std::size(model::kCameraPage));
    static_assert(std::size(storage) == std::size(model::kStoragePage));
    static_assert(std::size(lens) == std::size(model::kLensPage));
    const uint64_t* const values[model::kStatusPageCount] = {camera, storage, lens};

    const model::StatusPageInfo& info = model::kStatusPages[page];
    Built b;
    b.data.assign(info.length - 1, 0);  // the block up to its check byte
    Set32(b.data, model::kStatusLength, info.length);
    Set32(b.data, model::kStatusPage, page);
    Set32(b.data, model::kStatusParam1, param1);
    Set32(b.data, model::kStatusParam2, param2);
    Set32(b.data, model::kStatusSummed, info.length - 1);  // K: everything but the check byte
    for (size_t i = 0; i < info.count; ++i) {
        const model::StatusField& field = info.fields[i];
        for (uint8_t k = 0; k < field.size; ++k)
            b.data[field.offset + k] = static_cast<uint8_t>(k < 8 ? values[page][i] >> (8 * k) : 0);
    }
    b.check = b.data.size();
    b.data.push_back(ByteSum(b.data.data(), b.data.size()));
    return b;
}

Built SettingsList(const std::vector<Setting>& settings) {
    using namespace protocol::setting_list;
    Built b;
    b.data.assign(kEntriesOffset + kEntrySize * settings.size(), 0);
    Set32(b.data, 4, static_cast<uint32_t>(settings.size()));
    for (size_t i = 0; i < settings.size(); ++i) {
        const Setting& s = settings[i];
        const size_t at = kEntriesOffset + kEntrySize * i;
        protocol::StoreU16(b.data.data() + at + kEntryCode, s.code);
        protocol::StoreU16(b.data.data() + at + kEntryType, s.type);
        Set32(b.data, at + kEntryCount, s.count);
        if (s.count == 0) continue;
        if (s.values.size() <= kInlineBytes) {
            std::memcpy(b.data.data() + at + kEntryField, s.values.data(), s.values.size());
        } else {
            Set32(b.data, at + kEntryField, static_cast<uint32_t>(b.data.size()));
            b.data.insert(b.data.end(), s.values.begin(), s.values.end());
        }
    }
    Set32(b.data, 0, static_cast<uint32_t>(b.data.size() - 4));  // L + 4 bytes are summed
    b.check = b.data.size();
    b.data.push_back(ByteSum(b.data.data(), b.data.size()));
    return b;
}

Built FileTable(const std::vector<File>& files) {
    using namespace protocol::file_table;
    const size_t n = files.size();
    Built b;
    b.data.assign(kTableOffset + 4 * n + kEntrySize * n, 0);
    Set32(b.data, 0, model::kFileTableVersion);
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
        const size_t at = kTableOffset + 4 * n + kEntrySize * i;
        Set32(b.data, kTableOffset + 4 * i, static_cast<uint32_t>(at));
        Set32(b.data, at + kValueA, f.size);
        Set32(b.data, at + kValueB, f.handle);
        const uint32_t a = text(f.name);
        const uint32_t c = text(f.captured);
        Set32(b.data, at + kTextAOffset, a);
        Set32(b.data, at + kTextBOffset, c);
        const size_t typeLength = f.type.size() < kTypeBytes - 1 ? f.type.size() : kTypeBytes - 1;  // and a NUL
        std::memcpy(b.data.data() + at + kType, f.type.data(), typeLength);
        protocol::StoreU16(b.data.data() + at + kNumberA, f.width);
        protocol::StoreU16(b.data.data() + at + kNumberB, f.height);
    }
    return b;
}

}  // namespace ostrel::sim::detail
