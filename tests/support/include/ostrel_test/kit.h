// The kit as the suites reach it at run time, and device keys of the test
// process's own.
#pragma once

#include <ostrel/ostrel.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace ostrel::test {

// The nine libraries loaded once per test process from `directory` (the
// first caller's folder wins). A missing library or export ends the process
// with the loader's message.
inline const ostrel::Api& LoadedKit(const std::string& directory) {
    static const std::unique_ptr<ostrel::Library> library = [&directory] {
        std::string error;
        auto l = std::make_unique<ostrel::Library>(directory, &error);
        if (!l->loaded()) {
            ADD_FAILURE() << error;
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return l;
    }();
    return library->api();
}

// A camera serial, and so a device key, of this test process alone: keys are
// named mutexes that every process sees, and suites run side by side.
// `prefix` (three characters) tells the suites apart, `tag` the cameras of
// one test.
inline std::string ProcessSerial(const char* prefix, char tag) {
#if defined(_WIN32)
    const auto pid = static_cast<unsigned>(_getpid());
#else
    const auto pid = static_cast<unsigned>(getpid());
#endif
    char text[32];
    std::snprintf(text, sizeof text, "%.3s%010uCAM%c", prefix, pid, tag);
    return text;
}

}  // namespace ostrel::test
