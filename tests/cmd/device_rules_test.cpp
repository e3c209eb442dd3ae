// Discovery's device rules: the verdict for one device; open takes the device
// that the walk selects, and `ostrel devices` says what the walk judged, on
// every device of discovery's cases.
#include "discovery_cases.h"

#include <devices.h>
#include <ostrel_discovery/discovery.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ostrel::discovery::DeviceFacts;
using ostrel::discovery::JudgeDevice;
using ostrel::discovery::Verdict;

constexpr uint32_t kCamera = 0x00020000;
constexpr const char* kKey = "ABCDEFGHIJKLMNOP";  // 16 characters

// A candidate device whose identifier text is `id`.
DeviceFacts Facts(const char* id) {
    DeviceFacts f;
    f.nameIsText = true;
    f.type = kCamera;
    f.pnpIsText = true;
    f.pnpLength = static_cast<uint32_t>(std::string(id).size());
    f.idText = id;
    return f;
}

TEST(DeviceRules, EachTestHasItsVerdictInOrder) {
    DeviceFacts noName = Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNOP");
    noName.nameIsText = false;
    noName.type = 0;  // the name is judged before the type
    DeviceFacts subtype = Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNOP");
    subtype.type = kCamera | 1;
    DeviceFacts noPnp = Facts("");
    noPnp.pnpIsText = false;
    noPnp.pnpLength = 300;
    DeviceFacts tooLong = Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNOP");
    tooLong.pnpLength = 256;
    DeviceFacts longest = Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNOP");
    longest.pnpLength = 255;

    const struct {
        const char* name;
        DeviceFacts facts;
        const char* key;
        Verdict verdict;
        const char* product;
    } cases[] = {
        {"taken", Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kSelected, "PID_0272"},
        {"short key before every device test", noName, "ABCDEFGHIJKLMNO", Verdict::kKeyTooShort, ""},
        {"short key on a device it would take", Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNO"),
         "ABCDEFGHIJKLMNO", Verdict::kKeyTooShort, ""},
        {"empty key", Facts("USB\\VID_F0CA&PID_0272\\"), "", Verdict::kKeyTooShort, ""},
        {"no name", noName, kKey, Verdict::kNoName, ""},
        {"camera subtype", subtype, kKey, Verdict::kNotCamera, ""},
        {"no PnP id", noPnp, kKey, Verdict::kNoPnpId, ""},
        {"256 characters", tooLong, kKey, Verdict::kIdTooLong, ""},
        {"255 characters", longest, kKey, Verdict::kSelected, "PID_0272"},
        {"no vendor marker", Facts("USB\\VID_F0CB&PID_0272\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kNoVendorMarker, ""},
        {"no product marker", Facts("USB\\VID_F0CA\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kNoProductMarker, ""},
        {"PID_ at the end", Facts("ABCDEFGHIJKLMNOP\\VID_F0CA&PID_"), kKey, Verdict::kProductNot2, "PID_"},
        {"three product characters", Facts("ABCDEFGHIJKLMNOP\\VID_F0CA&PID_027"), kKey, Verdict::kProductNot2,
         "PID_027"},
        {"last digit not 2", Facts("USB\\VID_F0CA&PID_0271\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kProductNot2,
         "PID_0271"},
        {"25", Facts("USB\\VID_F0CA&PID_0252\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kProduct25or26, "PID_0252"},
        {"26", Facts("USB\\VID_F0CA&PID_0262\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kProduct25or26, "PID_0262"},
        {"40", Facts("USB\\VID_F0CA&PID_0402\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kProduct40or41, "PID_0402"},
        {"41", Facts("USB\\VID_F0CA&PID_0412\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kProduct40or41, "PID_0412"},
        {"only the first PID_", Facts("USB\\VID_F0CA&PID_0272&PID_0271\\ABCDEFGHIJKLMNOP"), kKey, Verdict::kSelected,
         "PID_0272"},
        {"key absent", Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNOQ"), kKey, Verdict::kKeyAbsent, "PID_0272"},
        {"key longer than 16 characters", Facts("USB\\VID_F0CA&PID_0272\\ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKLMNOPQ",
         Verdict::kKeyAbsent, "PID_0272"},
        {"no key: the device alone", Facts("USB\\VID_F0CA&PID_0422\\X"), nullptr, Verdict::kSupported, "PID_0422"},
        {"no key: a refused device", Facts("USB\\VID_F0CA&PID_0412\\X"), nullptr, Verdict::kProduct40or41,
         "PID_0412"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ostrel::discovery::Judgement j = JudgeDevice(c.facts, c.key, "VID_F0CA");
        EXPECT_EQ(j.verdict, c.verdict);
        EXPECT_STREQ(j.product, c.product);
    }
}

// Every device of the device manager as the walk judges it for `key`; the
// device types read go to `types`.
std::vector<ostrel::discovery::Judgement> JudgeInstalledDevices(const char* key, std::vector<uint32_t>* types) {
    std::vector<ostrel::discovery::Judgement> judgements;
    ostrel::discovery::Session session;
    EXPECT_EQ(session.Start(), S_OK);
    if (session.manager() == nullptr) return judgements;
    ostrel::discovery::DeviceWalk walk(session.manager());
    EXPECT_EQ(walk.Start(), S_OK);
    ostrel::discovery::Device device;
    while (walk.Next(key, &device)) {
        EXPECT_EQ(device.read(), S_OK);
        judgements.push_back(device.judgement());
        types->push_back(ostrel::discovery::DeviceTypeOf(device.value(ostrel::discovery::kDevType)));
    }
    return judgements;
}

// What `ostrel devices --key KEY` prints for the installed devices.
std::string DevicesOutput(const std::string& key) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(ostrel::cli::Devices(key, out, false), 0);
    std::fclose(out);
    std::string output(text, size);
    std::free(text);
    return output;
}

// The lines `ostrel devices` prints for device `number` (from 1).
std::string DeviceLines(const std::string& output, size_t number) {
    const size_t at = output.find("\n  " + std::to_string(number) + ". ");
    if (at == std::string::npos) return {};
    const size_t next = output.find("\n  " + std::to_string(number + 1) + ". ", at);
    const size_t end = next != std::string::npos ? next : output.find("\nKey ", at);
    return output.substr(at, end + 1 - at);  // with the newline that ends its last line
}

// The device that open connects to when it takes device `index` of the case:
// its identifier is read again and must be a text.
bool Connects(const ostrel::test::Case& c, size_t index) {
    const auto& property = c.devices[index].property;
    return !property || property->id != WIA_DIP_DEV_ID;
}

class Agreement : public ostrel::test::LeakFreeTest {};

TEST_F(Agreement, OpenTakesTheDeviceTheWalkSelectsAndTheProgramSaysSo) {
    for (const ostrel::test::Case& c : ostrel::test::DiscoveryCases()) {
        SCOPED_TRACE(c.name);
        const std::string key =
            ostrel::test::InstallCase(c, {ostrel::test::UniqueKey(), ostrel::test::UniqueKey()});
        // The same devices with the key and with the key one character short.
        for (const std::string& k : {key, key.substr(0, OSL_MIN_DEVICE_KEY_LENGTH - 1)}) {
            SCOPED_TRACE(k);
            std::vector<uint32_t> types;
            const std::vector<ostrel::discovery::Judgement> judged = JudgeInstalledDevices(k.c_str(), &types);
            ASSERT_EQ(judged.size(), c.devices.size());
            size_t first = judged.size();
            for (size_t i = 0; i < judged.size() && first == judged.size(); ++i)
                if (judged[i].verdict == Verdict::kSelected) first = i;

            CamHandle h{};
            const OSL_RESULT opened = osl_CamOpen(k.c_str(), &h);
            if (k.size() < OSL_MIN_DEVICE_KEY_LENGTH) {
                EXPECT_EQ(opened, OSL_E_INVALIDARG);
                for (const ostrel::discovery::Judgement& j : judged) EXPECT_EQ(j.verdict, Verdict::kKeyTooShort);
            } else if (first == judged.size()) {
                EXPECT_EQ(opened, OSL_S_NO_CAMERA);
            } else if (Connects(c, first)) {
                ASSERT_EQ(opened, OSL_S_OK);
                EXPECT_EQ(ostrel::test::TakenTag(h), c.devices[first].tag);
                EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
            } else {
                EXPECT_EQ(opened, OSL_S_NO_CAMERA);  // the first device taken ends the search
            }

            // The program says the same, device by device.
            const std::string output = DevicesOutput(k);
            for (size_t i = 0; i < judged.size(); ++i) {
                SCOPED_TRACE(i + 1);
                const std::string says = i <= first ? "discovery    " + ostrel::cli::VerdictText(judged[i]) + "\n"
                                                    : "(not examined: open stops at device " +
                                                          std::to_string(first + 1) + ")";
                EXPECT_NE(DeviceLines(output, i + 1).find(says), std::string::npos) << output;
                if (i <= first) {
                    // The type shown is the one discovery judged.
                    char type[32];
                    std::snprintf(type, sizeof type, "type         0x%08X", static_cast<unsigned>(types[i]));
                    EXPECT_NE(DeviceLines(output, i + 1).find(type), std::string::npos) << output;
                }
            }
            const std::string summary = first < judged.size()
                                            ? "selects device " + std::to_string(first + 1) + " ("
                                            : "selects no device";
            EXPECT_NE(output.find("Key " + k + " " + summary), std::string::npos) << output;
        }
    }
}

}  // namespace
