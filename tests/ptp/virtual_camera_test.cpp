// ostrel_ptp against the virtual camera in this process, through the
// stand-in as an application drives it: osl_CamOpen, a session, every
// operation, a setting changed and read back, downloads resumed, and the
// camera's events delivered by the wait.
#include <ostrel/ostrel.h>
#include <ostrel/ptp.h>
#include <ostrel_platform/platform.h>
#include <ostrel_sim/virtual_camera.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class PtpVirtualCamera : public ::testing::Test {
protected:
    void SetUp() override {
        // A key of this process: the tests run side by side in processes of
        // their own, and a key is held across processes.
        serial_ = "OSTRELPTPKIT" + std::to_string(1000000 + getpid() % 1000000);
        ostrel::sim::Config config;
        config.serial = serial_;
        camera_ = std::make_unique<ostrel::sim::VirtualCamera>(config);
        ASSERT_EQ(osl_CamOpen(serial_.c_str(), &handle_), OSL_S_OK);
        ASSERT_EQ(osl_PtpOpen(&handle_, &session_, &info_), OSL_S_OK);
    }
    void TearDown() override {
        if (session_.state == OSL_PTP_SESSION_OPEN) {
            EXPECT_EQ(osl_PtpClose(&session_), OSL_S_OK);
        }
        if (handle_.extras != nullptr) {
            EXPECT_EQ(osl_CamClose(&handle_), OSL_S_OK);
        }
    }
    std::vector<uint32_t> Handles() {
        uint32_t count = 0;
        EXPECT_EQ(osl_PtpGetObjectHandles(&session_, OSL_PTP_ALL_STORAGES, 0, 0, nullptr, 0, &count), OSL_S_OK);
        std::vector<uint32_t> handles(count);
        EXPECT_EQ(osl_PtpGetObjectHandles(&session_, OSL_PTP_ALL_STORAGES, 0, 0, handles.data(), count, &count),
                  OSL_S_OK);
        return handles;
    }
    // The whole object in slices of `slice` bytes from `from` on, appended
    // to `into`.
    OSL_RESULT Download(uint32_t object, uint32_t size, uint32_t from, uint32_t slice, Bytes* into) {
        for (uint32_t offset = from; offset < size;) {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            const OSL_RESULT r = osl_PtpGetPartialObject(&session_, object, offset, slice, &data, &length);
            if (r != OSL_S_OK) return r;
            if (length == 0) break;
            into->insert(into->end(), data, data + length);
            offset += length;
        }
        return OSL_S_OK;
    }

    std::string serial_;
    std::unique_ptr<ostrel::sim::VirtualCamera> camera_;
    CamHandle handle_{};
    PtpSession session_{};
    PtpDeviceInfo info_{};
};

TEST_F(PtpVirtualCamera, DeviceStoragesAndObjects) {
    EXPECT_EQ(+info_.serialNumber, serial_);
    for (uint16_t op : {0x1001, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100A, 0x100E, 0x1014, 0x1015, 0x1016,
                        0x101B}) {
        bool listed = false;
        for (uint32_t i = 0; i < info_.operationCount; ++i) listed = listed || info_.operations[i] == op;
        EXPECT_TRUE(listed) << std::hex << op;
    }
    uint32_t storages[4], count = 0;
    ASSERT_EQ(osl_PtpGetStorageIDs(&session_, storages, 4, &count), OSL_S_OK);
    ASSERT_GE(count, 1u);
    PtpStorageInfo storage;
    ASSERT_EQ(osl_PtpGetStorageInfo(&session_, +storages[0], &storage), OSL_S_OK);
    EXPECT_GT(+storage.maxCapacity, 0u);
    EXPECT_EQ(+storage.freeSpaceInBytes, camera_->freeBytes());

    const std::vector<uint32_t> handles = Handles();
    ASSERT_EQ(handles.size(), camera_->files().size());
    for (uint32_t h : handles) {
        SCOPED_TRACE(h);
        PtpObjectInfo object;
        ASSERT_EQ(osl_PtpGetObjectInfo(&session_, h, &object), OSL_S_OK);
        EXPECT_EQ(+object.objectCompressedSize, camera_->FileBytes(h).size());
        EXPECT_NE(+object.filename[0], '\0');
    }
}

// A download in slices equals the camera's file byte for byte, also when it
// resumes at an offset inside a slice; GetObject agrees where the object
// fits one slice, and refuses one that does not.
TEST_F(PtpVirtualCamera, DownloadsAreByteExactAndResume) {
    uint32_t big = 0;
    for (uint32_t h : Handles()) {
        PtpObjectInfo object;
        ASSERT_EQ(osl_PtpGetObjectInfo(&session_, h, &object), OSL_S_OK);
        if (object.objectFormat == 0x3801 && object.objectCompressedSize > OSL_PTP_MAX_SLICE) big = h;
    }
    ASSERT_NE(big, 0u);
    const Bytes expected = camera_->FileBytes(big);
    const auto size = static_cast<uint32_t>(expected.size());

    Bytes whole;
    ASSERT_EQ(Download(big, size, 0, OSL_PTP_MAX_SLICE, &whole), OSL_S_OK);
    EXPECT_EQ(whole, expected);
    Bytes resumed(expected.begin(), expected.begin() + size / 3);  // a download cut short
    ASSERT_EQ(Download(big, size, size / 3, 1000003, &resumed), OSL_S_OK);
    EXPECT_EQ(resumed, expected);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    EXPECT_NE(osl_PtpGetObject(&session_, big, &data, &length), OSL_S_OK);

    // The smallest object, if it fits one slice, comes whole.
    uint32_t small = 0;
    size_t smallest = SIZE_MAX;
    for (uint32_t h : Handles())
        if (camera_->FileBytes(h).size() < smallest) smallest = camera_->FileBytes(h).size(), small = h;
    if (smallest <= OSL_PTP_MAX_SLICE) {
        ASSERT_EQ(osl_PtpGetObject(&session_, small, &data, &length), OSL_S_OK);
        EXPECT_EQ(Bytes(data, data + length), camera_->FileBytes(small));
    }
    ASSERT_EQ(osl_PtpGetThumb(&session_, big, &data, &length), OSL_S_OK);
    ASSERT_GE(length, 2u);
    EXPECT_EQ(+data[0], 0xFF);
    EXPECT_EQ(+data[1], 0xD8);
}

TEST_F(PtpVirtualCamera, ASettingChangesAndAnUnlistedValueIsNeverSent) {
    constexpr uint16_t kExposureIndex = 0x500F;
    PtpPropDesc desc;
    std::vector<PtpValue> values(64);
    ASSERT_EQ(osl_PtpGetDevicePropDesc(&session_, kExposureIndex, &desc, values.data(),
                                       static_cast<uint32_t>(values.size())),
              OSL_S_OK);
    ASSERT_EQ(+desc.getSet, 1);
    ASSERT_EQ(+desc.formFlag, OSL_PTP_FORM_ENUMERATION);
    ASSERT_GE(+desc.enumCount, 2);
    const PtpValue* other = nullptr;
    for (uint32_t i = 0; i < desc.enumCount && i < values.size(); ++i)
        if (std::memcmp(values[i].data, desc.current.data, 16) != 0) other = &values[i];
    ASSERT_NE(other, nullptr);

    ASSERT_EQ(osl_PtpSetDevicePropValue(&session_, kExposureIndex, other), OSL_S_OK);
    PtpValue now;
    ASSERT_EQ(osl_PtpGetDevicePropValue(&session_, kExposureIndex, 0, &now), OSL_S_OK);
    EXPECT_EQ(std::memcmp(+now.data, +other->data, 16), 0);

    PtpValue unlisted = *other;
    unlisted.data[0] = static_cast<uint8_t>(unlisted.data[0] + 1);  // next to a listed value
    bool listed = false;
    for (uint32_t i = 0; i < desc.enumCount && i < values.size(); ++i)
        listed = listed || std::memcmp(values[i].data, unlisted.data, 16) == 0;
    ASSERT_FALSE(listed);
    const uint32_t served = camera_->commandsServed();
    EXPECT_EQ(osl_PtpSetDevicePropValue(&session_, kExposureIndex, &unlisted), OSL_E_PTP_VALUE_NOT_ALLOWED);
    EXPECT_EQ(camera_->commandsServed(), served + 1);  // the description only
}

// A capture's new object is announced by the wait, as the platform reports
// it: ObjectAdded without its handle, which a new listing then shows.
TEST_F(PtpVirtualCamera, ACaptureIsAnnouncedByTheWait) {
    ASSERT_EQ(+session_.eventsAvailable, 1u);
    const size_t before = Handles().size();
    PtpEvent event;
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 0, &event), OSL_S_PTP_NO_EVENT);

    ASSERT_EQ(osl_PtpInitiateCapture(&session_, 0, 0), OSL_S_OK);
    const auto start = std::chrono::steady_clock::now();
    std::memset(&event, 0xA5, sizeof event);
    ASSERT_EQ(osl_PtpWaitEvent(&session_, 5000, &event), OSL_S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(+event.code, OSL_PTP_EVENT_OBJECT_ADDED);
    EXPECT_EQ(+event.paramCount, 0);
    EXPECT_EQ(+event.lost, 0u);
    EXPECT_EQ(Handles().size(), before + 1);
    // CaptureComplete reaches no application: nothing else is queued.
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 50, &event), OSL_S_PTP_NO_EVENT);
}

// More events than the queue holds: the wait says how many were lost, then
// hands out the queued ones.
TEST_F(PtpVirtualCamera, AFloodOfEventsReportsTheLostOnes) {
    constexpr uint32_t kCaptures = OSL_PTP_EVENT_QUEUE_SIZE + 6;
    for (uint32_t i = 0; i < kCaptures; ++i) ASSERT_EQ(osl_PtpInitiateCapture(&session_, 0, 0), OSL_S_OK);
    PtpEvent event;
    ASSERT_EQ(osl_PtpWaitEvent(&session_, 2000, &event), OSL_E_PTP_EVENTS_LOST);
    EXPECT_EQ(+event.lost, kCaptures - OSL_PTP_EVENT_QUEUE_SIZE);
    uint32_t added = 0;
    while (osl_PtpWaitEvent(&session_, 0, &event) == OSL_S_OK) added += event.code == OSL_PTP_EVENT_OBJECT_ADDED;
    EXPECT_EQ(added, OSL_PTP_EVENT_QUEUE_SIZE);
}

// The application's quit message ends the wait and stays for its own loop.
TEST_F(PtpVirtualCamera, AQuitMessageEndsTheWaitAndStaysQueued) {
    PostQuitMessage(7);
    PtpEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 5000, &event), OSL_S_PTP_NO_EVENT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(PtpVirtualCamera, ClosingTheSessionEndsItsEvents) {
    ASSERT_EQ(osl_PtpClose(&session_), OSL_S_OK);
    PtpEvent event;
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 0, &event), OSL_E_NOINTERFACE);
    // A new session on the same handle takes events again.
    ASSERT_EQ(osl_PtpOpen(&handle_, &session_, nullptr), OSL_S_OK);
    ASSERT_EQ(osl_PtpInitiateCapture(&session_, 0, 0), OSL_S_OK);
    EXPECT_EQ(osl_PtpWaitEvent(&session_, 2000, &event), OSL_S_OK);
    EXPECT_EQ(+event.code, OSL_PTP_EVENT_OBJECT_ADDED);
}

}  // namespace
