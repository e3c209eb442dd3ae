// How the program reports failures, on stderr.
#include "cli.h"

#include <ostrel_cli/results.h>

#include <cstdio>

namespace ostrel::cli {

void ReportFailure(const char* call, int32_t result) {
    std::fprintf(stderr, "ostrel: %s failed: %s\n", call, ResultMessage(result).c_str());
}

void ReportProblem(const std::string& text) { std::fprintf(stderr, "ostrel: %s\n", text.c_str()); }

}  // namespace ostrel::cli
