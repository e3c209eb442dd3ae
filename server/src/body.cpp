/*
 * Reads one JSON object out of a byte view in a single forward pass. ParseBody holds the grammar
 * and asks the Reader for one token after another; the Reader's only state is its position in the
 * text. Nothing is rewound after a failed text or scalar, so ParseBody gives up at the first one.
 */
#include "body.h"

#include <cctype>

namespace ostrel::server {

namespace {

// Holds a view, not a copy: the bytes must outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    void Blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // On a mismatch only blanks are consumed, so the caller can go on to try another character.
    bool Take(char c) {
        Blank();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool Peek(char c) {
        Blank();
        return i_ < s_.size() && s_[i_] == c;
    }
    bool AtEnd() {
        Blank();
        return i_ == s_.size();
    }

    std::optional<std::string> Text() {
        if (!Take('"')) return std::nullopt;
        std::string out;
        while (i_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return out;
            // The byte is unsigned here, so bytes from 0x80 up pass this test and are kept as they
            // came; only raw control characters are refused.
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) return std::nullopt;
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'u': {
                    // i_ is at most the size here, so the subtraction cannot wrap, and the four
                    // reads below need no bounds check of their own.
                    if (s_.size() - i_ < 4) return std::nullopt;
                    unsigned v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const char h = s_[i_++];
                        const int d = h >= '0' && h <= '9' ? h - '0'
                                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                             : -1;
                        if (d < 0) return std::nullopt;
                        v = v * 16 + static_cast<unsigned>(d);
                    }
                    if (v < 0x20 || v > 0x7E) return std::nullopt;
                    out += static_cast<char>(v);
                    break;
                }
                default: return std::nullopt;  // control characters have no place in a key or a value
            }
        }
        // The bytes ran out before the closing quote.
        return std::nullopt;
    }

    // A number, true, false or null: skipped.
    bool Scalar() {
        Blank();
        const size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                                  s_[i_] == '+' || s_[i_] == '.'))
            ++i_;
        const std::string_view word = s_.substr(start, i_ - start);
        if (word == "true" || word == "false" || word == "null") return true;
        if (word.empty()) return false;
        for (const char c : word)
            if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' ||
                  c == 'E'))
                return false;
        return true;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

std::optional<Body> ParseBody(std::string_view json) {
    Reader r(json);
    Body body;
    if (r.AtEnd()) return body;
    if (!r.Take('{')) return std::nullopt;
    if (!r.Take('}')) {
        // After a comma the loop demands another name, so {"a":1,} is refused at the closing
        // brace.
        do {
            const std::optional<std::string> name = r.Text();
            if (!name || !r.Take(':') || body.count(*name) != 0) return std::nullopt;
            BodyMember m;
            // Peek leaves the quote in place because Text() takes the opening quote itself.
            if (r.Peek('"')) {
                const std::optional<std::string> text = r.Text();
                if (!text) return std::nullopt;
                m.kind = BodyMember::Kind::kText;
                m.text = *text;
            } else if (r.Take('[')) {
                m.kind = BodyMember::Kind::kTexts;
                if (!r.Take(']')) {
                    do {
                        const std::optional<std::string> text = r.Text();
                        if (!text) return std::nullopt;
                        m.texts.push_back(*text);
                    } while (r.Take(','));
                    if (!r.Take(']')) return std::nullopt;
                }
            } else if (!r.Scalar()) {
                // A nested object ends here: Scalar() stops at once on its brace and finds an
                // empty word. An accepted scalar's value is dropped, but its name is stored with
                // kOther, so a repeat of it is still caught.
                return std::nullopt;
            }
            body.emplace(*name, std::move(m));
        } while (r.Take(','));
        if (!r.Take('}')) return std::nullopt;
    }
    if (!r.AtEnd()) return std::nullopt;
    return body;
}

}  // namespace ostrel::server
