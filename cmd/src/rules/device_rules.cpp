#include "device_rules.h"

#include <ostrel_config/config.h>
#include <ostrel_protocol/protocol.h>

#include <cstring>

namespace ostrel::cmd {

const char kVendorMarker[] = OSTREL_VENDOR_MARKER;

namespace {

constexpr char kProductMarker[] = "PID_";
constexpr size_t kProductMarkerLength = sizeof kProductMarker - 1;

// A digital camera by what WIA reports: a named device of the camera type
// with subtype 0 and a PnP identifier.
Verdict CandidateVerdict(const DeviceFacts& facts) {
    if (!facts.nameIsText) return Verdict::kNoName;
    if (facts.type != ostrel::protocol::kCameraDeviceType) return Verdict::kNotCamera;
    if (!facts.pnpIsText) return Verdict::kNoPnpId;
    if (facts.pnpLength >= kIdTextSize) return Verdict::kIdTooLong;
    return Verdict::kTaken;
}

}  // namespace

bool IsLongEnoughKey(const char* key) {
    for (uint32_t i = 0; i < OSL_MIN_DEVICE_KEY_LENGTH; ++i)
        if (key[i] == '\0') return false;
    return true;
}

bool NeedsIdText(const DeviceFacts& facts) { return CandidateVerdict(facts) == Verdict::kTaken; }

Judgement JudgeDevice(const DeviceFacts& facts, const char* key, const char* vendorMarker) {
    Judgement j;
    // Open refuses a short key before it looks at any device.
    if (key != nullptr && !IsLongEnoughKey(key)) {
        j.verdict = Verdict::kKeyTooShort;
        return j;
    }
    j.verdict = CandidateVerdict(facts);
    if (j.verdict != Verdict::kTaken) return j;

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

}  // namespace ostrel::cmd
