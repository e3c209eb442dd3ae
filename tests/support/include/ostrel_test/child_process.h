// A program run in a process of its own, with a pipe to its stdin and one
// from its stdout; its stderr is the test's, or goes into the stdout pipe.
// The same calls on Linux and on Windows (Wine), so the cross-process tests
// are written once.
#pragma once

#include <string>
#include <vector>

namespace ostrel::test {

class ChildProcess {
public:
    static constexpr int kKilled = -9;       // what Wait reports after Kill
    static constexpr int kTimedOut = -1;     // the process did not end in time
    static constexpr int kNotStarted = -2;

    enum class Errors { ToTest, ToOutput };  // where its stderr goes

    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 Errors errors = Errors::ToTest);
    ~ChildProcess();  // kills a process that still runs, and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return started_; }

    // Writes to its stdin; false when it cannot take the bytes.
    bool Send(const std::string& text);
    // Its stdin reaches its end.
    void CloseInput();
    // The next line of its stdout without the line end; what came so far
    // (often "") when no line end came within `timeoutMs` or the output ended.
    std::string ReadLine(int timeoutMs = 10'000);
    // Everything it writes until its output ends (or `timeoutMs` passed).
    std::string ReadAll(int timeoutMs = 60'000);

    // Its exit code once it ended; kKilled when it was killed, kTimedOut when
    // it did not end within `timeoutMs`, kNotStarted when it never ran.
    int Wait(int timeoutMs = 20'000);
    // Kills it (it closes nothing itself) and waits: kKilled.
    int Kill();

#if !defined(_WIN32)
    // Stops it (SIGSTOP) and lets it go on (SIGCONT).
    void Stop();
    void Continue();
    // True once it is stopped (by Stop or by itself) within `timeoutMs`.
    bool Stopped(int timeoutMs = 10'000);
#endif

private:
    struct Os;  // the process and pipe handles of this platform
    Os* os_;
    bool started_ = false;
    bool ended_ = false;
    int exitCode_ = kNotStarted;
    // Appends what arrives within `timeoutMs` to pending_; false once the
    // output ended or nothing came in time.
    bool ReadMore(int timeoutMs);

    std::string pending_;  // stdout bytes read past the last line handed out
};

// The tests' holder program (a named mutex or a device key held from another
// process), which the build puts beside the test programs.
std::string HolderProgram();

}  // namespace ostrel::test
