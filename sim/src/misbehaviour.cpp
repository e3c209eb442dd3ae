// Faults named on command lines: "checksum", "short", "long",
// "escape[=HRESULT]", "response[=CODE]".
#include <ostrel_sim/virtual_camera.h>

namespace ostrel::sim {

std::optional<Misbehaviour> ParseMisbehaviour(std::string_view text) {
    const size_t eq = text.find('=');
    const std::string_view kind = text.substr(0, eq);
    std::optional<uint32_t> value;
    if (eq != std::string_view::npos) {
        std::string_view digits = text.substr(eq + 1);
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
        if (digits.empty() || digits.size() > 8) return std::nullopt;
        uint32_t v = 0;
        for (char c : digits) {
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
            v = v * 16 + d;
        }
        value = v;
    }
    if (kind == "response") {
        if (value && *value > 0xFFFF) return std::nullopt;
        return Misbehaviour::Response(value ? static_cast<uint16_t>(*value) : Misbehaviour{}.responseCode);
    }
    if (kind == "escape") return Misbehaviour::Fails(value ? static_cast<HRESULT>(*value) : Misbehaviour{}.hr);
    if (value) return std::nullopt;
    if (kind == "checksum") return Misbehaviour::Of(Misbehaviour::Kind::BadCheckByte);
    if (kind == "short") return Misbehaviour::Of(Misbehaviour::Kind::ShortCount);
    if (kind == "long") return Misbehaviour::Of(Misbehaviour::Kind::OverlongCount);
    return std::nullopt;
}

}  // namespace ostrel::sim
