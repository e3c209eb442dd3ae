// The command-line program `ostrel`: shared declarations of its parts.
#pragma once

#include <ostrel/ostrel.hpp>
#include <ostrel_documents/documents.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// printf-style format checks; mingw names the format its stdio implements.
#if defined(__MINGW_PRINTF_FORMAT)
#define OSTREL_PRINTF_LIKE(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define OSTREL_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#endif

namespace ostrel::server {
struct Config;
struct Option;
}  // namespace ostrel::server

namespace ostrel::cli {

// Exit codes: the documents' (the server's error documents carry them too).
using documents::Exit;
using documents::ExitInfo;
using documents::ExitName;
using documents::kExitCheck;
using documents::kExitHeld;
using documents::kExitKitFailed;
using documents::kExitLoad;
using documents::kExitNoCamera;
using documents::kExitNoFile;
using documents::kExitOk;
using documents::kExitReportLost;
using documents::kExits;
using documents::kExitUsage;

enum class Verbosity { Quiet, Normal, Verbose };

struct Command;

struct Options {
    const Command* command = nullptr;
    std::string key;
    bool keyGiven = false;
    bool raw = false;
    bool json = false;
    Verbosity verbosity = Verbosity::Normal;
    std::string output;           // -o; "-" is standard output
    std::string directory;        // --dir, for demo
    uint32_t count = 1;           // --count, for frame
    uint32_t slice = 1u << 20;    // --slice, for movie
    bool countGiven = false, sliceGiven = false;
    uint32_t handle = 0;          // the file handle of movie, get and clear
    bool resume = false;          // --resume, for get
    std::string download;         // --download DIR, for watch
    bool help = false;
    bool version = false;
    // Virtual cameras (Linux): the program's own camera joins
    // OSTREL_VIRTUAL_CAMERAS, with its faults.
    bool useSim = true;
    std::string simSerial;
    std::vector<std::string> simFaults;  // OP:FAULT
    std::vector<std::string> words;      // the command and its arguments
    std::shared_ptr<ostrel::server::Config> serve;  // serve's own options, once one is given
};

// Where the program's text goes: standard output, or standard error when
// standard output carries data (`-o -`).
class TextStream {
public:
    explicit TextStream(std::FILE* stream) : stream_(stream) {}
    void Print(const char* format, ...) OSTREL_PRINTF_LIKE(2, 3);
    void Put(const std::string& text);
    std::FILE* stream() const { return stream_; }

private:
    std::FILE* stream_;
};

// One run of a command: its options, the kit once loaded, the camera once
// open, and the program's reporting around each kit call.
class Session {
public:
    Session(const Options& options, TextStream& text) : options_(options), text_(text) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void SetApi(const ostrel::Api* api) { api_ = api; }
    // Why the kit's folder gave no camera listing (empty when it did): open
    // without a key needs one.
    void SetListingProblem(std::string problem) { listingProblem_ = std::move(problem); }
    const ostrel::Api* api() const { return api_; }
    const std::string& listingProblem() const { return listingProblem_; }

    // Opens the camera of the options' key, or without a key the only
    // camera connected; returns an exit code.
    int Open();

    // Reports a kit call's outcome: a message for a failure and, with --raw,
    // the last command's blocks at once. True on success.
    bool Report(const char* call, const std::error_code& ec);

    ostrel::Camera& camera() { return *camera_; }  // after a successful Open()
    const Options& options() const { return options_; }
    TextStream& text() { return text_; }
    bool quiet() const { return options_.verbosity == Verbosity::Quiet; }

    // The file table, however many files there are; false after a failure.
    bool ReadFiles(ostrel::FileTable* table);

    // A command's result: its JSON document (--json) or its text form.
    using TextForm = void (*)(TextStream&, const documents::Value&);
    void Show(const documents::Value& document, TextForm text);

    // Something the command set out to do happened (a file saved, a file
    // cleared): a report lost after it is exit 8, not 5.
    void MarkDone(const std::string& what) { done_ = what; }
    const std::string& done() const { return done_; }

private:
    int OpenOnly();
    // With -v or --raw, each operation call of the open camera is shown as
    // it returns (Observed), the calls inside one C++ method too.
    void ObserveCamera();
    static void Observed(void* session, const char* call, OSL_RESULT result);
    void DumpLastCommand(const char* call);

    const Options& options_;
    TextStream& text_;
    const ostrel::Api* api_ = nullptr;
    std::string listingProblem_;
    std::optional<ostrel::Camera> camera_;
    bool observed_ = false;  // -v and --raw come from the observer
    std::string done_;
    std::vector<uint8_t> request_, response_;  // --raw: room for the largest blocks, allocated once
};

// ---------------------------------------------------------------- commands

enum class Needs {
    Nothing,  // runs without the kit
    Kit,      // the kit loaded (demo opens the camera itself)
    Camera,   // the camera of the key open before the handler runs
};

// One command of the program: the usage text, the command-line checks and
// the dispatch are all read from this table (command_table.cpp).
struct Command {
    const char* name;
    const char* synopsis;    // after "ostrel ": "movie HANDLE -o FILE [--slice BYTES]"
    const char* summary;     // one line for `ostrel --help`
    const char* details;     // the rest of `ostrel COMMAND --help`
    bool takesHandle;        // one argument: a file handle
    bool writesFile;         // needs -o FILE
    bool json;               // has a JSON document (--json)
    Needs needs;
    int (*run)(Session& session);
    std::string (*moreHelp)() = nullptr;  // appended to `details`
    // The words after the command's name are its own (options included, so
    // `ostrel NAME --help` is its help too): they reach the handler
    // unparsed in options().words[1...]. Options before the name are the
    // program's.
    bool ownArguments = false;
    // Options of the command's own, after its name (serve's): found before
    // the program's there, parsed by the same rules; each row applies to
    // options().serve.
    const ostrel::server::Option* options = nullptr;
    size_t optionCount = 0;
    // Words after the name, when the command takes other arguments than a
    // handle (`set SETTING VALUE`: 2); they reach the handler in
    // options().words[1...].
    int arguments = 0;
    bool optionalFile = false;  // -o FILE may be given (capture), not required
};
extern const Command kCommands[];
extern const size_t kCommandCount;
const Command* FindCommand(const std::string& name);

// The handlers; each returns an exit code.
int DevicesCommand(Session& s);
int Info(Session& s);
int Settings(Session& s);
int Files(Session& s);
int FrameCommand(Session& s);
int MovieCommand(Session& s);
int Clear(Session& s);
int Demo(Session& s);
int Get(Session& s);
int Capture(Session& s);
int Set(Session& s);
int Watch(Session& s);
int ResultCommand(Session& s);

// Frames saved to `output` (numbered when count > 1), a movie downloaded.
int Frame(Session& s, const std::string& output, uint32_t count);
int Movie(Session& s, uint32_t handle, const std::string& output);

// The text form of the files document: a heading and a row per file.
void TextFiles(TextStream& t, const documents::Value& document);
// Its rows alone, under their column heading.
void TextFileRows(TextStream& t, const documents::Value& document);
// A path as messages show it ("-" is "standard output").
std::string Shown(const std::string& path);
// The report of a handle the camera has no file for: exit 6.
int NoFile(uint32_t handle);

// ----------------------------------------------------------------- reports

// The message for a failed kit call, on stderr.
void ReportFailure(const char* call, int32_t result);
// A failure of the program's own, on stderr; `name` and `code` go into the
// JSON error document (empty name: the exit code's).
void ReportProblem(const std::string& text, const char* name = nullptr, int32_t code = 0);
// The first failure reported in this run, for the JSON error document.
const std::optional<documents::Failure>& FirstFailure();

// ------------------------------------------------------------------ output

// The name of frame `n` of `count` numbered frames: "frame.jpg", 3 of 20 ->
// "frame-0003.jpg"; of 20000 "frame-00003.jpg". At least four digits, as many
// as `count` has, so that the names sort in the frames' order.
std::string NumberedName(const std::string& path, uint32_t n, uint32_t count);

// A file written whole or not at all. The target's links are followed to
// what they name: a regular file (or a new one) is written to a temporary
// name in its own folder and renamed over it on Commit() (without Commit()
// the temporary is removed); standard output ("-"), a descriptor name
// (/dev/stdout, /proc/self/fd/N), a device or a pipe is written as a stream.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with a message on stderr when the file cannot be created.
    bool Create(const std::string& target);
    // A download that survives its own failure: the bytes go to a partial
    // file beside what the target names, called for the object it holds
    // (`identity`: letters and digits), which a failure or an interrupt
    // leaves in place and Commit() renames over the target. With `resume`
    // a partial file of that object is continued when it is a regular
    // file of this user of at most `limit` bytes (*kept: its size);
    // otherwise the download starts again. A stream target (standard
    // output, a device, a pipe) is written as Create() writes it.
    bool CreateResumable(const std::string& target, const std::string& identity, bool resume, uint64_t limit,
                         uint64_t* kept);
    // The partial file of CreateResumable (empty for a stream).
    const std::string& partial() const { return partial_ ? temporary_ : empty_; }
    bool Write(const uint8_t* data, std::size_t size);
    bool Commit();  // flushes, closes and renames; false with a message
    const std::string& target() const { return target_; }
    // What a failure leaves: "nothing written to FILE", for a stream that
    // bytes went out, "the output to FILE is incomplete (N bytes
    // written)", for a partial file "N bytes kept in PARTIAL".
    std::string Loss() const;

private:
    void Discard();
    std::string target_, shown_, final_, temporary_, empty_;
    std::FILE* file_ = nullptr;
    bool stream_ = false;
    bool partial_ = false;  // the temporary is a partial file kept on failure
    uint64_t written_ = 0;
};

// The name of the partial file of object `identity` for `path` (the path a
// target's links come to): PATH.IDENTITY.partial, its name cut short to fit.
std::string PartialName(const std::string& path, const std::string& identity);

// How a target name is written (links followed): "-", a descriptor name, a
// device or a pipe is a stream; numbered outputs cannot go beside one.
bool IsStreamTarget(const std::string& path);
// Whether the target is the program's standard output ("-", /dev/stdout,
// a link to it, or the file standard output is).
bool IsStandardOutput(const std::string& path);

// Flushes standard output. False when anything written to it was lost; the
// failure is reported once on stderr, however often it is asked.
bool FlushStandardOutput();

// Opens /dev/null onto descriptors 0, 1 and 2 where they are closed, so
// that no file the kit opens takes their place (writes to a closed standard
// output then fail and are reported, as they would have).
void OpenStandardDescriptors();

}  // namespace ostrel::cli
