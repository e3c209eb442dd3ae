// Discovery's device rules: the verdict for one device; open takes the device
// that the walk selects, on every device of discovery's cases.
#include <ostrel_test/discovery_cases.h>

#include <ostrel_discovery/discovery.h>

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

// The device that open connects to when it takes device `index` of the case:
// its identifier is read again and must be a text.
bool Connects(const ostrel::test::Case& c, size_t index) {
    const auto& property = c.devices[index].property;
    return !property || property->id != WIA_DIP_DEV_ID;
}

class Agreement : public ostrel::test::LeakFreeTest {};

TEST_F(Agreement, OpenTakesTheDeviceTheWalkSelects) {
    ostrel::test::ForEachCaseAndKey([](const ostrel::test::Case& c, const std::string& k) {
        const std::vector<ostrel::test::Judged> judged = ostrel::test::JudgeInstalledDevices(k.c_str());
        ASSERT_EQ(judged.size(), c.devices.size());
        const size_t first = ostrel::test::FirstSelected(judged);

        CamHandle h{};
        const OSL_RESULT opened = osl_CamOpen(k.c_str(), &h);
        if (k.size() < OSL_MIN_DEVICE_KEY_LENGTH) {
            EXPECT_EQ(opened, OSL_E_INVALIDARG);
            for (const ostrel::test::Judged& j : judged) EXPECT_EQ(j.judgement.verdict, Verdict::kKeyTooShort);
        } else if (first == judged.size()) {
            EXPECT_EQ(opened, OSL_S_NO_CAMERA);
        } else if (Connects(c, first)) {
            ASSERT_EQ(opened, OSL_S_OK);
            EXPECT_EQ(ostrel::test::TakenTag(h), c.devices[first].tag);
            EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
        } else {
            EXPECT_EQ(opened, OSL_S_NO_CAMERA);  // the first device taken ends the search
        }
    });
}

}  // namespace
