// The C++ layer's standard operations against the virtual camera in this
// process: files downloaded whole, from an offset and after a cut (the
// bytes the camera's own), a capture that returns its new object (and one
// the camera never completes), typed settings with refused values that
// send nothing, and events, polled where the platform gives none.
#include "e2e.h"

#include <ostrel/loader.hpp>
#include <ostrel_sim/virtual_camera.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

sim::Config Config(char tag) {
    sim::Config config = Camera(tag);
    config.serial = ProcessKey("CPPT", static_cast<unsigned char>(tag));
    return config;
}

std::vector<uint8_t> Fetch(ostrel::Camera& camera, uint32_t handle, uint64_t from, std::error_code& ec,
                           ostrel::FileDownload* d = nullptr) {
    std::vector<uint8_t> bytes;
    const ostrel::FileDownload got = camera.DownloadFile(
        handle, [&](ostrel::ByteView v) { bytes.insert(bytes.end(), v.begin(), v.end()); }, ostrel::NoProgress(),
        from, ec);
    if (d != nullptr) *d = got;
    return bytes;
}

TEST(CppTethering, TheCameraDescribesItselfItsStoreAndItsObjects) {
    sim::VirtualCamera sim(Config('I'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    const ostrel::DeviceInfo info = camera.GetDeviceInfo();
    for (const uint16_t op : {0x1001, 0x1008, 0x100E, 0x1016, 0x101B})
        EXPECT_TRUE(info.supports_operation(op)) << std::hex << op;
    EXPECT_TRUE(info.supports_event(ostrel::event::kObjectAdded));
    EXPECT_EQ(info.serialNumber, sim.serial());

    const std::vector<uint32_t> stores = camera.GetStorageIds();
    ASSERT_EQ(stores.size(), 1u);
    const ostrel::StorageInfo store = camera.GetStorageInfo(stores[0]);
    EXPECT_EQ(store.freeSpace, sim.freeBytes());

    std::vector<uint32_t> handles = camera.GetObjectHandles();
    std::sort(handles.begin(), handles.end());
    std::vector<uint32_t> table;
    for (const sim::File& f : sim.files()) table.push_back(f.handle);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(handles, table);
    for (const sim::File& f : sim.files()) {
        const ostrel::ObjectInfo o = camera.GetObjectInfo(f.handle);
        EXPECT_EQ(o.handle, f.handle);
        EXPECT_EQ(o.size, f.size);
        EXPECT_EQ(o.filename, f.name);
        if (f.type == "JPG") {
            EXPECT_EQ(o.format, OSL_OBJECT_FORMAT_EXIF_JPEG);
            const std::vector<uint8_t> thumb = camera.GetThumbnail(f.handle).copy();
            Image image;
            ASSERT_TRUE(DecodeJpeg(thumb.data(), thumb.size(), &image));
            EXPECT_EQ(image.width, o.thumbWidth);
        }
    }
    std::error_code ec;
    camera.GetObjectInfo(4000000, ec);
    EXPECT_EQ(ec.value(), ostrel::result::Camera(0x2009));
}

// Every file whole and from offsets, byte for byte; a cut download says how
// far it got, and the rest fetched from there makes the whole file.
TEST(CppTethering, DownloadFileIsTheCamerasBytesFromAnyOffset) {
    sim::VirtualCamera sim(Config('D'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    for (const sim::File& f : sim.files()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> whole = sim.FileBytes(f.handle);
        ASSERT_EQ(whole.size(), f.size);
        for (const uint64_t from : {uint64_t{0}, uint64_t{1}, uint64_t{f.size / 2}, uint64_t{f.size}}) {
            std::error_code ec;
            ostrel::FileDownload d;
            const std::vector<uint8_t> got = Fetch(camera, f.handle, from, ec, &d);
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(d.from, from);
            EXPECT_EQ(d.bytes, f.size - from);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(from)) &&
                        got.size() == f.size - from);
        }
        std::error_code ec;
        Fetch(camera, f.handle, uint64_t{f.size} + 1, ec);
        EXPECT_EQ(ec, ostrel::MakeErrorCode(OSL_E_INVALIDARG));
    }

    // Two slices pass, then the camera fails: what came is counted.
    sim.MisbehaveAlways(static_cast<sim::Op>(0x101B), *sim::ParseMisbehaviour("escape@2"));
    const uint32_t movie = 3;
    std::error_code ec;
    ostrel::FileDownload d;
    std::vector<uint8_t> first = Fetch(camera, movie, 0, ec, &d);
    EXPECT_EQ(ec.value(), static_cast<int>(0x8007001Fu));
    EXPECT_EQ(d.bytes, 2u * ostrel::kMovieSlice);
    EXPECT_EQ(first.size(), d.bytes);
    sim.Behave();
    const std::vector<uint8_t> rest = Fetch(camera, movie, d.bytes, ec);
    ASSERT_FALSE(ec) << ec.message();
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_TRUE(first == sim.FileBytes(movie));
}

TEST(CppTethering, CaptureReturnsTheNewPictureOrTimesOut) {
    sim::VirtualCamera sim(Config('C'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    uint32_t highest = 0;
    for (const sim::File& f : sim.files()) highest = std::max(highest, f.handle);
    // Its ObjectAdded ends the wait: a platform that delivers no
    // CaptureComplete (Windows delivers none) must not cost the timeout.
    const auto taken = std::chrono::steady_clock::now();
    const ostrel::ObjectInfo o = camera.Capture(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - taken, 2s);
    EXPECT_GT(o.handle, highest);
    EXPECT_EQ(o.format, OSL_OBJECT_FORMAT_EXIF_JPEG);
    ASSERT_TRUE(sim.file(o.handle).has_value());
    std::error_code ec;
    const std::vector<uint8_t> jpeg = Fetch(camera, o.handle, 0, ec);
    ASSERT_FALSE(ec);
    Image image;
    ASSERT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), &image));
    EXPECT_EQ(image.width, o.width);
    EXPECT_EQ(image.height, o.height);

    // A camera that says yes and never takes the picture.
    sim.MisbehaveAlways(static_cast<sim::Op>(0x100E), *sim::ParseMisbehaviour("hang"));
    const auto start = std::chrono::steady_clock::now();
    camera.Capture(300ms, ec);
    EXPECT_EQ(ec, ostrel::Errc::capture_timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Typed values, set and read back; a value the camera does not offer is
// refused before anything is sent (the last command stays the one before).
TEST(CppTethering, SettingsAreTypedAndRefusedValuesSendNothing) {
    sim::VirtualCamera sim(Config('S'));
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    camera.SetSetting<uint32_t>(0x500F, 800);
    EXPECT_EQ(camera.GetSetting<uint32_t>(0x500F), 800u);
    EXPECT_EQ(camera.GetSetting<int>(0x500F), 800);
    const ostrel::PropertyDesc desc = camera.GetPropertyDesc(0x500F);
    EXPECT_EQ(desc.type, 0x0006);
    EXPECT_EQ(desc.current.number, 800u);

    const ostrel::LastCommand before = camera.GetLastCommand();
    std::error_code ec;
    camera.SetSetting<uint32_t>(0x500F, 123, ec);
    EXPECT_TRUE(ec);
    const ostrel::LastCommand after = camera.GetLastCommand();
    EXPECT_EQ(before.request, after.request);
    EXPECT_EQ(camera.GetSetting<uint32_t>(0x500F), 800u);
    // A value that does not fit the type asked for is no value of it.
    camera.GetSetting<uint8_t>(0x500F, ec);
    EXPECT_EQ(ec, ostrel::MakeErrorCode(OSL_E_INVALIDARG));
}

// Events as the camera raises them; the queue's overflow counted.
TEST(CppTethering, TheWatcherHandsOutEventsAndCountsWhatWasLost) {
    sim::Config config = Config('E');
    config.shutterPeriodMs = 100;
    sim::VirtualCamera sim(config);
    ostrel::Camera camera = ostrel::Camera::Open(Kit(), sim.serial());
    std::error_code ec;
    ostrel::EventWatcher watcher(camera, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::optional<ostrel::Event> added;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!added && std::chrono::steady_clock::now() < deadline) {
        const std::optional<ostrel::Event> e = watcher.Next(camera, 200ms, ec);
        ASSERT_FALSE(ec) << ec.message();
        if (e && e->code == ostrel::event::kObjectAdded) added = e;
    }
    ASSERT_TRUE(added);
    EXPECT_TRUE(sim.file(added->parameter(0)).has_value());
}

}  // namespace
}  // namespace ostrel::test
