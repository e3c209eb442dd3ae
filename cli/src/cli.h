// The command-line program `ostrel`: shared declarations of its parts.
#pragma once

#include <ostrel/ostrel.hpp>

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

namespace ostrel::cli {

// Exit codes.
enum Exit : int {
    kExitOk = 0,
    kExitKitFailed = 1,   // a call of the kit returned a failure code
    kExitUsage = 2,       // the command line is wrong
    kExitLoad = 3,        // a library or export of the kit is missing
    kExitNoCamera = 4,    // no camera that the key selects
    kExitCheck = 5,       // the program's own check failed: data, lengths, a file or stdout not written
    kExitNoFile = 6,      // the camera has no file with the handle given
};

enum class Verbosity { Quiet, Normal, Verbose };

struct Options {
    std::string key;
    bool raw = false;
    bool json = false;
    Verbosity verbosity = Verbosity::Normal;
    std::string output;           // -o; "-" is standard output
    std::string directory;        // --dir, for demo
    uint32_t count = 1;           // --count, for frame
    uint32_t slice = 1u << 20;    // --slice, for movie
    std::string command;
    std::vector<std::string> args;
};

// Where the program's text goes: standard output, or standard error when
// standard output carries data (`-o -`). Remembers whether a write failed.
class Text {
public:
    explicit Text(std::FILE* stream) : stream_(stream) {}
    void Print(const char* format, ...) OSTREL_PRINTF_LIKE(2, 3);
    void Put(const std::string& text);
    std::FILE* stream() const { return stream_; }

private:
    std::FILE* stream_;
};

// One open camera and the program's reporting around each call.
class Session {
public:
    Session(const ostrel::Api& api, const Options& options, Text& text) : api_(api), options_(options), text_(text) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the camera of the options' key; returns an exit code.
    int Open();

    // Reports a kit call's outcome: a message for a failure and, with --raw,
    // the last command's blocks at once. True on success.
    bool Check(const char* call, const std::error_code& ec);

    ostrel::Camera& camera() { return *camera_; }  // after a successful Open()
    const Options& options() const { return options_; }
    Text& text() { return text_; }
    bool quiet() const { return options_.verbosity == Verbosity::Quiet; }

    // The file table, however many files there are; false after a failure.
    bool ReadFiles(ostrel::FileTable* table);

private:
    void DumpLastCommand(const char* call);

    const ostrel::Api& api_;
    const Options& options_;
    Text& text_;
    std::optional<ostrel::Camera> camera_;
    std::vector<uint8_t> request_, response_;  // --raw: room for the largest blocks, allocated once
};

// The commands; each returns an exit code.
int Info(Session& s);
int Settings(Session& s);
int Files(Session& s);
int Frame(Session& s, const std::string& output, uint32_t count);
int Movie(Session& s, uint32_t handle, const std::string& output);
int Clear(Session& s, uint32_t handle);
int Demo(Session& s, const std::string& directory);

// The message for a failed kit call, on stderr.
void ReportFailure(const char* call, int32_t result);
// A failure of the program's own, on stderr.
void ReportProblem(const std::string& text);

// A JSON text built in place: objects, arrays, strings (escaped), numbers.
class Json {
public:
    Json& Begin(char bracket);  // '{' or '['
    Json& End(char bracket);
    Json& Key(const char* key);
    Json& String(const std::string& value);
    Json& Number(uint64_t value);
    Json& Signed(int64_t value);
    Json& Real(double value);
    Json& Bool(bool value);
    Json& Null();
    const std::string& str() const { return text_; }

private:
    void Comma();
    std::string text_;
    bool first_ = true;
};

// A file written whole or not at all: the bytes go to a temporary name
// beside the target, which replaces the target on Commit(); without
// Commit() the temporary is removed. Standard output ("-") and targets that
// exist and are not regular files (devices, pipes) are written directly.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with a message on stderr when the file cannot be created.
    bool Create(const std::string& target);
    bool Write(const uint8_t* data, std::size_t size);
    bool Commit();  // flushes, closes and renames; false with a message
    const std::string& target() const { return target_; }

private:
    void Discard();
    std::string target_, temporary_;
    std::FILE* file_ = nullptr;
    bool direct_ = false;
};

// Whether `path` names something other than a regular file that exists
// (a device or a pipe): numbered outputs cannot go beside it.
bool IsSpecialFile(const std::string& path);

// Flushes standard output. False when anything written to it was lost; the
// failure is reported once on stderr, however often it is asked.
bool FlushStandardOutput();

}  // namespace ostrel::cli
