// `ostrel devices` says what the device walk judged, on every device of
// discovery's cases: each device's verdict and type, where open stops, and
// which device the key selects.
#include <ostrel_test/discovery_cases.h>

#include <devices.h>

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
                i <= first ? "discovery    " + ostrel::cli::VerdictText(judged[i].judgement) + "\n"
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
