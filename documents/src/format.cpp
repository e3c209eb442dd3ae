#include <ostrel_documents/format.h>
#include <ostrel_protocol/protocol.h>

#include <cstdio>

namespace ostrel::documents {

namespace {

std::string Printf(const char* format, auto... args) {
    char text[128];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

int64_t SignExtend(uint64_t v, size_t size) {
    if (size == 0 || size >= 8) return static_cast<int64_t>(v);
    const uint64_t sign = 1ull << (8 * size - 1);
    return static_cast<int64_t>((v ^ sign) - sign);
}

std::string Named(const char* const* names, uint64_t code) {
    const char* name = model::EnumName(names, code);
    if (name != nullptr) return name;
    return Printf("code %llu", static_cast<unsigned long long>(code));
}

}  // namespace

std::string HexBytes(const uint8_t* bytes, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (i != 0) out += ' ';
        out += Printf("%02X", bytes[i]);
    }
    return out;
}

std::string HexDump(const uint8_t* bytes, size_t size, size_t limit) {
    std::string out;
    const size_t shown = size < limit ? size : limit;
    for (size_t line = 0; line < shown; line += 16) {
        out += Printf("  %06zX ", line);
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < shown) out += Printf(" %02X", bytes[line + i]);
            else out += "   ";
        }
        out += "  |";
        for (size_t i = 0; i < 16 && line + i < shown; ++i) {
            const uint8_t c = bytes[line + i];
            out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    if (shown < size) out += Printf("  ... %zu more bytes\n", size - shown);
    return out;
}

std::string FormatField(model::Format format, const char* const* names, const uint8_t* bytes, size_t size) {
    using model::Format;
    const uint64_t u = LoadLE(bytes, size);
    switch (format) {
        case Format::Unsigned: return Printf("%llu", static_cast<unsigned long long>(u));
        case Format::Signed: return Printf("%lld", static_cast<long long>(SignExtend(u, size)));
        case Format::Percent: return Printf("%llu %%", static_cast<unsigned long long>(u));
        case Format::Celsius: return Printf("%lld C", static_cast<long long>(SignExtend(u, size)));
        case Format::Clock:
            if (size < 6) break;
            return Printf("%04u-%02u-%02u %02u:%02u:%02u", 2000u + bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                          bytes[5]);
        case Format::Shutter:
            if (u == 0) break;
            return Printf("1/%llu s", static_cast<unsigned long long>(u));
        case Format::FNumber: return Printf("f/%llu.%llu", static_cast<unsigned long long>(u / 10),
                                            static_cast<unsigned long long>(u % 10));
        case Format::Tenths: {
            const int64_t t = SignExtend(u, size);
            const int64_t a = t < 0 ? -t : t;
            return Printf("%s%lld.%lld", t < 0 ? "-" : "+", static_cast<long long>(a / 10),
                          static_cast<long long>(a % 10));
        }
        case Format::Version:
            if (size < 3) break;
            return Printf("%u.%u.%u", bytes[0], bytes[1], bytes[2]);
        case Format::Enum: return Named(names, u);
        case Format::Hex: break;
    }
    return HexBytes(bytes, size);
}

std::string FormatSettingValue(uint16_t type, const uint8_t* v, const char* const* names) {
    using namespace model;
    using protocol::kSettingElementSize;
    if (type >= kSettingTypeCount) return "?";
    const size_t size = kSettingElementSize[type];
    const uint64_t u = LoadLE(v, size);
    switch (type) {
        case kTypeInt8:
        case kTypeInt16:
        case kTypeInt32:
        case kTypeInt64: return Printf("%lld", static_cast<long long>(SignExtend(u, size)));
        case kTypeEnum: return names != nullptr ? Named(names, u) : Printf("%llu", static_cast<unsigned long long>(u));
        case kTypeBool: return u != 0 ? "true" : "false";
        case kTypeRatio: {
            const auto num = static_cast<unsigned>(u & 0xFFFF), den = static_cast<unsigned>(u >> 16);
            return den == 1 ? Printf("%u", num) : Printf("%u/%u", num, den);
        }
        case kTypeSize: return Printf("%ux%u", static_cast<unsigned>(u), static_cast<unsigned>(u >> 32));
        default: return Printf("%llu", static_cast<unsigned long long>(u));
    }
}

std::string FormatBytes(uint64_t bytes) {
    if (bytes >= 1000000) return Printf("%.1f MB", static_cast<double>(bytes) / 1e6);
    if (bytes >= 1000) return Printf("%.1f kB", static_cast<double>(bytes) / 1e3);
    return Printf("%llu B", static_cast<unsigned long long>(bytes));
}

}  // namespace ostrel::documents
