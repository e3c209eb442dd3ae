// Every test program (and every process it starts) keeps its named mutexes
// in a runtime folder of the build's, never in the user's real one: the
// stand-in looks at $XDG_RUNTIME_DIR first. Set before main, so that the
// folder is in place before the first mutex. A folder a test chose for a
// process it starts (any value but the user's runtime folder) is kept.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#ifndef OSTREL_TEST_RUNTIME_DIR
#error "OSTREL_TEST_RUNTIME_DIR must name the tests' runtime folder"
#endif

namespace {

[[maybe_unused]] const bool g_runtimeFolder = [] {
    const char* current = std::getenv("XDG_RUNTIME_DIR");
    if (current != nullptr && *current != '\0' && current != "/run/user/" + std::to_string(geteuid())) return true;
    mkdir(OSTREL_TEST_RUNTIME_DIR, 0700);
    chmod(OSTREL_TEST_RUNTIME_DIR, 0700);
    return setenv("XDG_RUNTIME_DIR", OSTREL_TEST_RUNTIME_DIR, 1) == 0;
}();

}  // namespace
