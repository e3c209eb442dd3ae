#include <ostrel_documents/value.h>

#include <charconv>

#include <cmath>
#include <cstdio>

namespace ostrel::documents {

Value Value::Bool(bool value) {
    Value v;
    v.kind_ = Kind::Bool;
    v.boolean_ = value;
    return v;
}

Value Value::Number(uint64_t value) {
    Value v;
    v.kind_ = Kind::Unsigned;
    v.unsigned_ = value;
    return v;
}

Value Value::Signed(int64_t value) {
    Value v;
    v.kind_ = Kind::Signed;
    v.signed_ = value;
    return v;
}

Value Value::Real(double value) {
    Value v;
    v.kind_ = Kind::Real;
    v.real_ = value;
    return v;
}

Value Value::Text(std::string text) {
    Value v;
    v.kind_ = Kind::Text;
    v.text_ = std::move(text);
    return v;
}

Value Value::CameraText(std::string bytes) {
    Value v = Text(std::move(bytes));
    v.encoding_ = Encoding::Bytes;
    return v;
}

Value Value::Array() {
    Value v;
    v.kind_ = Kind::Array;
    return v;
}

Value Value::Object() {
    Value v;
    v.kind_ = Kind::Object;
    return v;
}

Value& Value::Add(Value item) {
    items_.push_back(std::move(item));
    return *this;
}

Value& Value::Set(std::string key, Value value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

const Value* Value::Find(std::string_view key) const {
    for (const Member& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

const Value& Value::operator[](std::string_view key) const {
    static const Value kNull;
    const Value* found = Find(key);
    return found != nullptr ? *found : kNull;
}

namespace {

// The length of the UTF-8 sequence at text[i] and its code point in *cp; 0
// when no valid sequence starts there (continuations 10xxxxxx, no overlong
// form, no surrogate, nothing above U+10FFFF).
size_t Utf8Sequence(std::string_view text, size_t i, uint32_t* cp) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b = byte(i);
    const size_t length = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    uint32_t value = length == 4 ? b & 0x07u : length == 3 ? b & 0x0Fu : b & 0x1Fu;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t c = byte(i + k);
        if ((c & 0xC0) != 0x80) return 0;
        value = value << 6 | (c & 0x3Fu);
    }
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return length;
}

}  // namespace

std::vector<uint32_t> CodePoints(std::string_view text, Value::Encoding encoding) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        uint32_t cp = b;
        const size_t length = encoding == Value::Encoding::Utf8 && b >= 0x80 ? Utf8Sequence(text, i, &cp) : 0;
        out.push_back(length != 0 ? cp : b);  // a byte of no sequence stands for itself
        i += length != 0 ? length : 1;
    }
    return out;
}

namespace {

// Characters that reorder or hide what follows them on a terminal that
// lays text out both ways: the bidirectional marks, embeddings, overrides
// and isolates, and the zero-width ones. A device name with one could pass
// for another ("Cam" U+202E "gpj.exe" shows as "Camexe.jpg").
bool Reorders(uint32_t cp) {
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0x061C || cp == 0xFEFF;
}

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        const size_t length = b >= 0x80 ? Utf8Sequence(text, i, &cp) : 0;
        if (b >= 0x20 && b < 0x7F) {
            out += text[i++];
        } else if (length != 0 && cp >= 0xA0 && !Reorders(cp)) {  // printable: no C1 control, no reordering
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
            ++i;
        }
    }
    return out;
}

namespace {

void Escape(uint32_t unit, std::string& out) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
    out += escaped;
}

void WriteText(const std::string& text, Value::Encoding encoding, std::string& out) {
    out += '"';
    for (const uint32_t cp : CodePoints(text, encoding)) {
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp < 0x7F) out += static_cast<char>(cp);
        else if (cp <= 0xFFFF) Escape(cp, out);
        else {
            Escape(0xD800 + ((cp - 0x10000) >> 10), out);
            Escape(0xDC00 + ((cp - 0x10000) & 0x3FF), out);
        }
    }
    out += '"';
}

}  // namespace

void Value::Write(std::string& out) const {
    switch (kind_) {
        case Kind::Null: out += "null"; return;
        case Kind::Bool: out += boolean_ ? "true" : "false"; return;
        case Kind::Unsigned: out += std::to_string(unsigned_); return;
        case Kind::Signed: out += std::to_string(signed_); return;
        case Kind::Real: {
            if (!std::isfinite(real_)) {  // JSON has no form for these
                out += "null";
                return;
            }
            // The shortest text that reads back as the same number: six
            // significant digits made a time in seconds since 1970 (and any
            // number from a million up) lose its fraction.
            char text[32];
            const std::to_chars_result r = std::to_chars(text, text + sizeof text, real_);
            out.append(text, r.ec == std::errc() ? r.ptr : text);
            return;
        }
        case Kind::Text: WriteText(text_, encoding_, out); return;
        case Kind::Array:
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i != 0) out += ',';
                items_[i].Write(out);
            }
            out += ']';
            return;
        case Kind::Object:
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i != 0) out += ',';
                WriteText(members_[i].first, Encoding::Utf8, out);
                out += ':';
                members_[i].second.Write(out);
            }
            out += '}';
            return;
    }
}

std::string Value::Json() const {
    std::string out;
    Write(out);
    return out;
}

}  // namespace ostrel::documents
