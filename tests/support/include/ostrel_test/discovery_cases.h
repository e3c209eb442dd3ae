// The devices of discovery's cases: which WIA device osl_CamOpen takes for a
// key, by device type, vendor marker, product digit rules, key match,
// identifier length and the order of the devices. Shared by the tests of open
// (tests/cmd) and of `ostrel devices` (tests/cli), which must agree with the
// device walk on every case.
#pragma once

#include <ostrel_discovery/discovery.h>
#include <ostrel_test/standin_devices.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

using ostrel::standin::Property;

// One device of a case. Texts may hold {K} (the key), {k} (the key in lower
// case), {O} (a key of no device) and {V} (the vendor marker).
struct Device {
    std::string pnp;
    std::optional<Property> property = {};  // replaces the camera's property
    DWORD tag = 1;
    size_t padTo = 0;  // pad the identifier with 'X' to this length
    std::string tail = {};  // then append this
};

struct Case {
    const char* name;
    std::vector<Device> devices;
    OSL_RESULT expected;
    DWORD takenTag = 1;       // the device taken when the open succeeds
    std::string key = "{K}";  // the key passed to open
};

inline std::string Expand(std::string text, const std::string& key, const std::string& otherKey) {
    const std::pair<const char*, std::string> fields[] = {
        {"{K}", key}, {"{k}", Lower(key)}, {"{O}", otherKey}, {"{V}", ostrel::test::kVendor}};
    for (const auto& [field, value] : fields)
        for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
            text.replace(at, std::strlen(field), value);
    return text;
}

inline Property TypeOf(VARTYPE vt, int64_t value) { return Property::Number(WIA_DIP_DEV_TYPE, vt, value); }

// The cases, in a fixed order; the keys are expanded per run.
inline const std::vector<Case>& DiscoveryCases() {
    static const std::vector<Case> cases = [] {
        const std::string camera = "USB\\{V}&PID_0272\\{K}";
        return std::vector<Case>{
            // Product digit rules: d4 must be 2; d2 d3 of 25, 26, 40 and 41 are refused.
            {"product 0272", {{"USB\\{V}&PID_0272\\{K}"}}, OSL_S_OK},
            {"product 0422", {{"USB\\{V}&PID_0422\\{K}"}}, OSL_S_OK},
            {"product 0252", {{"USB\\{V}&PID_0252\\{K}"}}, OSL_S_NO_CAMERA},
            {"product 0262", {{"USB\\{V}&PID_0262\\{K}"}}, OSL_S_NO_CAMERA},
            {"product 0402", {{"USB\\{V}&PID_0402\\{K}"}}, OSL_S_NO_CAMERA},
            {"product 0412", {{"USB\\{V}&PID_0412\\{K}"}}, OSL_S_NO_CAMERA},
            {"product 0271", {{"USB\\{V}&PID_0271\\{K}"}}, OSL_S_NO_CAMERA},
            {"fewer than four characters after PID_", {{"USB\\{K}\\{V}&PID_02"}}, OSL_S_NO_CAMERA},
            {"PID_ at the very end", {{"USB\\{K}\\{V}&PID_"}}, OSL_S_NO_CAMERA},
            {"only the first PID_ is judged (refused)", {{"USB\\{V}&PID_0271&PID_0272\\{K}"}}, OSL_S_NO_CAMERA},
            {"only the first PID_ is judged (taken)", {{"USB\\{V}&PID_0272&PID_0271\\{K}"}}, OSL_S_OK},
            {"no product marker", {{"USB\\{V}&{K}"}}, OSL_S_NO_CAMERA},
            // Vendor marker.
            {"another vendor", {{"USB\\VID_0000&PID_0272\\{K}"}}, OSL_S_NO_CAMERA},
            {"PID_ without the vendor marker", {{"USB\\PID_0272\\{K}"}}, OSL_S_NO_CAMERA},
            {"vendor marker after the product marker", {{"USB\\PID_0272&{V}\\{K}"}}, OSL_S_OK},
            // Key match, on the upper-cased identifier.
            {"key across the vendor and product markers",
             {{"USB\\{V}&PID_0272&{K}"}},
             OSL_S_OK,
             1,
             "{V}&PID_0272&{K}"},
            {"key at the start of the identifier", {{"{K}\\{V}&PID_0272"}}, OSL_S_OK},
            {"key not in the identifier", {{"USB\\{V}&PID_0272\\{O}"}}, OSL_S_NO_CAMERA},
            {"identifier upper-cased before the key test", {{"usb\\{V}&pid_0272\\{k}"}}, OSL_S_OK},
            {"lower-case key matches no device", {{"USB\\{V}&PID_0272\\{k}"}}, OSL_S_NO_CAMERA, 1, "{k}"},
            // Device type and property types.
            {"camera subtype not 0", {{camera, TypeOf(VT_I4, 0x00020001)}}, OSL_S_NO_CAMERA},
            {"scanner", {{camera, TypeOf(VT_I4, 0x00010000)}}, OSL_S_NO_CAMERA},
            {"type taken as a number whatever its tag", {{camera, TypeOf(VT_UI4, 0x00020000)}}, OSL_S_OK},
            {"type tagged as a 64-bit number", {{camera, TypeOf(VT_I8, 0x00020000)}}, OSL_S_OK},
            {"empty type", {{camera, TypeOf(VT_EMPTY, 0)}}, OSL_S_NO_CAMERA},
            {"device name not a text", {{camera, Property::Number(WIA_DIP_DEV_NAME, VT_I4, 7)}}, OSL_S_NO_CAMERA},
            {"PnP identifier not a text",
             {{camera, Property::Number(WIA_DIP_PNP_ID, VT_I4, 7)}},
             OSL_S_NO_CAMERA},
            {"PnP identifier a null text", {{camera, Property::NullText(WIA_DIP_PNP_ID)}}, OSL_S_NO_CAMERA},
            // The taken device's identifier is read again; without a text there
            // is no device to create, and the search ends there.
            {"device identifier not a text",
             {{camera, Property::Number(WIA_DIP_DEV_ID, VT_I4, 7), 1}, {camera, {}, 2}},
             OSL_S_NO_CAMERA},
            {"device identifier a null text",
             {{camera, Property::NullText(WIA_DIP_DEV_ID), 1}, {camera, {}, 2}},
             OSL_S_NO_CAMERA},
            // Identifier length: 255 characters fit the 256-byte text, 256 do not.
            {"PnP identifier of 255 characters", {{camera + "\\", {}, 1, 255}}, OSL_S_OK},
            {"PnP identifier of 256 characters", {{camera + "\\", {}, 1, 256}}, OSL_S_NO_CAMERA},
            {"255 characters ending in PID_ and two digits",
             {{"USB\\{K}\\{V}&", {}, 1, 249, "PID_02"}},
             OSL_S_NO_CAMERA},
            {"PnP identifier of 1000 characters, then a camera",
             {{camera + "\\", {}, 1, 1000}, {camera, {}, 2}},
             OSL_S_OK,
             2},
            // Order.
            {"no devices", {}, OSL_S_NO_CAMERA},
            {"two cameras: the first is taken",
             {{"USB\\{V}&PID_0272\\{K}", {}, 1}, {"USB\\{V}&PID_0422\\{K}", {}, 2}},
             OSL_S_OK,
             1},
            {"skipped devices before the camera",
             {{"USB\\{V}&PID_0271\\{K}", {}, 1},
              {camera, TypeOf(VT_I4, 0x00010000), 2},
              {"USB\\{V}&PID_0272\\{O}", {}, 3},
              {camera + "&MI_00", {}, 4},
              {camera, {}, 5}},
             OSL_S_OK,
             4},
        };
    }();
    return cases;
}

// The keys of one run of a case: `key` selects, `other` is a key of no device.
struct CaseKeys {
    std::string key;
    std::string other;
};

// Replaces the device table with the case's devices; returns the key to open.
inline std::string InstallCase(const Case& c, const CaseKeys& keys) {
    ostrel::standin::RemoveAllDevices();
    for (const Device& d : c.devices) {
        std::string pnp = Expand(d.pnp, keys.key, keys.other);
        if (d.padTo != 0) pnp.resize(d.padTo, 'X');
        pnp += d.tail;
        ostrel::standin::DeviceConfig setup = TaggedCamera(pnp, d.tag);
        if (d.property) SetProperty(setup, *d.property);
        ostrel::standin::AddDevice(setup);
    }
    return Expand(c.key, keys.key, keys.other);
}

// Runs `check(c, key)` for every case, installed in turn, with its key and
// with the key one character short (the same devices; open refuses the key).
template <typename Check>
void ForEachCaseAndKey(Check&& check) {
    for (const Case& c : DiscoveryCases()) {
        SCOPED_TRACE(c.name);
        const std::string key = InstallCase(c, {UniqueKey(), UniqueKey()});
        for (const std::string& k : {key, key.substr(0, OSL_MIN_DEVICE_KEY_LENGTH - 1)}) {
            SCOPED_TRACE(k);
            check(c, k);
        }
    }
}

// What the device walk makes of each installed device for `key`: the
// judgement and the device type it read.
struct Judged {
    ostrel::discovery::Judgement judgement;
    uint32_t type = 0;
};

inline std::vector<Judged> JudgeInstalledDevices(const char* key) {
    std::vector<Judged> judged;
    ostrel::discovery::Session session;
    EXPECT_EQ(session.Start(), S_OK);
    if (session.manager() == nullptr) return judged;
    ostrel::discovery::DeviceWalk walk(session.manager());
    EXPECT_EQ(walk.Start(), S_OK);
    ostrel::discovery::Device device;
    while (walk.Next(key, &device)) {
        EXPECT_EQ(device.read(), S_OK);
        judged.push_back(
            {device.judgement(), ostrel::discovery::DeviceTypeOf(device.value(ostrel::discovery::kDevType))});
    }
    return judged;
}

// The index of the first device the walk selects; judged.size() when none.
inline size_t FirstSelected(const std::vector<Judged>& judged) {
    for (size_t i = 0; i < judged.size(); ++i)
        if (judged[i].judgement.verdict == ostrel::discovery::Verdict::kSelected) return i;
    return judged.size();
}

}  // namespace ostrel::test
