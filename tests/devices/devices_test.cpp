// The camera listing: which devices it lists, the key it gives each (which
// opens exactly that camera), whether the key is held, and its pointer and
// capacity rules.
#include <ostrel/devices.h>
#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>
#include <ostrel_standin/control.h>
#include <ostrel_test/camera_pnp.h>
#include <ostrel_test/child_process.h>
#include <ostrel_test/discovery_cases.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/process_key.h>
#include <ostrel_test/standin_devices.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using ostrel::standin::Property;
using ostrel::test::kVendor;
using ostrel::test::Lower;
using ostrel::test::TaggedCamera;
using ostrel::test::TakenTag;

std::string Key(unsigned n) { return ostrel::test::ProcessKey("DEVLIST", n); }

std::vector<OstrelCameraInfo> List() {
    uint32_t count = 0;
    EXPECT_EQ(ostrel_list_cameras(nullptr, 0, &count), OSL_S_OK);
    std::vector<OstrelCameraInfo> cameras(count + 1);
    uint32_t again = 0;
    EXPECT_EQ(ostrel_list_cameras(cameras.data(), static_cast<uint32_t>(cameras.size()), &again), OSL_S_OK);
    EXPECT_EQ(again, count);
    cameras.resize(again);
    return cameras;
}

class CameraList : public ostrel::test::LeakFreeTest {};

TEST_F(CameraList, ListsTheCamerasEachWithAKeyThatOpensItAlone) {
    const std::string a = Key(1), b = Key(2), c = Key(3);
    const std::string usb = "\\\\?\\usb#vid_" + Lower(kVendor.substr(4)) + "&pid_0272#";
    const std::string guid = "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    const std::string interface = "USB\\" + kVendor + "&PID_0272&MI_00\\6&1A&0&0000";
    ostrel::standin::DeviceConfig scanner = TaggedCamera(ostrel::test::CameraPnp(Key(9)), 90);
    scanner.properties.push_back(Property::Number(WIA_DIP_DEV_TYPE, VT_I4, 0x00010000));
    ostrel::standin::DeviceConfig named = TaggedCamera(ostrel::test::CameraPnp(Key(4)), 6);
    named.properties.push_back(Property::Text(WIA_DIP_DEV_NAME, "Cam\xC3\xA9ra\tX"));
    const struct {
        ostrel::standin::DeviceConfig device;
        DWORD tag;
        const char* what;
        std::string key;  // empty: not listed; "-": listed without a key
    } devices[] = {
        {TaggedCamera(ostrel::test::CameraPnp(a), 1), 1, "serial", a},
        {scanner, 90, "not a camera", ""},
        {TaggedCamera(ostrel::test::CameraPnp(Key(8), "0252"), 91), 91, "refused product", ""},
        {TaggedCamera(interface, 2), 2, "short instance id: the model part", kVendor + "&PID_0272&MI_00"},
        {TaggedCamera(usb + Lower(b) + guid, 3), 3, "USB interface in lower case: its serial upper-cased", b},
        {TaggedCamera(ostrel::test::CameraPnp(c), 4), 4, "serial inside the next camera's, model shared: no key",
         "-"},
        {TaggedCamera(ostrel::test::CameraPnp(c + "XY"), 5), 5, "the longer serial", c + "XY"},
        {named, 6, "name made printable", Key(4)},
    };
    ostrel::standin::RemoveAllDevices();
    for (const auto& d : devices) {
        ostrel::standin::DeviceConfig config = d.device;
        // A property given twice: the last one counts.
        for (size_t i = 0; i < config.properties.size(); ++i)
            for (size_t j = i + 1; j < config.properties.size(); ++j)
                if (config.properties[j].id == config.properties[i].id) {
                    config.properties[i] = config.properties[j];
                    config.properties.erase(config.properties.begin() + static_cast<std::ptrdiff_t>(j--));
                }
        ostrel::standin::AddDevice(config);
    }

    const std::vector<OstrelCameraInfo> cameras = List();
    size_t listed = 0;
    for (size_t i = 0; i < std::size(devices); ++i) {
        SCOPED_TRACE(devices[i].what);
        if (devices[i].key.empty()) continue;
        ASSERT_LT(listed, cameras.size());
        const OstrelCameraInfo& info = cameras[listed++];
        EXPECT_EQ(info.index, i + 1);
        EXPECT_EQ(info.held, 0u);
        EXPECT_EQ(std::string(info.deviceId).rfind("{CMDTEST}\\" + std::to_string(devices[i].tag) + "\\", 0), 0u);
        if (devices[i].key == "-") {
            EXPECT_STREQ(info.key, "");
            continue;
        }
        EXPECT_EQ(info.key, devices[i].key);
        // The key opens this camera, and marks it open while it is.
        CamHandle h{};
        ASSERT_EQ(osl_CamOpen(info.key, &h), OSL_S_OK);
        EXPECT_EQ(TakenTag(h), devices[i].tag);
        EXPECT_EQ(ostrel_key_held(info.key), 1);
        EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
    }
    EXPECT_EQ(listed, cameras.size());
    ASSERT_EQ(cameras.size(), 6u);
    EXPECT_STREQ(cameras[5].name, "Cam?ra?X");
    EXPECT_EQ(std::string(cameras[2].pnpId), usb + Lower(b) + guid);  // as the device reports it
    ostrel::standin::RemoveAllDevices();
}

TEST_F(CameraList, FillsWhatFitsAndCountsAll) {
    ostrel::standin::RemoveAllDevices();
    for (unsigned n = 1; n <= 3; ++n) ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(Key(10 + n)), n));
    OstrelCameraInfo cameras[3];
    std::memset(cameras, 0x5A, sizeof cameras);
    uint32_t count = 99;
    ASSERT_EQ(ostrel_list_cameras(cameras, 2, &count), OSL_S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(cameras[0].key, Key(11));
    EXPECT_EQ(cameras[1].key, Key(12));
    EXPECT_EQ(static_cast<unsigned char>(cameras[2].key[0]), 0x5Au);  // beyond the capacity: untouched

    // Pointers: nothing is written when they are wrong.
    count = 99;
    EXPECT_EQ(ostrel_list_cameras(nullptr, 1, &count), OSL_E_POINTER);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(ostrel_list_cameras(cameras, 3, nullptr), OSL_E_POINTER);
    ostrel::standin::RemoveAllDevices();
    EXPECT_EQ(ostrel_list_cameras(nullptr, 0, &count), OSL_S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(CameraList, FailsWithTheCodeOfTheStepThatFailed) {
    ostrel::standin::RemoveAllDevices();
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(Key(20)), 1));
    const struct {
        ostrel::standin::Call call;
        HRESULT code;
    } cases[] = {
        {ostrel::standin::Call::CoInitialize, static_cast<HRESULT>(0x80010106)},
        {ostrel::standin::Call::CoCreateInstance, static_cast<HRESULT>(0x80040154)},
        {ostrel::standin::Call::EnumDeviceInfo, E_OUTOFMEMORY},
        {ostrel::standin::Call::EnumReset, E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ostrel::standin::CallName(c.call));
        ostrel::standin::Fault fault(c.call, 1, c.code);
        OstrelCameraInfo camera;
        std::memset(&camera, 0x5A, sizeof camera);
        uint32_t count = 99;
        EXPECT_EQ(ostrel_list_cameras(&camera, 1, &count), c.code);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(static_cast<unsigned char>(camera.key[0]), 0x5Au);
        EXPECT_EQ(leaks_.Leaks(), "");
    }
    // A device whose properties cannot be read is no camera; the walk goes on.
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(Key(21)), 2));
    ostrel::standin::Fault readFails(ostrel::standin::Call::ReadMultiple, 1, E_FAIL);
    OstrelCameraInfo cameras[2] = {};
    uint32_t count = 0;
    ASSERT_EQ(ostrel_list_cameras(cameras, 2, &count), OSL_S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(cameras[0].key, Key(21));
    EXPECT_EQ(cameras[0].index, 2u);
    ostrel::standin::RemoveAllDevices();
}

TEST_F(CameraList, ShowsAKeyOpenHereOrInAnotherProcessAsHeld) {
    ostrel::standin::RemoveAllDevices();
    const std::string mine = Key(30), theirs = Key(31);
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(mine), 1));
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(theirs), 2));
    EXPECT_EQ(ostrel_key_held(mine.c_str()), 0);
    EXPECT_EQ(ostrel_key_held(nullptr), OSL_E_INVALIDARG);

    CamHandle h{};
    ASSERT_EQ(osl_CamOpen(mine.c_str(), &h), OSL_S_OK);
    ostrel::test::ChildProcess holder(ostrel::test::HolderProgram(), {"key", theirs});
    ASSERT_TRUE(holder.Send("open\n"));
    ASSERT_EQ(holder.ReadLine(), "0x00000000");

    std::vector<OstrelCameraInfo> cameras = List();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].held, 1u);
    EXPECT_EQ(cameras[1].held, 1u);
    EXPECT_EQ(ostrel_key_held(theirs.c_str()), 1);

    EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
    ASSERT_TRUE(holder.Send("close\n"));
    ASSERT_EQ(holder.ReadLine(), "closed");
    cameras = List();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].held, 0u);
    EXPECT_EQ(cameras[1].held, 0u);
    // The probes created nothing: both keys open again.
    ASSERT_EQ(osl_CamOpen(theirs.c_str(), &h), OSL_S_OK);
    EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    ostrel::standin::RemoveAllDevices();
}

// Held means a key that selects the camera is open, whichever key that is: a
// part of its identifier other than the listed key counts, and a key that
// selects an earlier camera (the first whose identifier contains it) counts
// for that one only.
TEST_F(CameraList, ShowsACameraOpenUnderAnyOfItsKeysAsHeld) {
    ostrel::standin::RemoveAllDevices();
    const std::string a = Key(35), b = a + "B2";  // b contains a: a selects the first camera
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(a), 1));
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(b), 2));
    std::vector<OstrelCameraInfo> cameras = List();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_STREQ(cameras[0].key, "");  // each of its parts is in the second's identifier
    EXPECT_EQ(cameras[1].key, b);
    EXPECT_EQ(cameras[0].held + cameras[1].held, 0u);

    // Another program opens the second camera by a part of its serial.
    ostrel::test::ChildProcess holder(ostrel::test::HolderProgram(), {"key", b.substr(1)});
    ASSERT_TRUE(holder.Send("open\n"));
    ASSERT_EQ(holder.ReadLine(), "0x00000000");
    cameras = List();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].held, 0u);
    EXPECT_EQ(cameras[1].held, 1u);
    // This one opens the first by its serial, which the second's contains.
    CamHandle h{};
    ASSERT_EQ(osl_CamOpen(a.c_str(), &h), OSL_S_OK);
    ASSERT_TRUE(holder.Send("close\n"));
    ASSERT_EQ(holder.ReadLine(), "closed");
    cameras = List();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].held, 1u);
    EXPECT_EQ(cameras[1].held, 0u);
    EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
    cameras = List();
    EXPECT_EQ(cameras[0].held + cameras[1].held, 0u);
    ostrel::standin::RemoveAllDevices();
}

// ------------------------------------------------------------ the walk

std::vector<OstrelDeviceReport> Walk(const std::string& key, bool connect) {
    uint32_t count = 0;
    EXPECT_EQ(ostrel_walk_devices(key.c_str(), 0, nullptr, 0, &count), OSL_S_OK);
    std::vector<OstrelDeviceReport> reports(count + 1);
    uint32_t again = 0;
    EXPECT_EQ(ostrel_walk_devices(key.c_str(), connect ? 1 : 0, reports.data(), static_cast<uint32_t>(reports.size()),
                                  &again),
              OSL_S_OK);
    EXPECT_EQ(again, count);
    reports.resize(again);
    return reports;
}

class DeviceWalk : public ostrel::test::LeakFreeTest {};

// The walk reports for every device what the discovery module judged for
// the key, in its order, and stops examining at the device open takes.
TEST_F(DeviceWalk, ReportsWhatOpenJudgesOnEveryDevice) {
    ostrel::test::ForEachCaseAndKey([](const ostrel::test::Case& c, const std::string& k) {
        const std::vector<ostrel::test::Judged> judged = ostrel::test::JudgeInstalledDevices(k.c_str());
        ASSERT_EQ(judged.size(), c.devices.size());
        const size_t first = ostrel::test::FirstSelected(judged);
        const std::vector<OstrelDeviceReport> reports = Walk(k, false);
        ASSERT_EQ(reports.size(), judged.size());
        for (size_t i = 0; i < reports.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const OstrelDeviceReport& r = reports[i];
            EXPECT_EQ(r.index, i + 1);
            EXPECT_EQ(r.flags & OSTREL_DEVICE_CONNECT_TRIED, 0u);
            if (i > first) {
                EXPECT_EQ(r.verdict, OSTREL_VERDICT_NOT_EXAMINED);
                EXPECT_EQ(std::string(r.why), "not examined: open stops at device " + std::to_string(first + 1));
                continue;
            }
            EXPECT_EQ(r.verdict, static_cast<uint32_t>(judged[i].judgement.verdict));
            EXPECT_NE(r.why[0], '\0');
            if ((r.flags & OSTREL_DEVICE_READABLE) != 0) {
                EXPECT_EQ(r.type, judged[i].type);
            }
        }
    });
    // Without a key each device is judged alone.
    ostrel::standin::RemoveAllDevices();
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(Key(40)), 1));
    const std::vector<OstrelDeviceReport> alone = Walk("", true);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].verdict, OSTREL_VERDICT_SUPPORTED);
    EXPECT_STREQ(alone[0].why, "a supported camera");
    EXPECT_EQ(alone[0].flags & OSTREL_DEVICE_CONNECT_TRIED, 0u);  // none selected, none connected
    ostrel::standin::RemoveAllDevices();
}

TEST_F(DeviceWalk, GivesTheTextsAsUtf8AndWhatConnectingToTheSelectedDeviceDid) {
    ostrel::standin::RemoveAllDevices();
    const std::string key = Key(41);
    ostrel::standin::DeviceConfig camera = TaggedCamera(ostrel::test::CameraPnp(key), 1);
    // A name longer than the record's text: cut before a character that
    // does not fit whole (two-byte characters from an even offset: the
    // 1023rd byte would be the first of one).
    std::string name = "NN";
    while (name.size() < OSTREL_DEVICE_TEXT_SIZE + 8) name += "\xC3\xA9";
    ostrel::test::SetProperty(camera, Property::Text(WIA_DIP_DEV_NAME, name));
    ostrel::standin::AddDevice(camera);
    ostrel::standin::AddDevice(TaggedCamera(ostrel::test::CameraPnp(Key(42)), 2));

    std::vector<OstrelDeviceReport> reports = Walk(key, true);
    ASSERT_EQ(reports.size(), 2u);
    const OstrelDeviceReport& r = reports[0];
    EXPECT_EQ(r.verdict, OSTREL_VERDICT_SELECTED);
    EXPECT_EQ(r.flags & (OSTREL_DEVICE_HAS_STORE | OSTREL_DEVICE_READABLE | OSTREL_DEVICE_NAME_TEXT |
                         OSTREL_DEVICE_CONNECT_TRIED),
              OSTREL_DEVICE_HAS_STORE | OSTREL_DEVICE_READABLE | OSTREL_DEVICE_NAME_TEXT | OSTREL_DEVICE_CONNECT_TRIED);
    EXPECT_EQ(r.connectStep, OSTREL_CONNECT_OK);
    EXPECT_EQ(r.connectResult, OSL_S_OK);
    EXPECT_EQ(std::string(r.name), name.substr(0, OSTREL_DEVICE_TEXT_SIZE - 2));
    EXPECT_EQ(std::string(r.pnpId), ostrel::test::CameraPnp(key));
    EXPECT_EQ(reports[1].verdict, OSTREL_VERDICT_NOT_EXAMINED);

    // A selected device that cannot be created: the step and its code.
    {
        ostrel::standin::Fault fault(ostrel::standin::Call::CreateDevice, 1, E_ACCESSDENIED);
        reports = Walk(key, true);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].connectStep, OSTREL_CONNECT_CREATE_DEVICE);
        EXPECT_EQ(reports[0].connectResult, E_ACCESSDENIED);
    }
    EXPECT_EQ(leaks_.Leaks(), "");

    // Pointers, and a walk that cannot start.
    uint32_t count = 99;
    EXPECT_EQ(ostrel_walk_devices(key.c_str(), 0, nullptr, 1, &count), OSL_E_POINTER);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(ostrel_walk_devices(key.c_str(), 0, nullptr, 0, nullptr), OSL_E_POINTER);
    {
        ostrel::standin::Fault fault(ostrel::standin::Call::EnumDeviceInfo, 1, E_OUTOFMEMORY);
        OstrelDeviceReport one;
        EXPECT_EQ(ostrel_walk_devices(key.c_str(), 0, &one, 1, &count), E_OUTOFMEMORY);
        EXPECT_EQ(count, 0u);
    }
    ostrel::standin::RemoveAllDevices();
}

}  // namespace
