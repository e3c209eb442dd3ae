// Devices, keys and record checks for the tests of open, discovery and
// `ostrel devices` that run against the Linux stand-in.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_platform/platform.h>
#include <ostrel_standin/control.h>
#include <ostrel_test/escape_camera.h>
#include <ostrel_test/camera_pnp.h>
#include <ostrel_test/handle_checks.h>
#include <ostrel_test/leak_check.h>
#include <ostrel_test/process_key.h>
#include <ostrel_test/scripted_camera.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ostrel::test {

inline const std::string kVendor = OSTREL_VENDOR_MARKER;

inline std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A device key of this process alone (keys name machine-wide mutexes, and the
// tests run in parallel processes): upper case, at least 16 characters.
inline std::string UniqueKey(const char* tag = "") {
    static unsigned serial = 0;
    return ProcessKey("OSLKEY", serial++) + tag;
}

// Replaces (or adds) one property of a device.
inline void SetProperty(ostrel::standin::DeviceConfig& setup, const ostrel::standin::Property& property) {
    for (ostrel::standin::Property& p : setup.properties) {
        if (p.id == property.id) {
            p = property;
            return;
        }
    }
    setup.properties.push_back(property);
}

// A camera whose escape call reports `tag` as its byte count, so a test can
// tell which device an open took.
inline ostrel::standin::DeviceConfig TaggedCamera(const std::string& pnp, DWORD tag) {
    return ostrel::test::EscapeCamera("{CMDTEST}\\" + std::to_string(tag) + "\\" + pnp, pnp,
                                 [tag](DWORD, const BYTE*, DWORD, BYTE*, DWORD, DWORD* actual) {
                                     if (actual != nullptr) *actual = tag;
                                     return S_OK;
                                 });
}

inline ostrel::standin::DeviceId AddCamera(const std::string& pnp, DWORD tag = 1) {
    return ostrel::standin::AddDevice(TaggedCamera(pnp, tag));
}

// The tag of the camera that an open handle holds, through its interface.
inline DWORD TakenTag(const CamHandle& h) {
    if (h.extras == nullptr) return 0;
    BYTE in[OSL_REQUEST_HEADER_SIZE] = {};
    BYTE out[OSL_RESPONSE_HEADER_SIZE] = {};
    DWORD actual = 0;
    static_cast<IWiaItemExtras*>(h.extras)->Escape(ESCAPE_PTP_VENDOR_COMMAND, in, sizeof in, out, sizeof out,
                                                   &actual);
    return actual;
}

inline bool AllZero(const CamHandle& h) {
    static const CamHandle zero{};
    return std::memcmp(&h, &zero, sizeof h) == 0;
}

using ostrel::test::ExpectSizesAndBookkeeping;

inline void ExpectOpenRecord(const CamHandle& h, bool buffers = true, bool mutex = true) {
    EXPECT_NE(h.extras, nullptr);
    EXPECT_EQ(h.mutex != nullptr, mutex);
    EXPECT_EQ(h.smallRequest != nullptr, buffers);
    EXPECT_EQ(h.smallResponse != nullptr, buffers);
    EXPECT_EQ(h.largeRequest != nullptr, buffers);
    EXPECT_EQ(h.largeResponse != nullptr, buffers);
    ExpectSizesAndBookkeeping(h);
}

}  // namespace ostrel::test
