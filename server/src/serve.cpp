// `ostrel serve`'s options, one row each: the program's command-line parser
// reads them, and its help lists them. A new option is a row here.
#include <utility>  // before Boost, for the mingw-w64 build

#include <ostrel_server/server.h>

#include "request.h"
#include "settings_file.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ostrel::server {

const char kHelp[] =
    "Serves the cameras to a browser: live view, state, settings, files, downloads.\n"
    "The first line printed is the address to open, with a ticket that its first\n"
    "load exchanges for the browser's session; the second is the token (for\n"
    "programs: Authorization: Bearer TOKEN; for another browser: the form at /).\n"
    "Ctrl-C or SIGTERM stop it: the cameras are closed and their keys freed (a\n"
    "camera stalled in a call is left after 2.5 s, and the exit status is 1).\n";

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

bool SecondsInto(std::chrono::milliseconds* out, const std::string& v, std::string* problem) {
    const auto s = Seconds(v);
    if (!s) {
        *problem = "needs seconds (up to three decimals, more than 0), not '" + v + "'";
        return false;
    }
    *out = *s;
    return true;
}

bool PrintableKey(const std::string& key) {
    if (key.size() < OSL_MIN_DEVICE_KEY_LENGTH || key.size() > 255) return false;
    for (const char c : key)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

const Option kOptions[] = {
    {"--config", "FILE", false,
     "read these options from FILE first, one `NAME = VALUE` a\n"
     "line (their names without the dashes); the command\n"
     "line's win",
     [](Config& c, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a file name";
         c.settingsFile = v;
         return !v.empty();
     }},
    {"--port", "N", false, "port to listen on (default 8470; 0 takes a free one)",
     [](Config& c, const std::string& v, std::string* problem) {
         const auto n = ParseNumber(v);
         if (!n || *n > 65535) {
             *problem = "needs a number from 0 to 65535, not '" + v + "'";
             return false;
         }
         c.port = static_cast<uint16_t>(*n);
         return true;
     }},
    {"--bind", "ADDR", false,
     "address to listen on (default 127.0.0.1 and ::1); any\n"
     "other than this machine's loopback prints a warning",
     [](Config& c, const std::string& v, std::string* problem) {
         boost::system::error_code ec;
         if (v != "localhost") boost::asio::ip::make_address(v, ec);
         if (v.empty() || ec) {
             *problem = "needs an IP address (or localhost), not '" + v + "'";
             return false;
         }
         c.bind = v;
         return true;
     }},
    {"--tls-cert", "FILE", false,
     "serve HTTPS (TLS 1.2 or later) with this PEM certificate\n"
     "chain; needs --tls-key. Any --bind beyond loopback needs\n"
     "these two, or --insecure",
     [](Config& c, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a file name";
         c.tlsCert = v;
         return !v.empty();
     }},
    {"--tls-key", "FILE", false, "the certificate's PEM private key (not readable by all)",
     [](Config& c, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a file name";
         c.tlsKey = v;
         return !v.empty();
     }},
    {"--insecure", nullptr, false, "allow a --bind beyond loopback without TLS (warns)",
     [](Config& c, const std::string&, std::string*) {
         c.insecure = true;
         return true;
     }},
    {"--token-file", "FILE", false,
     "keep the token in FILE (made 0600 with a new token when\n"
     "missing; refused when others may read it); nothing\n"
     "secret is printed then. Without it the token is read\n"
     "from $CREDENTIALS_DIRECTORY/ostrel-token when that exists",
     [](Config& c, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a file name";
         c.tokenFile = v;
         return !v.empty();
     }},
    {"--key", "KEY", true, "serve this camera (repeatable; default: every camera listed)",
     [](Config& c, const std::string& v, std::string* problem) {
         if (!PrintableKey(v)) {
             *problem = "needs " + std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) + " to 255 printable characters, not '" +
                        v + "'";
             return false;
         }
         c.keys.push_back(v);
         return true;
     }},
    {"--camera-idle", "S", false, "close a camera nobody used for S seconds (default 30)",
     [](Config& c, const std::string& v, std::string* problem) { return SecondsInto(&c.cameraIdle, v, problem); }},
    {"--request-timeout", "S", false,
     "seconds a request may take to arrive, and a write to\n"
     "stall (default 10)",
     [](Config& c, const std::string& v, std::string* problem) {
         return SecondsInto(&c.requestTimeout, v, problem);
     }},
};
const size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

namespace {

const Option* FindRow(const std::string& name) {
    for (size_t i = 0; i < kOptionCount; ++i)
        if (name == kOptions[i].name) return &kOptions[i];
    return nullptr;
}

}  // namespace

bool ApplySettingsFile(Config* config, std::string* problem) {
    if (config->settingsFile.empty()) return true;
    std::vector<Setting> settings;
    if (!ReadSettingsFile(config->settingsFile, &settings, problem)) return false;
    for (const Setting& s : settings) {
        const std::string where = config->settingsFile + ":" + std::to_string(s.line) + ": ";
        const Option* row = FindRow(s.name);
        if (s.name == "--config") {
            *problem = where + "config is no setting";
            return false;
        }
        if (row == nullptr) {
            *problem = where + "unknown option " + s.name;
            return false;
        }
        const size_t eq = s.argument.find('=');
        if (row->value != nullptr && eq == std::string::npos) {
            *problem = where + s.name + " needs a value";
            return false;
        }
        if (row->value == nullptr && eq != std::string::npos) {
            *problem = where + s.name + " takes no value";
            return false;
        }
        const std::string value = eq == std::string::npos ? "" : s.argument.substr(eq + 1);
        // Checked whether or not the command line gives it too, so that a
        // bad line is found before it matters.
        Config scratch;
        std::string why;
        if (!row->apply(scratch, value, &why)) {
            *problem = where + s.name + " " + why;
            return false;
        }
        if (std::find(config->given.begin(), config->given.end(), s.name) == config->given.end())
            row->apply(*config, value, &why);
    }
    return true;
}

int Main(const ostrel::Api& api, const Config& given) {
    Config config = given;
    std::string problem;
    if (ApplySettingsFile(&config, &problem)) {
        if (config.tlsCert.empty() != config.tlsKey.empty())
            problem = "--tls-cert and --tls-key go together";
        else if (!config.bind.empty() && !IsLoopback(config.bind) && config.tlsCert.empty() && !config.insecure)
            problem = "--bind " + config.bind +
                      " is beyond this machine's loopback: give --tls-cert FILE and --tls-key FILE, or --insecure "
                      "to serve it without TLS";
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "ostrel: %s\n(`ostrel serve --help` describes the command)\n", problem.c_str());
        return 2;
    }
    size_t running = 0;
    const int exit = Serve(api, config, stdout, &running);
    if (running != 0) {
        // A camera's thread (or the listing's) is still in a kit call: ending the process now
        // (without the static destructors and the kit's unloading that a
        // return would run under it) is what frees its key.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(exit);
    }
    return exit;
}

}  // namespace ostrel::server
