// A JSON value held in memory: null, booleans, numbers, texts, arrays and
// objects whose members keep the order they were set in. The documents are
// built as values first, so that one builder serves their JSON text and any
// other rendering of the same data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::documents {

class Value {
public:
    enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Real, Text, Array, Object };
    // How the bytes of a text stand for characters.
    enum class Encoding : uint8_t {
        Utf8,   // written by the program or its user: UTF-8; a byte that starts no
                // valid UTF-8 sequence stands for itself (U+0080..U+00FF)
        Bytes,  // sent by a camera: 8-bit, every byte stands for itself (U+0000..U+00FF)
    };
    using Member = std::pair<std::string, Value>;

    Value() = default;  // null
    static Value Null() { return {}; }
    static Value Bool(bool value);
    static Value Number(uint64_t value);
    static Value Signed(int64_t value);
    static Value Real(double value);
    static Value Text(std::string text);        // Encoding::Utf8
    static Value CameraText(std::string bytes);  // Encoding::Bytes
    static Value Array();
    static Value Object();

    // Appends to an array / sets the next member of an object (a key set
    // twice is kept twice: callers set each key once). Returns *this.
    Value& Add(Value item);
    Value& Set(std::string key, Value value);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool boolean() const { return boolean_; }
    uint64_t number() const { return unsigned_; }
    int64_t signed_number() const { return signed_; }
    double real() const { return real_; }
    const std::string& text() const { return text_; }  // the bytes as given
    Encoding encoding() const { return encoding_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<Member>& members() const { return members_; }

    // The member `key` of an object; null when absent or not an object.
    const Value* Find(std::string_view key) const;
    // The member `key`, or a null value.
    const Value& operator[](std::string_view key) const;

    // The JSON text on one line, ASCII only: every character outside
    // printable ASCII is escaped as \uXXXX (surrogate pairs above U+FFFF).
    std::string Json() const;

private:
    void Write(std::string& out) const;

    Kind kind_ = Kind::Null;
    Encoding encoding_ = Encoding::Utf8;
    bool boolean_ = false;
    uint64_t unsigned_ = 0;
    int64_t signed_ = 0;
    double real_ = 0;
    std::string text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

// The characters of a text, one code point each, as the encoding reads them.
std::vector<uint32_t> CodePoints(std::string_view text, Value::Encoding encoding);

// A text made safe for a terminal: printable ASCII and printable UTF-8
// characters as they are, every other byte as \xHH (so no control character,
// escape sequence, stray byte or character that reorders or hides the text
// after it, such as a right-to-left override, reaches a terminal raw).
std::string Printable(std::string_view text);

}  // namespace ostrel::documents
