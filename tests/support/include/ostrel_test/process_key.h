// Device keys (camera serials) of the running process alone: a key names a
// mutex that every process of the machine sees, and suites, benchmarks and
// other runs go side by side.
#pragma once

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace ostrel::test {

// `prefix` (three or more of A-Z and 0-9) tells the suites apart, `n` the
// keys of one suite. The key is 18 or more characters of A-Z and 0-9: a
// camera serial (16 or more), with room for tests that open by a part of it.
inline std::string ProcessKey(const char* prefix, unsigned n) {
#if defined(_WIN32)
    const auto pid = static_cast<unsigned>(_getpid());
#else
    const auto pid = static_cast<unsigned>(getpid());
#endif
    char text[48];
    std::snprintf(text, sizeof text, "%s%010uN%04u", prefix, pid, n % 10000u);
    return text;
}

}  // namespace ostrel::test
