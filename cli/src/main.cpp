// ostrel: drives a camera through the nine libraries of the kit, loaded at
// run time from the program's own directory, as any application would. On
// Linux it gives itself a virtual camera through OSTREL_VIRTUAL_CAMERAS
// before it loads the kit, so it runs without a camera attached.
//
// A run is four steps: parse the command line, check it, set up (virtual
// cameras, the kit, the camera), dispatch to the command's handler.
#include "cli.h"

#include <ostrel/loader.hpp>
#include <ostrel/version.h>
#include <ostrel_protocol/device_id.h>
#include <ostrel_protocol/protocol.h>
#include <ostrel_server/server.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ostrel::cli;

// Upper bound of --count, which Decimal quotes when it refuses a value: "from 1 to 100000".
constexpr uint32_t kMaxCount = 100000;
constexpr uint32_t kMaxSlice = ostrel::protocol::kLargeAnswerRoom;  // what the large pair has room for
constexpr const char* kDemoDirectory = "ostrel-demo";

#if defined(OSTREL_WITH_VIRTUAL_CAMERAS)
// An ordinary constant tested in plain conditions, so the virtual camera code is compiled in both
// kinds of build and merely skipped where this is false.
constexpr bool kVirtualCameras = true;
#else
constexpr bool kVirtualCameras = false;
#endif
// Its 16 characters are A-Z and 0-9, as CheckCommand demands of a serial. The help of --sim-serial
// spells the value out by hand, so the two have to be changed together.
constexpr const char* kDefaultSerial = "OSTRELSIM0000001";  // the program's virtual camera, and so the default key
constexpr const char* kCamerasVariable = "OSTREL_VIRTUAL_CAMERAS";
constexpr const char* kFaultsVariable = "OSTREL_VIRTUAL_CAMERA_FAULTS";

// Returns the exit code so that a caller can report and leave in one statement. The hint goes to
// standard error, which keeps standard output free for a JSON error document.
int Usage(const std::string& problem) {
    ReportProblem(problem, "usage");
    std::fprintf(stderr, "(`ostrel --help` lists the commands and options)\n");
    return kExitUsage;
}

// A decimal number from `min` to `max`: digits only, leading zeros allowed.
std::optional<uint64_t> ParseDecimal(const std::string& text, uint64_t min, uint64_t max) {
    // Twenty characters are as many as the largest 64-bit value has, and leading zeros count
    // towards them.
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5
        // gives exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    if (v < min || v > max) return std::nullopt;
    return v;
}

// A bounded decimal option into *out; false with the problem.
bool Decimal(const std::string& v, uint32_t max, const char* what, uint32_t* out, std::string* problem) {
    // The lower bound is fixed at 1, so zero is refused for each option that uses this. `max` is
    // 32 bits wide, which makes the narrowing cast below lossless; on failure *out keeps its
    // value.
    const auto n = ParseDecimal(v, 1, max);
    if (!n) {
        *problem = std::string("needs a decimal ") + what + " from 1 to " + std::to_string(max) + ", not '" + v + "'";
        return false;
    }
    *out = static_cast<uint32_t>(*n);
    return true;
}

// ------------------------------------------------------------- options

struct Option {
    // kOptions fills these fields by position, so a new field or another order means changing each
    // entry there.
    const char* shortName;  // "-o", or null
    const char* longName;   // "--output"
    const char* value;      // "FILE"; null for a flag
    bool repeatable;
    bool virtualCameras;    // only where the build has virtual cameras
    const char* help;
    // Applies the option's value (empty for a flag); false with the problem.
    bool (*apply)(Options& o, const std::string& value, std::string* problem);
};

// The program's own options, listed by UsageText in this order. The functions check a value by
// itself; whether an option fits the command, or another option, is left to CheckCommand, since
// the command may come later on the line. Flags return the value of their assignment, which is
// true.
const Option kOptions[] = {
    {nullptr, "--key", "KEY", false, false,
     "device key that selects the camera: 16 or more characters of\n"
     "its PnP id, which discovery compares upper-cased (a key with\n"
     "lower-case letters matches nothing). Without a key (and with\n"
     "--no-sim on Linux) the only camera connected is opened",
     [](Options& o, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a key (without --key the only camera is opened)";
         o.key = v;
         o.keyGiven = true;
         return !v.empty();
     }},
    {"-o", "--output", "FILE", false, false, "output file of frame, movie, get and capture; - is\n"
     "standard output",
     [](Options& o, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a file name";
         o.output = v;
         return !v.empty();
     }},
    {nullptr, "--json", nullptr, false, false,
     "the result as one JSON document on standard output; a\n"
     "failure as an error document there (its message on stderr too)",
     [](Options& o, const std::string&, std::string*) { return o.json = true; }},
    {"-q", "--quiet", nullptr, false, false, "no progress and no summary lines",
     [](Options& o, const std::string&, std::string*) {
         // Quiet and verbose share one field, so with both on the line the later one wins.
         o.verbosity = Verbosity::Quiet;
         return true;
     }},
    {"-v", "--verbose", nullptr, false, false, "each kit call and its result on standard error",
     [](Options& o, const std::string&, std::string*) {
         o.verbosity = Verbosity::Verbose;
         return true;
     }},
    {nullptr, "--raw", nullptr, false, false, "after each kit call, dump its request and response blocks",
     [](Options& o, const std::string&, std::string*) { return o.raw = true; }},
    {nullptr, "--dir", "DIR", false, false, "output folder of demo",
     [](Options& o, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a folder";
         o.directory = v;
         return !v.empty();
     }},
    {nullptr, "--count", "N", false, false, "view frames that frame saves",
     [](Options& o, const std::string& v, std::string* problem) {
         // Remembered apart from the number, because CheckCommand refuses --count for other
         // commands even when the value given equals the default.
         o.countGiven = true;
         return Decimal(v, kMaxCount, "number", &o.count, problem);
     }},
    {nullptr, "--slice", "BYTES", false, false, "bytes per movie slice",
     [](Options& o, const std::string& v, std::string* problem) {
         o.sliceGiven = true;
         return Decimal(v, kMaxSlice, "byte count", &o.slice, problem);
     }},
    {nullptr, "--resume", nullptr, false, false, "get: continue the partial download of the same object",
     [](Options& o, const std::string&, std::string*) { return o.resume = true; }},
    {nullptr, "--download", "DIR", false, false, "watch: download every new file into DIR",
     [](Options& o, const std::string& v, std::string* problem) {
         if (v.empty()) *problem = "needs a folder";
         o.download = v;
         return !v.empty();
     }},
    {nullptr, "--version", nullptr, false, false, "the program's version",
     [](Options& o, const std::string&, std::string*) { return o.version = true; }},
    {"-h", "--help", nullptr, false, false, "this text; with a command, that command's",
     [](Options& o, const std::string&, std::string*) { return o.help = true; }},
    {nullptr, "--no-sim", nullptr, false, true, "give the program no virtual camera of its own",
     [](Options& o, const std::string&, std::string*) {
         o.useSim = false;
         return true;
     }},
    {nullptr, "--sim-serial", "SERIAL", false, true,
     "its virtual camera's serial, and so the default key\n"
     "(default OSTRELSIM0000001; at most 233 characters)",
     [](Options& o, const std::string& v, std::string*) {
         // Not checked here: CheckCommand tests the serial once it is known whether the virtual
         // camera is used at all.
         o.simSerial = v;
         return true;
     }},
    {nullptr, "--sim-fault", "OP:FAULT", true, true,
     "make every command OP of its virtual camera misbehave.\n"
     "OP: group5 group4 status settings files frame movie clear,\n"
     "and the standard deviceinfo storageids storageinfo handles\n"
     "objectinfo object thumb capture propdesc getprop setprop\n"
     "partial. FAULT: response[=CODE] checksum short long extra\n"
     "hang flood escape[=HRESULT], each with @N to let N pass\n"
     "(hex values). May be given more than once",
     [](Options& o, const std::string& v, std::string* problem) {
         // Splits at the first colon and needs text on both sides. No further colon or comma may
         // follow, since SetUpVirtualCamera puts "SERIAL:" in front and joins the faults with
         // commas: "frame:hang" becomes "OSTRELSIM0000001:frame:hang".
         const size_t colon = v.find(':');
         if (colon == std::string::npos || colon == 0 || colon + 1 == v.size() ||
             v.find_first_of(":,", colon + 1) != std::string::npos) {
             *problem = "needs OP:FAULT, not '" + v + "'";
             return false;
         }
         o.simFaults.push_back(v);
         return true;
     }},
};

// FindOption and UsageText both ask this, so a build without virtual cameras neither lists these
// options nor knows them: they are refused as unknown.
bool Available(const Option& option) { return kVirtualCameras || !option.virtualCameras; }

// An option as the parser found it: the command's own (after its name, and
// before the program's there), or the program's.
struct Found {
    // At most one of the two pointers is set. With neither, id() is null, and value() and
    // repeatable() must not be called, as they would follow a null pointer.
    const Option* program = nullptr;
    const ostrel::server::Option* own = nullptr;
    // The address of the table entry identifies the option, so -o and --output count as the same
    // one when Parse looks for repeats.
    const void* id() const { return program != nullptr ? static_cast<const void*>(program) : own; }
    const char* value() const { return program != nullptr ? program->value : own->value; }
    bool repeatable() const { return program != nullptr ? program->repeatable : own->repeatable; }
};

// The command's own options are searched first, so one of them hides a program option of the same
// name. Before the command's name has come, `command` is null and just the program's options are
// found.
Found FindOption(const std::string& name, const Command* command) {
    Found f;
    if (command != nullptr)
        for (size_t i = 0; i < command->optionCount; ++i)
            if (name == command->options[i].name) {
                f.own = &command->options[i];
                return f;
            }
    for (const Option& o : kOptions)
        if (Available(o) && (name == o.longName || (o.shortName != nullptr && name == o.shortName))) {
            f.program = &o;
            break;
        }
    return f;
}

// One line of a help's option list: the names, then the help's lines.
std::string OptionLine(std::string names, const std::string& help) {
    // Text starts in column 24: two spaces, then the names padded to 22. "-o, --output FILE" has
    // 17 characters and gets 5 spaces; names of 22 or more get a single space and push their first
    // line right. Later lines are indented by the same 24, and the search goes on behind each line
    // end so that it is not found twice.
    std::string text = help;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        text.replace(at, 1, "\n" + std::string(24, ' '));
    return "  " + names + std::string(names.size() < 22 ? 22 - names.size() : 1, ' ') + text + "\n";
}

std::string UsageText() {
    std::string text = "usage: ostrel [options] command [arguments]\n\nCommands (one camera session each):\n";
    for (size_t i = 0; i < kCommandCount; ++i) {
        const Command& c = kCommands[i];
        std::string synopsis = c.synopsis;
        // Without " [" find gives npos and the whole synopsis stays.
        synopsis = synopsis.substr(0, synopsis.find(" ["));  // the options are listed below
        text += "  " + synopsis + std::string(synopsis.size() < 22 ? 22 - synopsis.size() : 1, ' ') + c.summary + "\n";
    }
    text += "`ostrel COMMAND --help` describes one command; `ostrel info --help` lists the\n"
            "status pages (0 camera, 1 storage, 2 lens) and what each holds.\n\n"
            "Options (also as --name=VALUE; `--` ends the options; each at most once):\n";
    for (const Option& o : kOptions) {
        if (!Available(o)) continue;
        std::string names = std::string(o.shortName != nullptr ? std::string(o.shortName) + ", " : "") + o.longName;
        if (o.value != nullptr) names += std::string(" ") + o.value;
        text += OptionLine(names, o.help);
    }
    if (kVirtualCameras)
        text += "\nThe program's virtual camera joins " + std::string(kCamerasVariable) + " (its faults\n" +
                kFaultsVariable + ") before the kit is loaded.\n";
    text += "\nNumbers are decimal. Exit codes:\n";
    for (const ExitInfo& e : kExits) text += "  " + std::to_string(e.code) + "  " + e.meaning + "\n";
    return text;
}

// The usage line is put together from the synopsis and the command's own option table, where "..."
// marks an option that may be repeated. `moreHelp` may be null; when set, it supplies text made at
// run time.
std::string CommandHelp(const Command& c) {
    std::string text = std::string("usage: ostrel ") + c.synopsis;
    for (size_t i = 0; i < c.optionCount; ++i)
        text += std::string(" [") + c.options[i].name + (c.options[i].value ? std::string(" ") + c.options[i].value : "") +
                "]" + (c.options[i].repeatable ? "..." : "");
    text += std::string("\n") + c.details;
    if (c.optionCount != 0) {
        text += "Options (also as --name=VALUE; each at most once unless it says so):\n";
        for (size_t i = 0; i < c.optionCount; ++i)
            text += OptionLine(std::string(c.options[i].name) +
                                   (c.options[i].value ? std::string(" ") + c.options[i].value : ""),
                               c.options[i].help);
    }
    if (c.moreHelp != nullptr) text += c.moreHelp();
    return text;
}

// Whether a word is an option: "-x" or "--name", but not "-" (standard
// output) and not a negative number, which is an argument (and then refused
// as a handle).
bool IsOption(const std::string& w) {
    // "--" passes as an option here, so Parse has to handle it before it looks up names. "-5" does
    // not, and reaches the command as an argument.
    if (w.size() < 2 || w[0] != '-') return false;
    return !(w[1] >= '0' && w[1] <= '9');
}

// Creates the configuration at the first own option, so `serve` stays null as long as none was
// given. Later calls return the same object, which lets several options add to it.
ostrel::server::Config& OwnConfig(Options* options) {
    if (!options->serve) options->serve = std::make_shared<ostrel::server::Config>();
    return *options->serve;
}

// Step 1: the words of the command line into options. Returns an exit code,
// or -1 to go on.
int Parse(const std::vector<std::string>& words, Options* options) {
    // Addresses of the options met so far, as Found::id gives them.
    std::vector<const void*> seen;
    bool optionsEnded = false;
    const Command* current = nullptr;  // once its name has come: its own options are found first
    for (size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i];
        if (optionsEnded || !IsOption(w)) {
            options->words.push_back(w);
            // Just the first plain word can name the command. An unknown name is kept without
            // complaint here and refused by CheckCommand, so --help and --version still work
            // beside it.
            const Command* command = options->words.size() == 1 ? FindCommand(w) : nullptr;
            if (command != nullptr) current = command;
            if (command != nullptr && command->ownArguments) {
                // Such a command reads its arguments itself: what follows its name is copied as it
                // stands, options and "--" included, and parsing ends.
                options->words.insert(options->words.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      words.end());
                return -1;
            }
            continue;
        }
        if (w == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=VALUE is --name VALUE.
        std::optional<std::string> inlineValue;
        // Applies to long names, so "-o=FILE" is looked up whole and is unknown. The first '='
        // splits: "--sim-fault=frame:response=1" gives the value "frame:response=1". `w` is cut to
        // the name, which the messages below then show.
        if (w.rfind("--", 0) == 0) {
            const size_t eq = w.find('=');
            if (eq != std::string::npos) {
                inlineValue = w.substr(eq + 1);
                w = w.substr(0, eq);
            }
        }
        const Found option = FindOption(w, current);
        if (option.id() == nullptr) return Usage("unknown option " + w);
        // Compares before adding the option to the list, as it would otherwise match itself.
        for (const void* s : seen)
            if (s == option.id() && !option.repeatable()) return Usage(w + " is given twice: give it once");
        seen.push_back(option.id());
        std::string value;
        if (option.value() == nullptr) {
            // Even an empty value, as in "--json=", is refused for a flag.
            if (inlineValue) return Usage(w + " takes no value");
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < words.size()) {
            // The next word is taken whatever it looks like, which is what makes "-o -" work.
            // Advancing i keeps the loop from reading it again as a word of its own.
            value = words[++i];
        } else {
            return Usage(w + " needs a value");
        }
        std::string problem;
        const bool applied = option.program != nullptr ? option.program->apply(*options, value, &problem)
                                                       : option.own->apply(OwnConfig(options), value, &problem);
        if (option.own != nullptr) OwnConfig(options).given.push_back(option.own->name);  // these win over a file's
        // The functions phrase their problem to follow the option's name: "--count needs a decimal
        // number from 1 to 100000, not '0'".
        if (!applied) return Usage(w + " " + problem);
    }
    return -1;
}

// Step 2: the options against the command. Returns an exit code, or -1.
int CheckCommand(Options* options) {
    if (options->words.empty()) return Usage("no command given");
    const std::string name = options->words[0];
    // Also stored in the options, where Run picks it up after this check has passed.
    const Command* command = options->command = FindCommand(name);
    if (command == nullptr) return Usage("unknown command " + name);
    const std::vector<std::string> args(options->words.begin() + 1, options->words.end());
    // A command that takes a handle wants exactly one argument, whatever its `arguments` field
    // says. Commands that read their own arguments are exempt from the count.
    const size_t wantArgs = command->takesHandle ? 1 : static_cast<size_t>(command->arguments);
    if (args.size() != wantArgs && !command->ownArguments) {
        // "set SETTING VALUE [--json]" needs "SETTING VALUE".
        std::string words;
        if (wantArgs != 0 && !command->takesHandle) {
            const std::string synopsis = command->synopsis;
            // In the example the first space is at 3, so the cut starts at 4 and ends before " [".
            // A synopsis without options is taken to its end.
            const size_t from = synopsis.find(' ') + 1, to = synopsis.find(" [");
            words = synopsis.substr(from, to == std::string::npos ? std::string::npos : to - from);
        }
        // Names what is needed and, with too many words, the first one too many: three words for
        // `set` end in "(extra: ...)" with the third.
        return Usage(name + (command->takesHandle ? std::string(" needs one file handle")
                             : wantArgs != 0      ? " needs " + words
                                                  : std::string(" takes no arguments")) +
                     (args.size() > wantArgs ? " (extra: " + args[wantArgs] + ")" : ""));
    }
    if (command->takesHandle) {
        // Range and sign are settled here: "-1" arrives as an argument because IsOption lets it
        // through, and is refused with this message instead of as an unknown option.
        const auto n = ParseDecimal(args[0], 0, UINT32_MAX);
        if (!n) return Usage("the file handle must be a decimal number from 0 to 4294967295, not '" + args[0] + "'");
        options->handle = static_cast<uint32_t>(*n);
    }
    // From here on the options are held against the command. An option that the command would
    // ignore is an error, so that a mistaken line stops before the kit is loaded or a camera
    // opened.
    if (command->writesFile && options->output.empty()) return Usage(name + " needs -o FILE");
    if (!command->writesFile && !command->optionalFile && !options->output.empty())
        return Usage(name + " writes no file: -o is for frame, movie, get and capture");
    const bool toStandardOutput = !options->output.empty() && IsStandardOutput(options->output);
    // More than one frame means several numbered files, and a stream target has no place for them.
    // A count of 1 may go to a stream.
    if (name == "frame" && options->count > 1 && IsStreamTarget(options->output))
        return Usage("--count " + std::to_string(options->count) + " numbers its files, which cannot go beside " +
                     (toStandardOutput ? std::string("standard output")
                                       : options->output + " (not a regular file)"));
    // The document and the file's bytes would be mixed in one stream.
    if (options->json && toStandardOutput) return Usage("--json and -o " + options->output + " both want standard output");
    if (options->json && !command->json) return Usage(name + " has no JSON form; use the other commands' --json");
    if (!options->directory.empty() && name != "demo") return Usage("--dir is for demo");
    if (options->countGiven && name != "frame") return Usage("--count is for frame");
    if (options->sliceGiven && name != "movie") return Usage("--slice is for movie");
    if (options->resume && name != "get") return Usage("--resume is for get");
    if (options->resume && IsStreamTarget(options->output))
        return Usage("--resume continues a partial file, which " +
                     (toStandardOutput ? std::string("standard output") : options->output + " (not a regular file)") +
                     " cannot have");
    if (!options->download.empty() && name != "watch") return Usage("--download is for watch");
    // A short key selects nothing: open would refuse it. `devices` shows how
    // discovery judges it, so it takes one.
    if (options->keyGiven && command->run != DevicesCommand && options->key.size() < OSL_MIN_DEVICE_KEY_LENGTH)
        return Usage("--key '" + ostrel::documents::Printable(options->key) + "' is shorter than " +
                     std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) + " characters: a key is " +
                     std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) + " or more characters of the camera's PnP id");
    // Defaults are filled in after the checks above: set earlier, the folder would look like a
    // --dir given by the user, and every command but demo would be refused.
    if (options->directory.empty()) options->directory = kDemoDirectory;
    // An empty serial means that none was given, so the conflict with --no-sim is raised just for
    // a serial the user chose.
    if (options->simSerial.empty()) options->simSerial = kDefaultSerial;
    else if (!options->useSim) return Usage("--sim-serial names the program's virtual camera, which --no-sim leaves out");
    if (!options->useSim && !options->simFaults.empty())
        return Usage("--sim-fault is for the program's virtual camera, which --no-sim leaves out");
    // The serial also becomes the default key and an item of a comma-separated variable, so its
    // length and characters are checked before either use.
    if (kVirtualCameras && options->useSim && !ostrel::protocol::IsCameraSerial(options->simSerial))
        return Usage("--sim-serial: '" + options->simSerial + "' is not a serial: " +
                     std::to_string(OSL_MIN_DEVICE_KEY_LENGTH) + " to " +
                     std::to_string(ostrel::protocol::kMaxCameraSerialLength) + " characters of A-Z and 0-9");
    // Comes last because it needs the final serial. An empty key, left when no virtual camera is
    // used, asks for the only camera connected.
    if (!options->keyGiven) options->key = kVirtualCameras && options->useSim ? options->simSerial : std::string();
    return -1;
}

// Appends `item` to the comma-separated list in variable `name`.
void AppendToVariable(const char* name, const std::string& item) {
    const char* now = std::getenv(name);
    // Copied into a string first, since setting the variable may invalidate what getenv returned.
    // An unset variable counts as an empty list, and the first item gets no comma: "" and "A" give
    // "A", then "B" gives "A,B".
    std::string list = now != nullptr ? now : "";
    list += (list.empty() ? "" : ",") + item;
#if defined(_WIN32)
    _putenv_s(name, list.c_str());
#else
    setenv(name, list.c_str(), 1);
#endif
}

// Step 3a: the program's virtual camera, as any application would get one:
// its serial joins OSTREL_VIRTUAL_CAMERAS (unless listed already) and its
// faults OSTREL_VIRTUAL_CAMERA_FAULTS, read when the kit's platform layer
// creates the cameras.
void SetUpVirtualCamera(const Options& options) {
    // Has to run before LoadKit, as the variables are read when the cameras are created.
    if (!kVirtualCameras || !options.useSim) return;
    const char* now = std::getenv(kCamerasVariable);
    // Commas around both the list and the serial make the search match whole items: ",AB1," is
    // found in ",XY2,AB1," but not in ",AB12,". An unset variable gives ",,", which holds no
    // serial.
    const std::string listed = std::string(",") + (now != nullptr ? now : "") + ",";
    if (listed.find("," + options.simSerial + ",") == std::string::npos)
        AppendToVariable(kCamerasVariable, options.simSerial);
    // Each fault carries the serial, so cameras that the user listed in the variable are not
    // affected by it.
    for (const std::string& fault : options.simFaults) AppendToVariable(kFaultsVariable, options.simSerial + ":" + fault);
}

// Step 3b: the kit, from the program's folder (installed: the library folder).
std::optional<ostrel::Library> kKit;

// The library object lives in kKit at namespace scope, because the session is given a pointer to
// its function table. Filling kKit again would leave that pointer dangling.
int LoadKit(Session& session) {
    // The first folder that holds the command library is the kit's: a
    // library missing there is named with that folder.
    std::vector<std::string> folders{ostrel::ProgramDirectory()};
#if defined(OSTREL_INSTALLED_KIT_DIR)
    // Joined at compile time, so the macro must be a string literal. The folder comes second: the
    // program's own directory has precedence.
    folders.push_back(ostrel::ProgramDirectory() + "/" OSTREL_INSTALLED_KIT_DIR);
#endif
    std::string error;
    kKit.emplace(folders, &error);
    if (!kKit->loaded()) {
        ReportProblem(error, "load");
        return kExitLoad;
    }
    session.SetApi(&kKit->api());
    // A missing listing library does not end the run: the problem is handed to the session, and
    // commands that need no listing can go on.
    if (!kKit->has_listing()) session.SetListingProblem(kKit->listing_error());
    return kExitOk;
}

// The end of a run: standard output flushed, a lost report told apart from
// a lost result, and with --json a failure as its error document.
int Finish(int exit, const Options& options, const Session* session) {
    // The error document uses the first failure reported, which is nearer the cause than later
    // ones. Missing parts fall back to the exit code's name, and the exit code is always that of
    // this run. It is written before the flush below, so that the flush covers it.
    if (options.json && exit != kExitOk) {
        const auto& first = FirstFailure();
        ostrel::documents::Failure failure = first ? *first : ostrel::documents::Failure{};
        if (failure.name.empty()) failure.name = ExitName(exit);
        if (failure.message.empty()) failure.message = ExitName(exit);
        failure.exitCode = exit;
        const std::string text = ostrel::documents::ErrorDocument(failure).Json() + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // From here on standard output could not be written. An exit code that already tells of a
    // failure is kept, as it says more than the lost output.
    if (FlushStandardOutput()) return exit;
    if (exit != kExitOk) return exit;
    // The command finished something, described by done(), and just its report was lost. The
    // separate exit code tells a script that the work need not be repeated.
    if (session != nullptr && !session->done().empty()) {
        ReportProblem(session->done() + ", but its report could not be written to standard output", "report_lost");
        return kExitReportLost;
    }
    return kExitCheck;
}

// Each way out passes through Finish, so output is flushed and a failure gets its JSON document
// wherever the run stops. Parse and CheckCommand return -1 to go on, hence the tests for e >= 0.
int Run(const std::vector<std::string>& words, Options& options) {
    if (words.empty()) {
        std::fputs(UsageText().c_str(), stdout);
        return Finish(kExitOk, options, nullptr);
    }
    if (const int e = Parse(words, &options); e >= 0) return Finish(e, options, nullptr);
    // Version and help are answered before CheckCommand, so they need neither a command nor
    // complete arguments.
    if (options.version) {
        std::printf("ostrel %s\n", OSTREL_VERSION_STRING);
        return Finish(kExitOk, options, nullptr);
    }
    if (options.help) {
        // An unknown command word gives null, and the general text is shown instead of an error.
        const Command* command = options.words.empty() ? nullptr : FindCommand(options.words[0]);
        std::fputs((command != nullptr ? CommandHelp(*command) : UsageText()).c_str(), stdout);
        return Finish(kExitOk, options, nullptr);
    }
    if (const int e = CheckCommand(&options); e >= 0) return Finish(e, options, nullptr);

    SetUpVirtualCamera(options);
    // With -o - standard output carries the file's bytes, so the text lines move to standard
    // error.
    TextStream text(!options.output.empty() && IsStandardOutput(options.output) ? stderr : stdout);
    Session session(options, text);
    const Command& command = *options.command;
    // What the command needs decides how far the setup goes: nothing, the kit, or the kit and an
    // open camera. LoadKit must come before Open, which works through the kit's functions.
    if (command.needs != Needs::Nothing) {
        if (const int e = LoadKit(session); e != kExitOk) return Finish(e, options, &session);
    }
    if (command.needs == Needs::Camera) {
        if (const int e = session.Open(); e != kExitOk) return Finish(e, options, &session);
    }
    // The session is passed along so that Finish can tell work done from work not done if the
    // report is lost.
    return Finish(command.run(session), options, &session);
}

}  // namespace

int main(int argc, char** argv) {
    OpenStandardDescriptors();
    // Declared outside the try block, because the handler still needs to know whether JSON was
    // asked for.
    Options options;
    const std::vector<std::string> words(argv + 1, argv + argc);
    // Known before parsing, so that a usage error is a JSON document too.
    for (const std::string& w : words) {
        // Words after "--" are arguments, and a "--json" among them asks for nothing.
        if (w == "--") break;
        if (w == "--json") options.json = true;
    }
    try {
        return Run(words, options);
    } catch (const std::exception& e) {
        ReportProblem(e.what());
        // The session was destroyed when the exception left Run, so there is none to pass. Finish
        // still flushes and writes the error document.
        return Finish(kExitCheck, options, nullptr);
    }
}
