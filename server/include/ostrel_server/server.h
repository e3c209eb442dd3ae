// `ostrel serve`: the cameras of the kit in a browser. An HTTP server on
// one network thread, with one thread per open camera; the API's documents
// are the program's --json documents. docs/serve.md describes the security
// model and the threads.
#pragma once

#include <ostrel/ostrel.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ostrel::server {

struct Config {
    std::string bind;                // empty: 127.0.0.1 and ::1
    uint16_t port = 8470;            // 0: a free port
    std::vector<std::string> keys;   // the cameras served; empty: every camera listed
    std::string tokenFile;           // the token's file (made when missing); empty: a new token per run
    std::chrono::milliseconds cameraIdle{30000};      // a camera nobody used for this long is closed
    std::chrono::milliseconds requestTimeout{10000};  // to read a request, and the longest a write may stall
    std::chrono::milliseconds stopWait{2500};         // a stop waits this long for the cameras to close
    size_t maxConnections = 64;
    size_t maxGuests = 32;           // of those, connections that have not shown a credential yet
    size_t maxViewers = 32;          // per camera
    size_t headerLimit = 8192;       // bytes of a request's header
    size_t bodyLimit = 1024;         // bytes of a request's body
    std::string tlsCert;             // PEM certificate chain: every listener speaks TLS
    std::string tlsKey;              // its PEM private key
    bool insecure = false;           // beyond loopback without TLS, knowingly
    std::string settingsFile;        // --config: options read from this file, below those given
    std::vector<std::string> given;  // the options the command line gave ("--port"), which win over the file's
};

// `ostrel serve --help`: kHelp, then the options.
extern const char kHelp[];

// One option of `ostrel serve`, a row of kOptions: the program's
// command-line parser finds it by name ("--port", also as --port=VALUE),
// refuses a second one unless it is repeatable, and hands its value to
// `apply`, which fills the Config or says what is wrong (a usage error).
struct Option {
    const char* name;   // "--port"
    const char* value;  // "N" in the help
    bool repeatable;
    const char* help;   // its lines in the help ('\n' between them)
    bool (*apply)(Config& config, const std::string& value, std::string* problem);
};
extern const Option kOptions[];
extern const size_t kOptionCount;

// Serves until SIGINT or SIGTERM, then closes every camera: those that do
// not close within `stopWait` are abandoned (named on stderr), as is a
// camera listing that does not end. *running counts the threads so left
// in a kit call (the abandoned cameras, the listing): the caller should
// then end the process without waiting for them or unloading the kit. The
// first line on `out` is the URL to open. Returns the program's exit code:
// 0 after a clean stop, 1 when a camera was abandoned, 2 for a usage
// problem, 5 when the address cannot be bound.
int Serve(const ostrel::Api& api, const Config& config, std::FILE* out, size_t* running = nullptr);

// The options of `config.settingsFile` (when set) into `config`, but for
// those in `config.given`; false with "FILE:LINE: why" in *problem for a
// line that is not a setting of kOptions or has a bad value.
bool ApplySettingsFile(Config* config, std::string* problem);

// `ostrel serve`: serves with the options given (and those of its
// settings file); a camera abandoned at
// the stop ends the process at once (std::_Exit) with the exit code.
int Main(const ostrel::Api& api, const Config& config);

}  // namespace ostrel::server
