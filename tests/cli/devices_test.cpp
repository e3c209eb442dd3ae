// `ostrel devices` says what the device walk judged, on every device of
// discovery's cases: each device's verdict and type, where open stops, and
// which device the key selects. The program shows the camera listing's
// walk (ostrel_walk_devices, linked here): its verdicts are held to the
// discovery module's own judgement.
#include <ostrel_test/discovery_cases.h>

#include <devices.h>
#include <ostrel/ostrel.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// What `ostrel devices --key KEY` prints for the installed devices.
std::string DevicesOutput(const std::string& key) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(ostrel::cli::Devices(ostrel::LinkedApiWithDevices(), key, out, false), 0);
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

// The words for a verdict of the discovery module.
std::string Why(const ostrel::discovery::Judgement& j) {
    using ostrel::discovery::Verdict;
    const std::string product = j.product + 4;
    switch (j.verdict) {
        case Verdict::kSelected: return "selected by the key";
        case Verdict::kKeyTooShort: return "not examined: open refuses a key of fewer than 16 characters";
        case Verdict::kNoName: return "skipped: the device has no name";
        case Verdict::kNotCamera: return "skipped: not a digital camera";
        case Verdict::kNoPnpId: return "skipped: no PnP identifier";
        case Verdict::kIdTooLong: return "skipped: its PnP identifier has 256 characters or more";
        case Verdict::kNoVendorMarker: return std::string("skipped: no vendor marker ") + ostrel::discovery::kVendorMarker;
        case Verdict::kNoProductMarker: return "skipped: no product marker PID_";
        case Verdict::kProductNot2: return "skipped: product " + product + " is not supported (its last digit is not 2)";
        case Verdict::kProduct25or26:
        case Verdict::kProduct40or41: return "skipped: product " + product + " is not supported";
        case Verdict::kKeyAbsent: return "a supported camera, but the key does not occur in its PnP id";
        case Verdict::kSupported: return "a supported camera";
    }
    return "?";
}

class DevicesCommand : public ostrel::test::LeakFreeTest {};

TEST_F(DevicesCommand, SaysWhatTheWalkJudgedOnEveryDevice) {
    ostrel::test::ForEachCaseAndKey([](const ostrel::test::Case& c, const std::string& k) {
        const std::vector<ostrel::test::Judged> judged = ostrel::test::JudgeInstalledDevices(k.c_str());
        ASSERT_EQ(judged.size(), c.devices.size());
        const size_t first = ostrel::test::FirstSelected(judged);
        const std::string output = DevicesOutput(k);
        for (size_t i = 0; i < judged.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const std::string says =
                i <= first ? "discovery    " + Why(judged[i].judgement) + "\n"
                           : "(not examined: open stops at device " + std::to_string(first + 1) + ")";
            EXPECT_NE(DeviceLines(output, i + 1).find(says), std::string::npos) << output;
            if (i <= first) {
                // The type shown is the one discovery judged.
                char type[32];
                std::snprintf(type, sizeof type, "type         0x%08X", static_cast<unsigned>(judged[i].type));
                EXPECT_NE(DeviceLines(output, i + 1).find(type), std::string::npos) << output;
            }
        }
        const std::string summary = first < judged.size()
                                        ? "selects device " + std::to_string(first + 1) + " ("
                                        : "selects no device";
        EXPECT_NE(output.find("Key " + k + " " + summary), std::string::npos) << output;
    });
}

}  // namespace
