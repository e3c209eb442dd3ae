// ostrel_ptp over the emulated USB bus: the standard operations carried as
// PTP transactions (a data-out phase included), a resumed download byte for
// byte, and the camera's events from its interrupt pipe through the
// platform's event delivery.
#include <ostrel_test/usb_testbed.h>

#include <ostrel/ostrel.h>
#include <ostrel/ptp.h>
#include <ostrel_test/kit.h>
#include <ostrel_test/process_key.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace ostrel::test::usb {
namespace {

// The library's exports, loaded from the kit's folder as an application
// loads them.
struct Ptp {
    // Each pointer takes its type from the declaration in the library's header, so a changed
    // signature breaks the calls below at compile time. The `dlsym` casts in `Library` reuse these
    // types.
    decltype(&osl_PtpOpen) Open;
    decltype(&osl_PtpClose) Close;
    decltype(&osl_PtpGetObjectHandles) GetObjectHandles;
    decltype(&osl_PtpGetObjectInfo) GetObjectInfo;
    decltype(&osl_PtpGetPartialObject) GetPartialObject;
    decltype(&osl_PtpGetDevicePropDesc) GetDevicePropDesc;
    decltype(&osl_PtpGetDevicePropValue) GetDevicePropValue;
    decltype(&osl_PtpSetDevicePropValue) SetDevicePropValue;
    decltype(&osl_PtpInitiateCapture) InitiateCapture;
    decltype(&osl_PtpWaitEvent) WaitEvent;
};
// The function-local static loads the library once, on the first call, and nothing closes it, so
// the pointers stay valid until the process ends. A library or export that cannot be found aborts
// the whole test program instead of failing one test.
const Ptp& Library() {
    static const Ptp ptp = [] {
        void* so = dlopen(OSTREL_KIT_DIR "/libostrel_ptp.so.0", RTLD_NOW);
        if (so == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            std::abort();
        }
        const auto sym = [so](const char* name) {
            void* f = dlsym(so, name);
            if (f == nullptr) std::abort();
            return f;
        };
        Ptp p;
        p.Open = reinterpret_cast<decltype(p.Open)>(sym("osl_PtpOpen"));
        p.Close = reinterpret_cast<decltype(p.Close)>(sym("osl_PtpClose"));
        p.GetObjectHandles = reinterpret_cast<decltype(p.GetObjectHandles)>(sym("osl_PtpGetObjectHandles"));
        p.GetObjectInfo = reinterpret_cast<decltype(p.GetObjectInfo)>(sym("osl_PtpGetObjectInfo"));
        p.GetPartialObject = reinterpret_cast<decltype(p.GetPartialObject)>(sym("osl_PtpGetPartialObject"));
        p.GetDevicePropDesc = reinterpret_cast<decltype(p.GetDevicePropDesc)>(sym("osl_PtpGetDevicePropDesc"));
        p.GetDevicePropValue = reinterpret_cast<decltype(p.GetDevicePropValue)>(sym("osl_PtpGetDevicePropValue"));
        p.SetDevicePropValue = reinterpret_cast<decltype(p.SetDevicePropValue)>(sym("osl_PtpSetDevicePropValue"));
        p.InitiateCapture = reinterpret_cast<decltype(p.InitiateCapture)>(sym("osl_PtpInitiateCapture"));
        p.WaitEvent = reinterpret_cast<decltype(p.WaitEvent)>(sym("osl_PtpWaitEvent"));
        return p;
    }();
    return ptp;
}

class PtpUsbTest : public ::testing::Test {
protected:
    // Only the camera's config names a serial here. `Plug` copies it into the empty
    // `DeviceSetup::serial`, so the string descriptor carries the same key that `CamOpen` is
    // given. The handle has to be open before the session that is opened on it.
    void SetUp() override {
        sim::Config config;
        config.serial = ProcessKey("PTPUSB", 1);
        device_ = bed_.Plug(DeviceSetup{}, config);
        ASSERT_EQ(LoadedKit(OSTREL_KIT_DIR).CamOpen(config.serial.c_str(), &handle_), OSL_S_OK);
        ASSERT_EQ(Library().Open(&handle_, &session_, nullptr), OSL_S_OK);
    }
    // GoogleTest runs this even after a failed assertion in `SetUp`, so each close is guarded by
    // its own check. The session closes before the handle it was opened on.
    void TearDown() override {
        if (session_.state == OSL_PTP_SESSION_OPEN) {
            EXPECT_EQ(Library().Close(&session_), OSL_S_OK);
        }
        if (handle_.extras != nullptr) {
            EXPECT_EQ(LoadedKit(OSTREL_KIT_DIR).CamClose(&handle_), OSL_S_OK);
        }
    }
    std::vector<uint32_t> Handles() {
        std::vector<uint32_t> handles(4096);
        uint32_t count = 0;
        EXPECT_EQ(Library().GetObjectHandles(&session_, OSL_PTP_ALL_STORAGES, 0, 0, handles.data(),
                                             static_cast<uint32_t>(handles.size()), &count),
                  OSL_S_OK);
        // `count` is clamped to the 4096 entries of room, so a larger count can never make the
        // vector pretend to hold handles that were not written.
        handles.resize(std::min<size_t>(count, handles.size()));
        return handles;
    }

    Testbed bed_;
    std::shared_ptr<Device> device_;
    CamHandle handle_{};
    PtpSession session_{};
};

TEST_F(PtpUsbTest, AResumedDownloadIsByteExact) {
    const std::vector<uint32_t> handles = Handles();
    ASSERT_EQ(handles.size(), device_->camera().files().size());
    const uint32_t object = handles.front();
    const std::vector<uint8_t> expected = device_->camera().FileBytes(object);
    PtpObjectInfo info;
    ASSERT_EQ(Library().GetObjectInfo(&session_, object, &info), OSL_S_OK);
    ASSERT_EQ(+info.objectCompressedSize, expected.size());

    // The first half plus one byte is copied from the camera directly, and only the rest crosses
    // the bus. A file of 1000 bytes resumes at offset 501.
    std::vector<uint8_t> got(expected.begin(), expected.begin() + static_cast<long>(expected.size() / 2) + 1);
    while (got.size() < expected.size()) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(Library().GetPartialObject(&session_, object, static_cast<uint32_t>(got.size()), OSL_PTP_MAX_SLICE,
                                             &data, &length),
                  OSL_S_OK);
        // An empty slice with an OK result would leave `got` unchanged and the loop without an
        // end.
        ASSERT_NE(length, 0u);
        // A slice may be shorter than the room asked for. Appending the returned length makes the
        // next request start exactly where this one ended.
        got.insert(got.end(), data, data + length);
    }
    EXPECT_TRUE(got == expected);
}

// The value goes out in the transaction's data-out phase and the camera
// takes it.
TEST_F(PtpUsbTest, ASettingIsSetThroughTheDataOutPhase) {
    constexpr uint16_t kExposureIndex = 0x500F;
    PtpPropDesc desc;
    std::vector<PtpValue> values(64);
    ASSERT_EQ(Library().GetDevicePropDesc(&session_, kExposureIndex, &desc, values.data(),
                                          static_cast<uint32_t>(values.size())),
              OSL_S_OK);
    ASSERT_GE(+desc.enumCount, 2);
    // The first listed value that differs from the current one is chosen, so the set is a real
    // change. If `values[0]` is the current value, `values[1]` is taken, which is why at least two
    // are required above.
    const PtpValue& other = std::memcmp(values[0].data, desc.current.data, 16) != 0 ? values[0] : values[1];
    ASSERT_EQ(Library().SetDevicePropValue(&session_, kExposureIndex, &other), OSL_S_OK);
    // The value is read from the camera object, not back through the library, so the check does
    // not depend on the read path.
    const std::vector<uint8_t> now = device_->camera().PropertyValue(kExposureIndex);
    ASSERT_EQ(now.size(), +other.length);
    EXPECT_EQ(std::memcmp(now.data(), +other.data, now.size()), 0);
}

TEST_F(PtpUsbTest, ACaptureIsAnnouncedFromTheInterruptPipe) {
    ASSERT_EQ(+session_.eventsAvailable, 1u);
    const size_t before = Handles().size();
    ASSERT_EQ(Library().InitiateCapture(&session_, 0, 0), OSL_S_OK);
    PtpEvent event;
    ASSERT_EQ(Library().WaitEvent(&session_, 3000, &event), OSL_S_OK);
    EXPECT_EQ(+event.code, OSL_PTP_EVENT_OBJECT_ADDED);
    EXPECT_EQ(Handles().size(), before + 1);
    // The single capture must leave exactly one event: the first wait consumed it, so this short
    // wait has to run out empty.
    EXPECT_EQ(Library().WaitEvent(&session_, 20, &event), OSL_S_PTP_NO_EVENT);
}

}  // namespace
}  // namespace ostrel::test::usb
