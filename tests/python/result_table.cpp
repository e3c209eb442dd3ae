// Prints the C++ layer's result-code table as JSON, for the test that holds
// the Python package's table to it (tables_test.py):
//
//   result_table HIGH... -- CODE...
//
// "known": every code whose upper 16 bits are one of the HIGH words and that
// has a name of its own (not a camera's response code, not one of the names
// for codes the table does not hold), with its name and meaning; "messages":
// the whole message of each CODE. Numbers are hexadecimal.
#include <ostrel/ostrel.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

bool NameOfItsOwn(const char* name) {
    return std::strcmp(name, "CAMERA") != 0 && std::strcmp(name, "S_POSITIVE") != 0 &&
           std::strcmp(name, "PLATFORM_ERROR") != 0;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    std::string known;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const auto high = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 16));
        for (uint32_t low = 0; low <= 0xFFFFu; ++low) {
            const uint32_t code = high << 16 | low;
            const ostrel::ResultInfo info = ostrel::DescribeResult(static_cast<OSL_RESULT>(code));
            if (!NameOfItsOwn(info.name)) continue;
            if (!known.empty()) known += ",\n  ";
            known += Quoted(Hex(code)) + ": [" + Quoted(info.name) + ", " + Quoted(info.meaning) + "]";
        }
    }
    std::string messages;
    for (++i; i < argc; ++i) {
        const auto code = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 16));
        if (!messages.empty()) messages += ",\n  ";
        messages += Quoted(Hex(code)) + ": " + Quoted(ostrel::ResultMessage(static_cast<OSL_RESULT>(code)));
    }
    std::printf("{\"known\": {\n  %s\n},\n\"messages\": {\n  %s\n}}\n", known.c_str(), messages.c_str());
    return 0;
}
