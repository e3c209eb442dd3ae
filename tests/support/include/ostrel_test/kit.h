// The kit as the suites reach it at run time.
#pragma once

#include <ostrel/loader.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace ostrel::test
