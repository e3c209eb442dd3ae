// Prints, for each result code given, what the C++ layer and the server make
// of it, with the result table of the kit in KIT_FOLDER loaded as a program
// loads it, as JSON (for tests/python/tables_test.py):
//
//   server_result_documents KIT_FOLDER CODE...   (codes in hexadecimal)
//
// Per code: the C++ layer's name and meaning (DescribeResult), the message
// of its error category, and the error document the server answers a failed
// kit call with.
#include "camera.h"
#include "answers.h"

#include <ostrel/loader.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: server_result_documents KIT_FOLDER CODE...\n");
        return 2;
    }
    std::string error;
    const ostrel::Library kit(argv[1], &error);
    if (!kit.loaded()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 3;
    }
    std::string out = "{";
    for (int i = 2; i < argc; ++i) {
        const auto code = static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 16)));
        const ostrel::ResultInfo info = ostrel::DescribeResult(code);
        const std::error_code ec = ostrel::MakeErrorCode(code);
        const ostrel::server::ErrorAnswer answer = ostrel::server::ErrorFor(ostrel::server::Failure(
            ostrel::server::FaultOf(code), code, "osl_GetCamStatus2 failed: " + ostrel::ResultMessage(code)));
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
        if (i > 2) out += ",\n ";
        out += Quoted(hex) + ": {\"name\": " + Quoted(info.name) + ", \"meaning\": " + Quoted(info.meaning) +
               ", \"category_message\": " + Quoted(ec.message()) + ", \"error_name\": " +
               Quoted(ostrel::Error(code, "call").name()) + ", \"server_status\": " + std::to_string(answer.status) +
               ", \"server_body\": " + Quoted(answer.body) + "}";
    }
    std::printf("%s}\n", out.c_str());
    return 0;
}
