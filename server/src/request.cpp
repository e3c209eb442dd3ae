/*
 * Turns the text of an HTTP request into decisions: it makes and compares tokens, reads query and
 * cookie values, matches Host and Origin against a list, resolves byte ranges and maps a path to a
 * route. The functions share no state, and malformed text is reported through the return value.
 * Some build on others: AllowedHosts makes a list in the form HostAllowed searches, OriginAllowed
 * strips the scheme and hands the rest to HostAllowed, and ResolveRange expects a range as
 * ParseRange fills it in.
 */
#include "request.h"

#include <random>

namespace ostrel::server {

namespace {

// ASCII letters only and independent of the locale; other bytes, also those above 0x7F, pass
// unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Strips spaces and tabs only. The result is a view into the caller's characters, so it must not
// outlive them.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The next '/'-separated part of `path`, removed from it.
std::string_view NextPart(std::string_view& path) {
    // Without a slash the whole rest is the part and `path` becomes empty; a further call then
    // yields an empty part, which ParseTarget reads as absent. "files/7/movie" gives "files", "7",
    // "movie", then "".
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    return part;
}

}  // namespace

std::string NewToken() {
    // std::random_device draws from the system's generator (the kernel's
    // random source, or the processor's); 8 draws of 32 bits.
    std::random_device random;
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        // Each draw becomes eight digits, highest four bits first and with leading zeros kept, so
        // the token has 64 characters whatever the values are.
        const uint32_t v = random();
        for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(v >> shift) & 0xF];
    }
    return token;
}

bool SameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are collected with OR instead of returning at the first one, so for equal
    // lengths the loop runs to the end. Only the length check above leaves early.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> QueryParameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const size_t eq = item.find('=');
        // The first item of that name wins, and one without '=' counts as present with an empty
        // value. In "a=1&token=x", "a" does not match, the view moves past '&', and "token" gives
        // "x". Nothing is percent-decoded here.
        if (item.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : item.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t semi = header.find(';');
        const std::string_view item = Trim(header.substr(0, semi));
        const size_t eq = item.find('=');
        // Unlike a query item, a cookie without '=' is skipped. The split is at the first '=', so
        // a value may itself contain more of them.
        if (eq != std::string_view::npos && Trim(item.substr(0, eq)) == name) return std::string(Trim(item.substr(eq + 1)));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // An escape cut off by the end of the text gives -1 here, the same as a wrong digit,
            // so "%4" is refused without reading past the end. "%41" gives 4 * 16 + 1 = 65, 'A'.
            const int hi = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) return std::nullopt;
            c = hi * 16 + lo;
            i += 2;
        }
        // Applies to literal characters as well as decoded ones, so a raw control byte is refused
        // just like "%0A".
        if (c < 0x20 || c >= 0x7F) return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

std::vector<std::string> AllowedHosts(const std::string& bound, uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    std::vector<std::string> hosts = {"localhost" + p, "127.0.0.1" + p, "[::1]" + p};
    // The three loopback names are in the list already. Another bound address with a colon is IPv6
    // and needs brackets to keep its colons apart from the port's: "fe80::1" with port 8470
    // becomes "[fe80::1]:8470".
    if (!bound.empty() && bound != "localhost" && bound != "127.0.0.1" && bound != "::1")
        hosts.push_back((bound.find(':') != std::string::npos ? "[" + bound + "]" : bound) + p);
    return hosts;
}

bool HostAllowed(std::string_view host, const std::vector<std::string>& allowed) {
    for (const std::string& a : allowed)
        if (EqualNoCase(host, a)) return true;
    return false;
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed, bool tls) {
    const std::string_view kScheme = tls ? "https://" : "http://";
    if (origin.size() <= kScheme.size() || !EqualNoCase(origin.substr(0, kScheme.size()), kScheme)) return false;
    return HostAllowed(origin.substr(kScheme.size()), allowed);
}

bool IsLoopback(std::string_view address) {
    if (address == "::1" || address == "localhost") return true;
    // 127.0.0.0/8, written as four decimal parts.
    if (address.substr(0, 4) != "127.") return false;
    int parts = 0;
    std::string_view rest = address;
    while (true) {
        const size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        const auto n = ParseNumber(part);
        // ParseNumber refuses empty parts and non-digits, so "127..0.1" fails; the size check
        // refuses padded parts such as "0001".
        if (!n || *n > 255 || part.size() > 3) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // Short forms such as "127.1" have fewer than four parts and do not count as loopback.
    return parts == 4;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several underscores. "../a
// b.mp4" loses its two leading dots and becomes "_a_b.mp4".
std::string SafeFileName(std::string_view name, uint32_t handle) {
    std::string out;
    for (const char c : name) {
        if (out.size() == 64) break;
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (out.empty() && c == '.') continue;  // no hidden files, no "." or ".."
        out += plain ? c : '_';
    }
    bool usable = false;
    for (const char c : out) usable = usable || (c != '_' && c != '.');
    if (!usable) return "movie-" + std::to_string(handle) + ".bin";
    return out;
}

std::optional<uint32_t> ParseNumber(std::string_view text) {
    // Ten digits are enough for 4294967295, and the largest ten-digit number fits easily in 64
    // bits, so the loop cannot overflow and the limit is checked once at the end.
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

namespace {

// Up to 19 decimal digits (below 10^19, so no overflow of 64 bits).
std::optional<uint64_t> ParseOffset(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<ByteRange> ParseRange(std::string_view header) {
    header = Trimmed(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size()) return std::nullopt;
    for (size_t i = 0; i < kUnit.size(); ++i)
        if ((header[i] | 0x20) != kUnit[i]) return std::nullopt;  // the unit in any case
    const std::string_view range = Trimmed(header.substr(kUnit.size()));
    if (range.find(',') != std::string_view::npos) return std::nullopt;
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = Trimmed(range.substr(0, dash));
    const std::string_view b = Trimmed(range.substr(dash + 1));
    ByteRange r;
    // For a suffix, `first` stays empty and `last` holds a count: "bytes=-500" gives last = 500. A
    // lone "-" fails because ParseOffset refuses empty text.
    if (a.empty()) {
        r.last = ParseOffset(b);
        if (!r.last) return std::nullopt;
        return r;
    }
    r.first = ParseOffset(a);
    if (!r.first) return std::nullopt;
    if (!b.empty()) {
        r.last = ParseOffset(b);
        // A reversed range such as "5-2" is malformed, not unsatisfiable. ResolveRange relies on
        // this order when it subtracts.
        if (!r.last || *r.last < *r.first) return std::nullopt;
    }
    return r;
}

// Needs a range from ParseRange: when `first` is empty, `last` is read without a check. An empty
// file satisfies no range, which also keeps `size - 1` below from wrapping.
std::optional<ByteSpan> ResolveRange(const ByteRange& range, uint64_t size) {
    if (size == 0) return std::nullopt;
    if (!range.first) {  // the last N bytes, or all of a shorter file
        if (*range.last == 0) return std::nullopt;
        // Capped at the file's size so that the offset cannot wrap: the last 500 bytes of 200 are
        // offset 0, length 200.
        const uint64_t n = *range.last < size ? *range.last : size;
        return ByteSpan{size - n, n};
    }
    if (*range.first >= size) return std::nullopt;
    // An open end, or one past the file, stops at the last byte. The end is inclusive, hence the +
    // 1 for the length: "900-" of 1000 bytes ends at 999 and has length 100.
    const uint64_t last = range.last && *range.last < size ? *range.last : size - 1;
    return ByteSpan{*range.first, last - *range.first + 1};
}

std::string EntityTag(uint32_t handle, uint64_t size, std::string_view captured) {
    static const char kHex[] = "0123456789abcdef";
    std::string tag = "\"" + std::to_string(handle) + "-" + std::to_string(size) + "-";
    for (const char c : captured) {
        // The cast keeps a byte above 0x7F from becoming a negative index where char is signed.
        tag += kHex[static_cast<unsigned char>(c) >> 4];
        tag += kHex[static_cast<unsigned char>(c) & 15];
    }
    return tag + "\"";
}

Target ParseTarget(std::string_view path) {
    Target t;
    if (path == "/") {
        t.route = Route::kPage;
        return t;
    }
    if (path == "/api/capture") {
        t.route = Route::kCaptureAll;
        t.post = true;
        return t;
    }
    constexpr std::string_view kCameras = "/api/cameras";
    if (path.substr(0, kCameras.size()) != kCameras) return t;
    path.remove_prefix(kCameras.size());
    if (path.empty()) {
        t.route = Route::kCameras;
        return t;
    }
    if (path.front() != '/') return t;
    path.remove_prefix(1);
    const std::string_view key = NextPart(path);
    // Decoded only after the split, so a "%2F" inside the key does not start a new part. A failure
    // is held back until the route is known.
    const std::optional<std::string> decoded = PercentDecode(key);
    const std::string_view what = NextPart(path);
    const std::string_view number = NextPart(path);
    const std::string_view action = NextPart(path);
    // More than four parts match no route.
    if (!path.empty()) return t;
    if (number.empty() && action.empty()) {
        if (what == "info") t.route = Route::kInfo;
        else if (what == "settings") t.route = Route::kSettings;
        else if (what == "files") t.route = Route::kFiles;
        else if (what == "live.mjpg") t.route = Route::kMjpeg;
        else if (what == "live") t.route = Route::kLive;
        else if (what == "events") t.route = Route::kEvents;
        else if (what == "capture") {
            t.route = Route::kCapture;
            t.post = true;
        }
    } else if (what == "settings" && number == "values" && action.empty()) {
        t.route = Route::kValues;
    } else if (what == "settings" && action.empty()) {
        // A setting's code as the settings document gives it, or in hexadecimal ("0x500D").
        std::optional<uint32_t> code = ParseNumber(number);
        // ParseNumber has already refused the 'x'. At most four digits follow it, so v stays
        // within 16 bits: "0x500D" goes 5, 80, 1280, 20493. A wrong digit empties `code`, and no
        // route is set.
        if (number.size() > 2 && number.size() <= 6 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) {
            uint32_t v = 0;
            code = v;
            for (const char c : number.substr(2)) {
                const int d = c >= '0' && c <= '9' ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
                if (d < 0) code.reset();
                if (!code) break;
                v = v * 16 + static_cast<uint32_t>(d);
                code = v;
            }
        }
        if (code && *code <= 0xFFFF) {
            t.route = Route::kSet;
            t.post = true;
            t.number = *code;
        }
    } else if (what == "status" && action.empty()) {
        if (const auto n = ParseNumber(number)) {
            t.route = Route::kStatus;
            t.number = *n;
        }
    } else if (what == "files") {
        if (const auto n = ParseNumber(number)) {
            t.number = *n;
            if (action == "movie") t.route = Route::kMovie;
            if (action == "content") t.route = Route::kContent;
            if (action == "thumbnail") t.route = Route::kThumbnail;
            if (action == "clear") {
                t.route = Route::kClear;
                t.post = true;
            }
        }
    }
    // An unknown path stays kNone even when its key is broken; badKey is set only beside a real
    // route, so a caller can tell the two apart.
    if (t.route == Route::kNone) return t;
    if (!decoded || decoded->empty()) {
        t.badKey = true;
        return t;
    }
    t.key = *decoded;
    return t;
}

}  // namespace ostrel::server
