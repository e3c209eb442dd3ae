// ostrel: drives a camera through the nine libraries of the kit, loaded at
// run time from the program's own directory. On Linux it first registers a
// virtual camera in its own process, so it runs without a camera attached.
#include "cli.h"
#include "devices.h"

#include <ostrel/version.h>
#include <ostrel_server/server.h>
#include <ostrel_protocol/protocol.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(OSTREL_WITH_SIM)
#include <ostrel_sim/virtual_camera.h>
#endif


namespace {

using namespace ostrel::cli;

#if defined(OSTREL_WITH_SIM)
constexpr const char* kDefaultKey = "OSTRELSIM0000001";  // the virtual camera's serial
#else
constexpr const char* kDefaultKey = "";
#endif

constexpr uint32_t kMaxCount = 100000;
constexpr uint32_t kMaxSlice = ostrel::protocol::kLargeAnswerRoom;  // what the large pair has room for
constexpr const char* kDemoDirectory = "ostrel-demo";

const char kUsage[] =
    "usage: ostrel [options] command [arguments]\n"
    "\n"
    "Commands (one camera session each):\n"
    "  demo                  a whole session: devices, info, settings, files, one\n"
    "                        view frame and one movie saved into --dir (default ./ostrel-demo)\n"
    "  devices               the devices discovery sees, and which one the key selects\n"
    "  info                  data groups 5 and 4 and the status pages, decoded\n"
    "  settings              the settable values of every setting\n"
    "  files                 the picture file table\n"
    "  frame -o FILE         save one view frame as JPEG; --count N saves FILE-0001...\n"
    "  movie HANDLE -o FILE  download a movie in slices (--slice BYTES, default 1048576)\n"
    "  clear HANDLE          clear one file from the camera's image database\n"
    "  serve                 the cameras in a browser (`ostrel serve --help`)\n"
    "`ostrel COMMAND --help` describes one command.\n"
    "\n"
    "Options (also as --name=VALUE; `--` ends the options):\n"
    "  --key KEY             device key (16 or more characters) that selects the camera\n"
    "  -o FILE               output file of frame and movie; - is standard output\n"
    "  --json                the result as one JSON document on standard output\n"
    "  -q, --quiet           no progress and no summary lines\n"
    "  -v, --verbose         each kit call and its result on standard error\n"
    "  --raw                 after each kit call, dump its request and response blocks\n"
    "  --dir DIR             output folder of demo\n"
    "  --version             the program's version\n"
    "  -h, --help            this text\n"
#if defined(OSTREL_WITH_SIM)
    "\n"
    "Virtual camera (registered in this process before the kit is loaded):\n"
    "  --no-sim              register no virtual camera\n"
    "  --sim-serial SERIAL   its serial, and so the default key (OSTRELSIM0000001)\n"
    "  --sim-fault OP:FAULT  make every command OP misbehave. OP: group5 group4 status\n"
    "                        settings files frame movie clear. FAULT: response[=CODE]\n"
    "                        checksum short long escape[=HRESULT] (hex values)\n"
#endif
    "\n"
    "Numbers are decimal. Exit codes: 0 success, 1 a kit call failed, 2 usage,\n"
    "3 the kit cannot be loaded, 4 no camera for the key, 5 a check of the data or\n"
    "an output failed, 6 the camera has no file with that handle.\n";

struct CommandHelp {
    const char* name;
    const char* text;
};

const CommandHelp kCommands[] = {
    {"demo",
     "usage: ostrel demo [--dir DIR]\n"
     "A whole session: devices, open, info, settings, files, one view frame saved as\n"
     "DIR/frame.jpg and the first movie as DIR/movie-HANDLE.bin. DIR is created; the\n"
     "default is ./ostrel-demo.\n"},
    {"devices",
     "usage: ostrel devices [--key KEY] [--json]\n"
     "The devices of the image acquisition service as open's discovery judges them,\n"
     "and which one the key selects.\n"},
    {"info",
     "usage: ostrel info [--json]\n"
     "Data groups 5 and 4 and the three status pages, decoded into named fields.\n"},
    {"settings",
     "usage: ostrel settings [--json]\n"
     "The settable-values list: code, setting, value type, count and values.\n"},
    {"files",
     "usage: ostrel files [--json]\n"
     "The picture file table: handle, name, type, size, pixels, capture time.\n"},
    {"frame",
     "usage: ostrel frame -o FILE [--count N] [--json]\n"
     "Saves N view frames (1 to 100000, default 1) as JPEG: FILE, or FILE-0001...\n"
     "for N > 1 (not beside a device or -). Each frame is checked to be a complete\n"
     "JPEG; a file is written whole or not at all.\n"},
    {"movie",
     "usage: ostrel movie HANDLE -o FILE [--slice BYTES] [--json]\n"
     "Downloads movie HANDLE (a decimal file handle from `ostrel files`) in slices of\n"
     "BYTES (1 to 2097186, default 1048576) and checks its length against the file\n"
     "table. The file is written whole or not at all; - writes standard output.\n"},
    {"clear",
     "usage: ostrel clear HANDLE [--json]\n"
     "Clears file HANDLE (a decimal file handle from `ostrel files`) from the\n"
     "camera's image database.\n"},
    {"serve", ostrel::server::kUsage},
};

const CommandHelp* FindCommand(const std::string& name) {
    for (const CommandHelp& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "ostrel: %s\n(`ostrel --help` lists the commands and options)\n", problem.c_str());
    return kExitUsage;
}

// A decimal number from `min` to `max`: digits only, leading zeros allowed.
std::optional<uint64_t> ParseDecimal(const std::string& text, uint64_t min, uint64_t max) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}

// Whether a word is an option: "-x" or "--name", but not "-" (standard
// output) and not a negative number, which is an argument (and then refused
// as a handle).
bool IsOption(const std::string& w) {
    if (w.size() < 2 || w[0] != '-') return false;
    return !(w[1] >= '0' && w[1] <= '9');
}

struct SimFault {
    std::string op;
    std::string fault;
};

// Ends the run with the state of standard output: output that could not be
// written is a failure, not a success.
int Finish(int exit) {
    if (!FlushStandardOutput()) return exit == kExitOk ? kExitCheck : exit;
    return exit;
}

int Run(int argc, char** argv) {
    Options options;
    bool keyGiven = false;
    bool useSim = true;
    bool help = false;
    bool dirGiven = false;
    std::string simSerial = kDefaultKey;
    std::vector<SimFault> faults;

    if (argc <= 1) {
        std::fputs(kUsage, stdout);
        return Finish(kExitOk);
    }

    std::vector<std::string> words(argv + 1, argv + argc);
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i];
        if (options.command == "serve") {  // the rest is serve's own (ostrel serve --help)
            options.args.push_back(w);
            continue;
        }
        if (optionsEnded || !IsOption(w)) {
            if (options.command.empty()) options.command = w;
            else options.args.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=VALUE is --name VALUE.
        std::optional<std::string> inlineValue;
        if (w.rfind("--", 0) == 0) {
            const size_t eq = w.find('=');
            if (eq != std::string::npos) {
                inlineValue = w.substr(eq + 1);
                w = w.substr(0, eq);
            }
        }
        bool missing = false;
        auto value = [&]() -> std::string {
            if (inlineValue) return *inlineValue;
            if (i + 1 < words.size()) return words[++i];
            missing = true;
            return {};
        };
        auto flag = [&]() {
            if (inlineValue) missing = true;  // a flag takes no value
        };
        if (w == "-h" || w == "--help") {
            flag();
            help = true;
        } else if (w == "--version") {
            flag();
            if (!missing) {
                std::printf("ostrel %s\n", OSTREL_VERSION_STRING);
                return Finish(kExitOk);
            }
        } else if (w == "--raw") {
            flag();
            options.raw = true;
        } else if (w == "--json") {
            flag();
            options.json = true;
        } else if (w == "-q" || w == "--quiet") {
            flag();
            options.verbosity = Verbosity::Quiet;
        } else if (w == "-v" || w == "--verbose") {
            flag();
            options.verbosity = Verbosity::Verbose;
        } else if (w == "--key") {
            options.key = value();
            keyGiven = true;
        } else if (w == "-o" || w == "--output") {
            options.output = value();
            if (!missing && options.output.empty()) return Usage(w + " needs a file name");
        } else if (w == "--dir") {
            options.directory = value();
            dirGiven = true;
            if (!missing && options.directory.empty()) return Usage("--dir needs a folder");
        } else if (w == "--count") {
            const std::string v = value();
            const auto n = ParseDecimal(v, 1, kMaxCount);
            if (!missing && !n)
                return Usage("--count needs a decimal number from 1 to " + std::to_string(kMaxCount) + ", not '" + v +
                             "'");
            if (n) options.count = static_cast<uint32_t>(*n);
        } else if (w == "--slice") {
            const std::string v = value();
            const auto n = ParseDecimal(v, 1, kMaxSlice);
            if (!missing && !n)
                return Usage("--slice needs a decimal byte count from 1 to " + std::to_string(kMaxSlice) + ", not '" +
                             v + "'");
            if (n) options.slice = static_cast<uint32_t>(*n);
#if defined(OSTREL_WITH_SIM)
        } else if (w == "--no-sim") {
            flag();
            useSim = false;
        } else if (w == "--sim-serial") {
            simSerial = value();
        } else if (w == "--sim-fault") {
            const std::string v = value();
            const size_t colon = v.find(':');
            if (!missing && colon == std::string::npos) return Usage("--sim-fault needs OP:FAULT, not '" + v + "'");
            if (!missing) faults.push_back({v.substr(0, colon), v.substr(colon + 1)});
#endif
        } else {
            return Usage("unknown option " + w);
        }
        if (missing) return Usage(inlineValue ? w + " takes no value" : w + " needs a value");
    }

    const std::string& cmd = options.command;
    const CommandHelp* command = cmd.empty() ? nullptr : FindCommand(cmd);
    if (help) {
        std::fputs(command != nullptr ? command->text : kUsage, stdout);
        return Finish(kExitOk);
    }
    if (cmd.empty()) return Usage("no command given");
    if (command == nullptr) return Usage("unknown command " + cmd);
    if (!keyGiven) options.key = useSim ? simSerial : std::string();

    const size_t wantArgs = (cmd == "movie" || cmd == "clear") ? 1 : 0;
    if (options.args.size() != wantArgs && cmd != "serve")
        return Usage(cmd + (wantArgs ? " needs one file handle" : " takes no arguments") +
                     (options.args.size() > wantArgs ? " (extra: " + options.args[wantArgs] + ")" : ""));
    uint64_t fileHandle = 0;
    if (wantArgs) {
        const auto n = ParseDecimal(options.args[0], 0, UINT32_MAX);
        if (!n) return Usage("the file handle must be a decimal number from 0 to 4294967295, not '" + options.args[0] + "'");
        fileHandle = *n;
    }
    const bool writes = cmd == "frame" || cmd == "movie";
    if (writes && options.output.empty()) return Usage(cmd + " needs -o FILE");
    if (!writes && !options.output.empty()) return Usage(cmd + " writes no file: -o is for frame and movie");
    if (cmd == "frame" && options.count > 1 && IsSpecialFile(options.output))
        return Usage("--count " + std::to_string(options.count) + " numbers its files, which cannot go beside " +
                     (options.output == "-" ? std::string("standard output") : options.output + " (not a regular file)"));
    if (options.json && options.output == "-") return Usage("--json and -o - both want standard output");
    if (options.json && cmd == "demo") return Usage("demo has no JSON form; use the other commands' --json");
    if (dirGiven && cmd != "demo") return Usage("--dir is for demo");
    if (options.directory.empty()) options.directory = kDemoDirectory;
    if (options.key.empty() && cmd != "devices" && cmd != "serve") return Usage("no device key: give --key KEY");

#if defined(OSTREL_WITH_SIM)
    // The stand-in's device table is per process: the camera joins it here,
    // before the kit is loaded.
    std::unique_ptr<ostrel::sim::VirtualCamera> sim;
    if (useSim) {
        ostrel::sim::Config config;
        config.serial = simSerial;
        try {
            sim = std::make_unique<ostrel::sim::VirtualCamera>(config);
        } catch (const std::invalid_argument& e) {
            return Usage(std::string("--sim-serial: ") + e.what());
        }
        for (const SimFault& f : faults) {
            const auto op = ostrel::sim::ParseOp(f.op);
            const auto m = ostrel::sim::ParseMisbehaviour(f.fault);
            if (!op || !m) return Usage("bad --sim-fault " + f.op + ":" + f.fault);
            sim->MisbehaveAlways(*op, *m);
        }
    }
#else
    (void)useSim;
    (void)simSerial;
#endif

    Text text(options.output == "-" ? stderr : stdout);
    if (cmd == "devices") return Finish(Devices(options.key, text.stream(), options.json));

    std::string error;
    ostrel::Library kit(ostrel::ProgramDirectory(), &error);
#if defined(OSTREL_INSTALLED_KIT_DIR)
    // Installed, the program is in bin/ and the kit in the library folder.
    std::optional<ostrel::Library> installed;
    if (!kit.loaded()) {
        std::string ignored;
        installed.emplace(ostrel::ProgramDirectory() + "/" OSTREL_INSTALLED_KIT_DIR, &ignored);
    }
    const ostrel::Library& loaded = installed && installed->loaded() ? *installed : kit;
#else
    const ostrel::Library& loaded = kit;
#endif
    if (!loaded.loaded()) {
        ReportProblem(error);
        return kExitLoad;
    }
    if (cmd == "serve") return Finish(ostrel::server::Main(loaded.api(), options.args));
    Session session(loaded.api(), options, text);
    if (cmd == "demo") return Finish(Demo(session, options.directory));
    if (int e = session.Open(); e != kExitOk) return Finish(e);
    const auto handle = static_cast<uint32_t>(fileHandle);
    int exit = kExitOk;
    if (cmd == "info") exit = Info(session);
    else if (cmd == "settings") exit = Settings(session);
    else if (cmd == "files") exit = Files(session);
    else if (cmd == "frame") exit = Frame(session, options.output, options.count);
    else if (cmd == "movie") exit = Movie(session, handle, options.output);
    else exit = Clear(session, handle);
    return Finish(exit);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        ReportProblem(e.what());
        return kExitCheck;
    }
}
