// ostrel: drives a camera through the nine libraries of the kit, loaded at
// run time from the program's own directory. On Linux it first registers a
// virtual camera in its own process, so it runs without a camera attached.
#include "cli.h"

#include <ostrel/version.h>
#include <ostrel_cli/kit.h>
#include <ostrel_protocol/protocol.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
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

const char kUsage[] =
    "usage: ostrel [options] [command [arguments]]\n"
    "\n"
    "Commands (one camera session each; the default is demo):\n"
    "  demo                  a whole session: devices, info, settings, files, one\n"
    "                        view frame and one movie saved into --dir\n"
    "  devices               the devices discovery sees, and which one the key selects\n"
    "  info                  data groups 5 and 4 and the status pages, decoded\n"
    "  settings              the settable values of every setting\n"
    "  files                 the picture file table\n"
    "  frame -o FILE         save one view frame as JPEG; --count N saves FILE-0001...\n"
    "  movie HANDLE -o FILE  download a movie in slices (--slice BYTES, default 1 MiB)\n"
    "  clear HANDLE          clear one file from the camera's image database\n"
    "\n"
    "Options:\n"
    "  --key KEY             device key (16 or more characters) that selects the camera\n"
    "  --raw                 after each kit call, dump its request and response blocks\n"
    "  --dir DIR             output directory of demo (default .)\n"
    "  -h, --help            this text\n"
    "  --version             the kit's version\n"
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
    "Exit codes: 0 success, 1 a kit call failed, 2 usage, 3 the kit cannot be\n"
    "loaded, 4 no camera for the key, 5 a check of the data or a file failed.\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "ostrel: %s\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || v > max) return false;
    *value = v;
    return true;
}

struct SimFault {
    std::string op;
    std::string fault;
};

int Run(int argc, char** argv) {
    Options options;
    bool keyGiven = false;
    bool useSim = true;
    std::string simSerial = kDefaultKey;
    std::vector<SimFault> faults;

    std::vector<std::string> words(argv + 1, argv + argc);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto value = [&]() -> const std::string* { return i + 1 < words.size() ? &words[++i] : nullptr; };
        if (w == "-h" || w == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (w == "--version") {
            std::puts("ostrel " OSTREL_VERSION_STRING);
            return kExitOk;
        } else if (w == "--raw") {
            options.raw = true;
        } else if (w == "--key") {
            const std::string* v = value();
            if (v == nullptr) return Usage("--key needs a device key");
            options.key = *v;
            keyGiven = true;
        } else if (w == "-o" || w == "--output") {
            const std::string* v = value();
            if (v == nullptr) return Usage(w + " needs a file name");
            options.output = *v;
        } else if (w == "--dir") {
            const std::string* v = value();
            if (v == nullptr) return Usage("--dir needs a directory");
            options.directory = *v;
        } else if (w == "--count") {
            const std::string* v = value();
            uint64_t n = 0;
            if (v == nullptr || !ParseNumber(*v, 100000, &n) || n == 0) return Usage("--count needs a number from 1");
            options.count = static_cast<uint32_t>(n);
        } else if (w == "--slice") {
            const std::string* v = value();
            uint64_t n = 0;
            // At most what the large buffer pair has room for.
            constexpr uint32_t kMaxSlice = ostrel::protocol::kLargeAnswerRoom;
            if (v == nullptr || !ParseNumber(*v, kMaxSlice, &n) || n == 0)
                return Usage("--slice needs a byte count from 1 to " + std::to_string(kMaxSlice));
            options.slice = static_cast<uint32_t>(n);
#if defined(OSTREL_WITH_SIM)
        } else if (w == "--no-sim") {
            useSim = false;
        } else if (w == "--sim-serial") {
            const std::string* v = value();
            if (v == nullptr) return Usage("--sim-serial needs a serial");
            simSerial = *v;
        } else if (w == "--sim-fault") {
            const std::string* v = value();
            const size_t colon = v == nullptr ? std::string::npos : v->find(':');
            if (colon == std::string::npos) return Usage("--sim-fault needs OP:FAULT");
            faults.push_back({v->substr(0, colon), v->substr(colon + 1)});
#endif
        } else if (!w.empty() && w[0] == '-' && w != "-") {
            return Usage("unknown option " + w);
        } else if (options.command.empty()) {
            options.command = w;
        } else {
            options.args.push_back(w);
        }
    }
    if (options.command.empty()) options.command = "demo";
    if (!keyGiven) options.key = useSim ? simSerial : std::string();

    const std::string& cmd = options.command;
    const bool known = cmd == "demo" || cmd == "devices" || cmd == "info" || cmd == "settings" || cmd == "files" ||
                       cmd == "frame" || cmd == "movie" || cmd == "clear";
    if (!known) return Usage("unknown command " + cmd);
    const size_t wantArgs = (cmd == "movie" || cmd == "clear") ? 1 : 0;
    if (options.args.size() != wantArgs)
        return Usage(cmd + (wantArgs ? " needs one file handle" : " takes no arguments"));
    uint64_t fileHandle = 0;
    if (wantArgs && !ParseNumber(options.args[0], UINT32_MAX, &fileHandle))
        return Usage("file handle must be a number: " + options.args[0]);
    if ((cmd == "frame" || cmd == "movie") && options.output.empty()) return Usage(cmd + " needs -o FILE");
    if (options.key.empty() && cmd != "devices") return Usage("no device key: give --key KEY");

#if defined(OSTREL_WITH_SIM)
    // The stand-in's device table is per process: the camera joins it here,
    // before the kit is loaded.
    std::unique_ptr<ostrel::sim::VirtualCamera> sim;
    if (useSim) {
        ostrel::sim::Config config;
        config.serial = simSerial;
        sim = std::make_unique<ostrel::sim::VirtualCamera>(config);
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

    if (cmd == "devices") return Devices(options.key);

    ostrel::cli::KitLoader loader;
    std::string error;
    // The kit sits beside the program in a build tree and on Windows; in an
    // installed Linux tree it is in the library directory.
    bool loaded = loader.Load(ostrel::cli::ProgramDirectory(), &error);
#if defined(OSTREL_INSTALLED_KIT_DIR)
    std::string installedError;  // the program directory's error is the one to report
    if (!loaded) loaded = loader.Load(ostrel::cli::ProgramDirectory() + "/" OSTREL_INSTALLED_KIT_DIR, &installedError);
#endif
    if (!loaded) {
        ReportProblem(error);
        return kExitLoad;
    }
    Session session(loader.kit(), options);
    if (cmd == "demo") return Demo(session, options.key, options.directory);
    if (int e = session.Open(); e != kExitOk) return e;
    const auto handle = static_cast<uint32_t>(fileHandle);
    int exit = kExitOk;
    if (cmd == "info") exit = Info(session);
    else if (cmd == "settings") exit = Settings(session);
    else if (cmd == "files") exit = Files(session);
    else if (cmd == "frame") exit = Frame(session, options.output, options.count);
    else if (cmd == "movie") exit = Movie(session, handle, options.output);
    else exit = Clear(session, handle);
    session.FlushRaw();
    return exit;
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
