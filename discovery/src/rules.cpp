// The pure half of the rules: what the facts of one device and the key say.
#include <ostrel_discovery/discovery.h>

#include <ostrel_config/config.h>
#include <ostrel_protocol/protocol.h>

#include <cstring>

namespace ostrel::discovery {

const char kVendorMarker[] = OSTREL_VENDOR_MARKER;

namespace {

constexpr char kProductMarker[] = "PID_";
constexpr size_t kProductMarkerLength = sizeof kProductMarker - 1;

// A digital camera by what WIA reports: a named device of the camera type
// with subtype 0 and a PnP identifier that fits the text. False with the
// reason in *refusal for any other device.
bool IsCandidate(const DeviceFacts& facts, Verdict* refusal) {
    if (!facts.nameIsText) *refusal = Verdict::kNoName;
    else if (facts.type != ostrel::protocol::kCameraDeviceType) *refusal = Verdict::kNotCamera;
    else if (!facts.pnpIsText) *refusal = Verdict::kNoPnpId;
    else if (facts.pnpLength >= kIdTextSize) *refusal = Verdict::kIdTooLong;
    else return true;
    return false;
}

}  // namespace

bool IsLongEnoughKey(const char* key) {
    for (uint32_t i = 0; i < OSL_MIN_DEVICE_KEY_LENGTH; ++i)
        if (key[i] == '\0') return false;
    return true;
}

bool NeedsIdText(const DeviceFacts& facts) {
    Verdict refusal;
    return IsCandidate(facts, &refusal);
}

Judgement JudgeDevice(const DeviceFacts& facts, const char* key, const char* vendorMarker) {
    Judgement j;
    // Open refuses a short key before it looks at any device.
    if (key != nullptr && !IsLongEnoughKey(key)) {
        j.verdict = Verdict::kKeyTooShort;
        return j;
    }
    if (!IsCandidate(facts, &j.verdict)) return j;
    j.verdict = Verdict::kSelected;

    const char* text = facts.idText != nullptr ? facts.idText : "";
    if (std::strstr(text, vendorMarker) == nullptr) {
        j.verdict = Verdict::kNoVendorMarker;
        return j;
    }
    const char* marker = std::strstr(text, kProductMarker);
    if (marker == nullptr) {
        j.verdict = Verdict::kNoProductMarker;
        return j;
    }

    // "PID_" and the four product characters; missing ones stay NUL.
    for (size_t i = 0; i < sizeof j.product - 1 && marker[i] != '\0'; ++i) j.product[i] = marker[i];
    const char d2 = j.product[kProductMarkerLength + 1];
    const char d3 = j.product[kProductMarkerLength + 2];
    const char d4 = j.product[kProductMarkerLength + 3];
    if (d4 != '2')
        j.verdict = Verdict::kProductNot2;
    else if (d2 == '2' && (d3 == '5' || d3 == '6'))
        j.verdict = Verdict::kProduct25or26;
    else if (d2 == '4' && (d3 == '0' || d3 == '1'))
        j.verdict = Verdict::kProduct40or41;
    else if (key == nullptr)
        j.verdict = Verdict::kSupported;
    else if (std::strstr(text, key) == nullptr)
        j.verdict = Verdict::kKeyAbsent;
    return j;
}

}  // namespace ostrel::discovery
