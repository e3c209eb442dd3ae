// Result codes of the kit in words: a name, the value in hex and what it
// means for the caller.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::cli {

struct ResultText {
    std::string name;     // e.g. "E_NOINTERFACE", "CAMERA 0x2019 (Device Busy)"
    std::string meaning;  // one sentence
};

ResultText DescribeResult(int32_t result);

// "NAME (0xHHHHHHHH): meaning"
std::string ResultMessage(int32_t result);

}  // namespace ostrel::cli
