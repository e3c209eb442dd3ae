// The JSON bodies that the API's POST routes take: an object whose members
// are texts or arrays of texts. A pure function over the body's bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::server {

struct BodyMember {
    enum class Kind { kText, kTexts, kOther } kind = Kind::kOther;
    std::string text;                // kText
    std::vector<std::string> texts;  // kTexts
};
using Body = std::map<std::string, BodyMember>;

// The members of a JSON object; an empty body is an empty object. nullopt
// for anything that is not one well-formed object (trailing bytes, a member
// named twice, nesting deeper than an array of texts, a text with a control
// character or an escape outside printable ASCII).
std::optional<Body> ParseBody(std::string_view json);

}  // namespace ostrel::server
