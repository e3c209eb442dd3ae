// The command-line program `ostrel`: shared declarations of its parts.
#pragma once

#include <ostrel/ostrel.h>
#include <ostrel_cli/kit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::cli {

// Exit codes.
enum Exit : int {
    kExitOk = 0,
    kExitKitFailed = 1,   // a call of the kit returned a failure code
    kExitUsage = 2,       // the command line is wrong
    kExitLoad = 3,        // a library or export of the kit is missing
    kExitNoCamera = 4,    // no camera that the key selects
    kExitCheck = 5,       // the program's own check failed: data, files, lengths
};

struct Options {
    std::string key;
    bool raw = false;
    std::string output;          // -o
    std::string directory = ".";  // --dir, for demo
    uint32_t count = 1;          // --count, for frame
    uint32_t slice = 1u << 20;   // --slice, for movie
    std::string command;
    std::vector<std::string> args;
};

// One open camera handle and the program's reporting around each call.
class Session {
public:
    Session(const Kit& kit, const Options& options) : kit_(kit), options_(options) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the camera of the options' key; returns an exit code.
    int Open();

    // Reports a kit call's result: a message for a failure and, with --raw,
    // the last command's blocks for FlushRaw. Returns true on success (0).
    bool Check(const char* call, int32_t result);

    // Prints the blocks collected since the last flush (with --raw), so that
    // they follow the command's own output.
    void FlushRaw();

    CamHandle* handle() { return &handle_; }
    const Kit& kit() const { return kit_; }
    const Options& options() const { return options_; }

private:
    void DumpLastCommand(const char* call);

    const Kit& kit_;
    const Options& options_;
    CamHandle handle_{};
    bool open_ = false;
    std::vector<uint8_t> request_, response_;
    std::string raw_;
};

// The commands; each returns an exit code.
int Devices(const std::string& key);
int Info(Session& s);
int Settings(Session& s);
int Files(Session& s);
int Frame(Session& s, const std::string& output, uint32_t count);
int Movie(Session& s, uint32_t handle, const std::string& output);
int Clear(Session& s, uint32_t handle);
int Demo(Session& s, const std::string& key, const std::string& directory);

// The message for a failed kit call, on stderr.
void ReportFailure(const char* call, int32_t result);
// A failure of the program's own, on stderr.
void ReportProblem(const std::string& text);

}  // namespace ostrel::cli
