#include "operations.h"

#include <ostrel_protocol/bytes.h>
#include <ostrel_model/fields.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ostrel::test {

namespace {

using protocol::LoadU16;
using protocol::LoadU32;

constexpr uint8_t kGroup5Offsets[] = OSL_GRP5_FIELD_OFFSETS;
constexpr uint8_t kGroup4Offsets[] = OSL_GRP4_FIELD_OFFSETS;
constexpr uint32_t kClearableBase = 0x100;  // handles of the clearable pictures, above the default files

// The frame's dimensions from its baseline start-of-frame segment.
bool FrameSize(const uint8_t* p, uint32_t n, unsigned* width, unsigned* height) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return false;
    for (uint32_t i = 2; i + 9 <= n;) {
        if (p[i] != 0xFF) return false;
        const uint8_t marker = p[i + 1];
        const uint32_t length = static_cast<uint32_t>(p[i + 2] << 8 | p[i + 3]);
        if (marker == 0xC0) {
            *height = static_cast<unsigned>(p[i + 5] << 8 | p[i + 6]);
            *width = static_cast<unsigned>(p[i + 7] << 8 | p[i + 8]);
            return true;
        }
        i += 2 + length;
    }
    return false;
}

OSL_RESULT Clear(CamHandle* h, const sim::VirtualCamera& camera, unsigned tag, Tally& tally) {
    const uint32_t file = ClearableHandle(tag, tally.cleared);
    const size_t before = camera.files().size();
    const OSL_RESULT r = osl_ClearImageDBSignle(h, file);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    ++tally.cleared;
    EXPECT_FALSE(camera.file(file).has_value()) << "file " << file << " still on the card";
    EXPECT_EQ(camera.files().size(), before - 1);
    return r;
}

OSL_RESULT Group4(CamHandle* h, const sim::VirtualCamera& camera, unsigned, Tally& tally) {
    CamDataGrp4 g;
    std::memset(&g, 0xEE, sizeof g);
    const OSL_RESULT r = osl_GetCamDataGrp4(h, &g);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    const sim::Optics& o = camera.config().optics;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&g);
    EXPECT_EQ(LoadU16(bytes), model::kGroup4Present);
    EXPECT_EQ(0, std::memcmp(bytes + kGroup4Offsets[model::kG4BodyId], o.bodyId, sizeof o.bodyId));
    EXPECT_EQ(static_cast<int8_t>(bytes[kGroup4Offsets[model::kG4Temperature]]), o.temperature);
    EXPECT_EQ(bytes[kGroup4Offsets[model::kG4Recording]], 0xEE) << "an absent field keeps the caller's byte";
    return r;
}

OSL_RESULT Group5(CamHandle* h, const sim::VirtualCamera& camera, unsigned, Tally& tally) {
    CamDataGrp5 g;
    std::memset(&g, 0xEE, sizeof g);
    const OSL_RESULT r = osl_GetCamDataGrp5(h, &g);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    const sim::Shooting& s = camera.config().shooting;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&g);
    EXPECT_EQ(LoadU16(bytes), model::kGroup5Present);
    EXPECT_EQ(0, std::memcmp(bytes + kGroup5Offsets[model::kG5Clock], s.clock, sizeof s.clock));
    EXPECT_EQ(bytes[kGroup5Offsets[model::kG5Battery]], s.battery);
    EXPECT_EQ(LoadU16(bytes + kGroup5Offsets[model::kG5Sensitivity]), s.sensitivity);
    EXPECT_EQ(LoadU16(bytes + kGroup5Offsets[model::kG5Shutter]), s.shutter);
    return r;
}

OSL_RESULT ViewFrame(CamHandle* h, const sim::VirtualCamera& camera, unsigned, Tally& tally) {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const OSL_RESULT r = osl_GetCamViewFrame(h, &data, &length);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    ++tally.frames;
    // The length counts the 30-byte response header before the frame.
    unsigned width = 0, height = 0;
    EXPECT_TRUE(data != nullptr && length > OSL_RESPONSE_HEADER_SIZE &&
                FrameSize(data, length - OSL_RESPONSE_HEADER_SIZE, &width, &height))
        << "not a whole JPEG frame";
    EXPECT_EQ(width, camera.config().frameWidth);
    EXPECT_EQ(height, camera.config().frameHeight);
    EXPECT_EQ(camera.framesServed(), tally.frames);
    return r;
}

// The camera page: the camera's own counters, which count this command too,
// and both free parameters echoed back.
OSL_RESULT Status(CamHandle* h, const sim::VirtualCamera& camera, unsigned tag, Tally& tally) {
    uint8_t block[64];
    std::memset(block, 0xEE, sizeof block);
    uint32_t length = 0;
    const uint32_t echo1 = 0x51000000u | tag, echo2 = tally.commands;
    const OSL_RESULT r = osl_GetCamStatus2(h, model::kPageCamera, echo1, echo2, block, sizeof block, &length);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    EXPECT_EQ(length, OSL_RESPONSE_HEADER_SIZE + model::kCameraPageLength) << "the reported count";
    EXPECT_EQ(LoadU32(block + model::kStatusParam1), echo1);
    EXPECT_EQ(LoadU32(block + model::kStatusParam2), echo2);
    EXPECT_EQ(LoadU32(block + 20), tally.commands) << "commands served";
    EXPECT_EQ(LoadU32(block + 24), tally.frames) << "view frames served";
    EXPECT_EQ(block[28], camera.config().shooting.battery);
    return r;
}

OSL_RESULT FileInfo(CamHandle* h, const sim::VirtualCamera& camera, unsigned, Tally& tally) {
    const std::vector<sim::File> files = camera.files();
    std::vector<PictFileInfo2> records(files.size() + 1);
    int32_t count = -1;
    uint8_t* raw = nullptr;
    uint32_t rawLength = 0;
    const OSL_RESULT r =
        osl_GetPictFileInfo2(h, records.data(), static_cast<int32_t>(records.size()), &count, &raw, &rawLength);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    EXPECT_EQ(count, static_cast<int32_t>(files.size()));
    for (size_t i = 0; i < files.size() && i < static_cast<size_t>(std::max(count, 0)); ++i) {
        SCOPED_TRACE(files[i].name);
        EXPECT_STREQ(records[i].textA, files[i].name.c_str());
        EXPECT_EQ(uint32_t{records[i].valueA}, files[i].size);
    }
    return r;
}

OSL_RESULT Settings(CamHandle* h, const sim::VirtualCamera& camera, unsigned, Tally& tally) {
    CamCanSetInfo5 list{};
    const OSL_RESULT r = osl_GetCamCanSetInfo5(h, &list);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    const std::vector<sim::Setting>& settings = camera.config().settings;
    const uint32_t itemCount = list.itemCount;
    CanSetItem* const items = list.items;
    EXPECT_EQ(itemCount, settings.size());
    for (size_t i = 0; i < settings.size() && i < itemCount; ++i) {
        const sim::Setting& s = settings[i];
        const CanSetItem& item = items[i];
        SCOPED_TRACE(testing::Message() << "setting 0x" << std::hex << s.code);
        if (s.count == 0) {
            EXPECT_EQ(item.code, 0u);
            EXPECT_EQ(item.values, nullptr);
            continue;
        }
        EXPECT_EQ(item.code, s.code);
        EXPECT_EQ(item.dataType, s.type);
        EXPECT_EQ(item.valueCount, s.count);
        EXPECT_TRUE(item.values != nullptr && std::memcmp(item.values, s.values.data(), s.values.size()) == 0);
    }
    EXPECT_EQ(osl_FreeArrayMemory(&list), OSL_S_OK);
    return r;
}

// A slice of the first movie, at an offset that moves with each command.
OSL_RESULT Movie(CamHandle* h, const sim::VirtualCamera& camera, unsigned, Tally& tally) {
    const std::vector<sim::File> files = camera.files();
    const auto movie = std::find_if(files.begin(), files.end(), [](const sim::File& f) { return f.IsMovie(); });
    if (movie == files.end()) return OSL_E_FAIL;
    constexpr uint32_t kSlice = 4096;
    const uint64_t offset = (static_cast<uint64_t>(tally.commands) * 7919u * 64u) % (movie->size - kSlice);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const OSL_RESULT r = osl_GetPartialMovieFile(h, movie->handle, offset, kSlice, &data, &length);
    if (r != OSL_S_OK) return r;
    ++tally.commands;
    std::vector<uint8_t> expected(kSlice);
    sim::MovieBytes(movie->handle, offset, expected.data(), expected.size());
    EXPECT_EQ(length, kSlice);
    EXPECT_TRUE(data != nullptr && length == kSlice && std::memcmp(data, expected.data(), kSlice) == 0)
        << "movie " << movie->handle << " at " << offset;
    return r;
}

}  // namespace

uint32_t ClearableHandle(unsigned tag, unsigned index) { return kClearableBase + (tag << 16) + index; }

sim::Config DistinctCamera(const std::string& serial, unsigned tag, unsigned clearable) {
    sim::Config c;
    c.serial = serial;
    c.shooting.battery = static_cast<uint8_t>(tag % 101);
    c.shooting.sensitivity = static_cast<uint16_t>(100 + tag);
    c.shooting.shutter = static_cast<uint16_t>(1000 + tag);
    c.shooting.clock[5] = static_cast<uint8_t>(tag % 60);
    c.optics.bodyId[4] = static_cast<uint8_t>(tag >> 8);
    c.optics.bodyId[5] = static_cast<uint8_t>(tag);
    c.optics.temperature = static_cast<int8_t>(tag % 50);
    // Small frames keep the encoding cheap; the height tells cameras apart.
    c.frameWidth = 32;
    c.frameHeight = static_cast<uint16_t>(16 + 8 * (tag % 32));
    for (sim::File& f : c.files) f.handle += tag << 16;
    for (unsigned i = 0; i < clearable; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "T%03u_%04u.JPG", tag % 1000, i);
        c.files.push_back({ClearableHandle(tag, i), "JPG", name, "2026-12-24 12:00:00", 1000000 + tag, 640, 480});
    }
    sim::Setting own;
    own.code = static_cast<uint16_t>(0xD800 + (tag & 0x7FF));
    own.type = model::kTypeUInt32;
    own.count = 2;
    for (uint32_t v : {tag, ~tag})
        for (int b = 0; b < 4; ++b) own.values.push_back(static_cast<uint8_t>(v >> (8 * b)));
    c.settings.push_back(own);
    return c;
}

const Operation kOperations[8] = {
    {sim::Op::Clear, "clear", false, OSL_REQUEST_HEADER_SIZE + 8, Clear},
    {sim::Op::DataGroup4, "group4", false, OSL_REQUEST_HEADER_SIZE, Group4},
    {sim::Op::DataGroup5, "group5", false, OSL_REQUEST_HEADER_SIZE, Group5},
    {sim::Op::ViewFrame, "frame", true, OSL_REQUEST_HEADER_SIZE, ViewFrame},
    {sim::Op::Status, "status", true, OSL_REQUEST_HEADER_SIZE, Status},
    {sim::Op::FileInfo, "files", false, OSL_REQUEST_HEADER_SIZE, FileInfo},
    {sim::Op::Settings, "settings", true, OSL_REQUEST_HEADER_SIZE, Settings},
    {sim::Op::Movie, "movie", true, OSL_REQUEST_HEADER_SIZE, Movie},
};

}  // namespace ostrel::test
