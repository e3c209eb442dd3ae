// `ostrel serve`'s command line.
#include <ostrel_server/server.h>

#include "request.h"
#include "settings_file.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace ostrel::server {

const char kSynopsis[] =
    "serve [--config FILE] [--port N] [--bind ADDR] [--key KEY]... [--camera-idle S] [--request-timeout S] "
    "[--token-file FILE]";
const char kHelp[] =
    "Serves the cameras to a browser: live view, state, settings, files, downloads.\n"
    "The first line printed is the address to open, with a ticket that its first\n"
    "load exchanges for the browser's session; the second is the token (for\n"
    "programs: Authorization: Bearer TOKEN; for another browser: the form at /).\n"
    "  --config FILE         read these options from FILE first, one `NAME = VALUE` a\n"
    "                        line (names without their dashes); the command line's win\n"
    "  --port N              port to listen on (default 8470; 0 takes a free one)\n"
    "  --bind ADDR           address to listen on (default 127.0.0.1 and ::1); any\n"
    "                        other than this machine's loopback prints a warning\n"
    "  --key KEY             serve this camera (repeatable; default: every camera listed)\n"
    "  --camera-idle S       close a camera nobody used for S seconds (default 30)\n"
    "  --request-timeout S   seconds a request may take to arrive, and a write to\n"
    "                        stall (default 10)\n"
    "  --token-file FILE     keep the token in FILE (made 0600 with a new token when\n"
    "                        missing; refused when others may read it); nothing\n"
    "                        secret is printed then. Without it the token is read\n"
    "                        from $CREDENTIALS_DIRECTORY/ostrel-token when that exists\n"
    "Ctrl-C or SIGTERM stop it: the cameras are closed and their keys freed.\n";

namespace {

std::optional<std::chrono::milliseconds> Seconds(const std::string& text) {
    // Decimal seconds with up to three places: "0.5", "30".
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (part.size() > 3 || (whole.empty() && part.empty())) return std::nullopt;
    const auto w = whole.empty() ? std::optional<uint32_t>(0) : ParseNumber(whole);
    while (part.size() < 3) part += '0';
    const auto p = ParseNumber(part);
    if (!w || !p || *w > 86400) return std::nullopt;
    const auto ms = std::chrono::milliseconds(static_cast<int64_t>(*w) * 1000 + *p);
    if (ms.count() == 0) return std::nullopt;
    return ms;
}

bool PrintableKey(const std::string& key) {
    if (key.size() < 16 || key.size() > 255) return false;
    for (const char c : key)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

bool ParseArguments(const std::vector<std::string>& args, Config* config, std::string* problem, bool* help) {
    *help = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string w = args[i];
        std::optional<std::string> inlineValue;
        if (const size_t eq = w.find('='); w.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = w.substr(eq + 1);
            w = w.substr(0, eq);
        }
        if (w == "-h" || w == "--help") {
            *help = true;
            continue;
        }
        if (w != "--port" && w != "--bind" && w != "--key" && w != "--camera-idle" && w != "--request-timeout" &&
            w != "--token-file") {
            *problem = w.rfind("-", 0) == 0 ? "serve: unknown option " + w : "serve takes no arguments (" + w + ")";
            return false;
        }
        if (!inlineValue && i + 1 >= args.size()) {
            *problem = w + " needs a value";
            return false;
        }
        const std::string v = inlineValue ? *inlineValue : args[++i];
        if (w == "--port") {
            const auto n = ParseNumber(v);
            if (!n || *n > 65535) {
                *problem = "--port needs a number from 0 to 65535, not '" + v + "'";
                return false;
            }
            config->port = static_cast<uint16_t>(*n);
        } else if (w == "--bind") {
            if (v.empty()) {
                *problem = "--bind needs an address";
                return false;
            }
            config->bind = v;
        } else if (w == "--token-file") {
            if (v.empty()) {
                *problem = "--token-file needs a file name";
                return false;
            }
            config->tokenFile = v;
        } else if (w == "--key") {
            if (!PrintableKey(v)) {
                *problem = "--key needs 16 to 255 printable characters, not '" + v + "'";
                return false;
            }
            config->keys.push_back(v);
        } else {
            const auto s = Seconds(v);
            if (!s) {
                *problem = w + " needs seconds (up to three decimals, more than 0), not '" + v + "'";
                return false;
            }
            (w == "--camera-idle" ? config->cameraIdle : config->requestTimeout) = *s;
        }
    }
    return true;
}

namespace {

bool TakesValue(const std::string& name) { return name != "--help"; }

// `args` with the settings of `--config FILE` (taken out of them) before
// them, less those the command line gives itself. Each setting is checked
// alone first, so that a bad one is named by its line.
bool WithSettingsFile(std::vector<std::string>* args, std::string* problem) {
    std::string path;
    std::vector<std::string> rest;
    bool found = false;
    for (size_t i = 0; i < args->size(); ++i) {
        const std::string& a = (*args)[i];
        if (a == "--") {
            rest.insert(rest.end(), args->begin() + static_cast<std::ptrdiff_t>(i), args->end());
            break;
        }
        if (a == "--config" || a.rfind("--config=", 0) == 0) {
            if (found) {
                *problem = "--config may be given once";
                return false;
            }
            found = true;
            if (a == "--config") {
                if (i + 1 >= args->size()) {
                    *problem = "--config needs a file name";
                    return false;
                }
                path = (*args)[++i];
            } else {
                path = a.substr(9);
            }
            if (path.empty()) {
                *problem = "--config needs a file name";
                return false;
            }
            continue;
        }
        rest.push_back(a);
        if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && TakesValue(a) && i + 1 < args->size())
            rest.push_back((*args)[++i]);
    }
    if (!found) return true;
    std::vector<Setting> settings;
    if (!ReadSettingsFile(path, &settings, problem)) return false;
    const std::vector<std::string> given = GivenOptions(rest, TakesValue);
    std::vector<std::string> merged;
    for (const Setting& s : settings) {
        const std::string where = path + ":" + std::to_string(s.line) + ": ";
        if (s.name == "--config" || s.name == "--help") {
            *problem = where + s.name.substr(2) + " is no setting";
            return false;
        }
        Config scratch;
        bool help = false;
        if (!ParseArguments({s.argument}, &scratch, problem, &help)) {
            *problem = where + *problem;
            return false;
        }
        if (std::find(given.begin(), given.end(), s.name) == given.end()) merged.push_back(s.argument);
    }
    merged.insert(merged.end(), rest.begin(), rest.end());
    *args = std::move(merged);
    return true;
}

}  // namespace

int Main(const ostrel::Api& api, const std::vector<std::string>& commandLine) {
    Config config;
    std::string problem;
    bool help = false;
    std::vector<std::string> args = commandLine;
    if (!WithSettingsFile(&args, &problem) || !ParseArguments(args, &config, &problem, &help)) {
        std::fprintf(stderr, "ostrel: %s\n(`ostrel serve --help` describes the command)\n", problem.c_str());
        return 2;
    }
    if (help) {
        std::printf("usage: ostrel %s\n%s", kSynopsis, kHelp);
        return 0;
    }
    size_t abandoned = 0;
    const int exit = Serve(api, config, stdout, &abandoned);
    if (abandoned != 0) {
        // A camera's thread is still in a kit call: ending the process now
        // (without the static destructors and the kit's unloading that a
        // return would run under it) is what frees its key.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit);
    }
    return exit;
}

}  // namespace ostrel::server
