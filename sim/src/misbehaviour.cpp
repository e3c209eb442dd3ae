// Faults named on command lines: "checksum", "short", "long",
// "escape[=HRESULT]", "response[=CODE]", each with an optional "@N"; and the
// file settings of a camera named in the environment.
#include <ostrel_sim/virtual_camera.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::sim {

namespace {

// A decimal number of at most `digits` digits, or nothing.
std::optional<uint64_t> Decimal(std::string_view text, size_t digits) {
    if (text.empty() || text.size() > digits) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::optional<Misbehaviour> ParseKind(std::string_view text) {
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
    if (kind == "extra") return Misbehaviour::Of(Misbehaviour::Kind::ExtraBytes);
    if (kind == "hang") return Misbehaviour::Of(Misbehaviour::Kind::NoCompletion);
    if (kind == "flood") return Misbehaviour::Of(Misbehaviour::Kind::Flood);
    return std::nullopt;
}

}  // namespace

std::optional<Misbehaviour> ParseMisbehaviour(std::string_view text) {
    const size_t at = text.find('@');
    std::optional<Misbehaviour> m = ParseKind(text.substr(0, at));
    if (!m || at == std::string_view::npos) return m;
    const std::optional<uint64_t> after = Decimal(text.substr(at + 1), 9);
    if (!after) return std::nullopt;
    m->after = static_cast<uint32_t>(*after);
    return m;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

void ApplyFileSettings(std::string_view text, std::vector<File>& files) {
    if (text.empty()) return;
    for (const std::string_view entry : Split(text, ',')) {
        const std::vector<std::string_view> parts = Split(entry, ':');
        const size_t n = parts.size();
        const auto handle = n >= 3 && n <= 4 ? Decimal(parts[0], 10) : std::nullopt;
        const auto size = n >= 3 ? Decimal(parts[2], 10) : std::nullopt;
        const auto served = n == 4 ? Decimal(parts[3], 19) : std::nullopt;
        const bool typeOk = n >= 3 && !parts[1].empty() && parts[1].size() <= 3;
        if (!handle || *handle > UINT32_MAX || !size || *size > UINT32_MAX || !typeOk || (n == 4 && !served))
            throw std::invalid_argument("'" + std::string(entry) + "' is not HANDLE:TYPE:SIZE[:SERVED]");
        File f;
        f.handle = static_cast<uint32_t>(*handle);
        f.type = std::string(parts[1]);
        char name[32];
        std::snprintf(name, sizeof name, "OST_%04u.", f.handle);
        f.name = name + f.type;
        f.captured = "2026-12-01 10:30:00";
        f.size = static_cast<uint32_t>(*size);
        f.served = served;
        if (f.IsMovie()) {
            f.width = 1920;
            f.height = 1080;
        }
        bool replaced = false;
        for (File& old : files)
            if (old.handle == f.handle) {
                old = f;
                replaced = true;
            }
        if (!replaced) files.push_back(std::move(f));
    }
}

}  // namespace ostrel::sim
