// The documents' texts: what a user typed (UTF-8) and what a camera sent
// (8-bit bytes) come out of JSON as the characters they are, and nothing
// reaches a terminal raw.
#include <ostrel_documents/value.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ostrel::documents {
namespace {

TEST(Documents, TextsBecomeTheirCharactersInJson) {
    struct Case {
        const char* what;
        Value value;
        const char* json;
    };
    const Case cases[] = {
        // A key typed in UTF-8 came back as two Latin-1 characters ("Ã\x98").
        {"UTF-8 key", Value::Text("\xC3\x98STREL"), "\"\\u00D8STREL\""},
        {"camera byte", Value::CameraText("\xD8STREL"), "\"\\u00D8STREL\""},
        {"camera bytes that look like UTF-8", Value::CameraText("\xC3\x98"), "\"\\u00C3\\u0098\""},
        {"above U+FFFF", Value::Text("\xF0\x9F\x98\x80"), "\"\\uD83D\\uDE00\""},
        {"control characters", Value::Text("\x1B[31m\x7F\x01"), "\"\\u001B[31m\\u007F\\u0001\""},
        {"quotes and escapes", Value::Text("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\""},
        // Bytes of no valid sequence stand for themselves, one each.
        {"stray lead byte", Value::Text("\xC3("), "\"\\u00C3(\""},
        {"overlong slash", Value::Text("\xC0\xAF"), "\"\\u00C0\\u00AF\""},
        {"surrogate half", Value::Text("\xED\xA0\x80"), "\"\\u00ED\\u00A0\\u0080\""},
        {"cut short", Value::Text("\xE2\x82"), "\"\\u00E2\\u0082\""},
        {"not a number", Value::Real(std::nan("")), "null"},
        {"object", Value::Object().Set("k\xC3\xA9", Value::Array().Add(Value::Null()).Add(Value::Bool(true))),
         "{\"k\\u00E9\":[null,true]}"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.Json(), c.json) << c.what;
}

TEST(Documents, PrintableKeepsCharactersAndEscapesControls) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"caf\xC3\xA9 \\\\.\\Usbscan0", "caf\xC3\xA9 \\\\.\\Usbscan0"},
        {"\x1B]0;title\x07", "\\x1B]0;title\\x07"},
        {"\xC2\x9B" "31m", "\\xC2\\x9B31m"},  // the one-character CSI of C1
        {"\xE9t\xE9", "\\xE9t\\xE9"},         // Latin-1 bytes from a camera
        {"a\nb", "a\\x0Ab"},
        {"Cam\xE2\x80\xAEgpj.exe", "Cam\\xE2\\x80\\xAEgpj.exe"},  // a right-to-left override: shown as bytes
        {"\xE2\x81\xA6x\xE2\x81\xA9 \xE2\x80\x8B", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9 \\xE2\\x80\\x8B"},  // isolate, zero width
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // right-to-left letters stay
    };
    for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace ostrel::documents
