// The one place with process spawning, for both platforms.
#include <ostrel_test/child_process.h>

#include <chrono>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <mutex>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifndef OSTREL_TEST_HOLDER
#error "OSTREL_TEST_HOLDER must name the holder program"
#endif
#endif

namespace ostrel::test {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(int timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

#if defined(_WIN32)

struct ChildProcess::Os {
    HANDLE process = nullptr;
    HANDLE toChild = nullptr;    // our end of its stdin
    HANDLE fromChild = nullptr;  // our end of its stdout
};

namespace {

// Child ends of the pipes are inheritable from their creation until they are
// closed after CreateProcess: one spawn at a time, so that no child inherits
// another child's pipe ends (which would keep that pipe open).
std::mutex g_spawn;

std::string CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = "\"" + program + "\"";
    for (const std::string& a : arguments) line += " \"" + a + "\"";
    return line;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, Errors errors)
    : os_(new Os) {
    std::lock_guard<std::mutex> lock(g_spawn);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr;
    if (!CreatePipe(&childIn, &os_->toChild, &inherit, 0)) return;
    if (!CreatePipe(&os_->fromChild, &childOut, &inherit, 0)) {
        CloseHandle(childIn);
        return;
    }
    SetHandleInformation(os_->toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(os_->fromChild, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = errors == Errors::ToOutput ? childOut : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::string line = CommandLine(program, arguments);
    started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info) != 0;
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!started_) return;
    CloseHandle(info.hThread);
    os_->process = info.hProcess;
}

ChildProcess::~ChildProcess() {
    if (started_ && !ended_) Kill();
    if (os_->toChild != nullptr) CloseHandle(os_->toChild);
    if (os_->fromChild != nullptr) CloseHandle(os_->fromChild);
    if (os_->process != nullptr) CloseHandle(os_->process);
    delete os_;
}

bool ChildProcess::Send(const std::string& text) {
    if (os_->toChild == nullptr) return false;
    DWORD written = 0;
    return WriteFile(os_->toChild, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
           written == text.size();
}

void ChildProcess::CloseInput() {
    if (os_->toChild != nullptr) CloseHandle(os_->toChild);
    os_->toChild = nullptr;
}

bool ChildProcess::ReadMore(int timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    while (true) {
        // Anonymous pipes have no timed read: look before reading.
        DWORD available = 0;
        if (os_->fromChild == nullptr || !PeekNamedPipe(os_->fromChild, nullptr, 0, nullptr, &available, nullptr))
            return false;  // the output ended
        if (available > 0) break;
        if (MsLeft(deadline) == 0) return false;
        Sleep(5);
    }
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(os_->fromChild, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    pending_.append(buffer, got);
    return true;
}

int ChildProcess::Wait(int timeoutMs) {
    if (!started_) return kNotStarted;
    if (ended_) return exitCode_;
    if (WaitForSingleObject(os_->process, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return kTimedOut;
    DWORD code = 0;
    GetExitCodeProcess(os_->process, &code);
    ended_ = true;
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

int ChildProcess::Kill() {
    if (!started_) return kNotStarted;
    if (!ended_) {
        TerminateProcess(os_->process, static_cast<UINT>(kKilled));
        WaitForSingleObject(os_->process, INFINITE);
    }
    return Wait(0);
}

std::string HolderProgram() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + "ostrel_test_holder.exe";
}

#else

struct ChildProcess::Os {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments, Errors errors)
    : os_(new Os) {
    // A write to a child that has ended fails with EPIPE instead of killing
    // the test.
    static const bool ignoreSigpipe = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoreSigpipe;

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (errors == Errors::ToOutput) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    started_ = posix_spawn(&os_->pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    os_->toChild = in[1];
    os_->fromChild = out[0];
    if (!started_) os_->pid = -1;
}

ChildProcess::~ChildProcess() {
    if (started_ && !ended_) Kill();
    if (os_->toChild >= 0) close(os_->toChild);
    if (os_->fromChild >= 0) close(os_->fromChild);
    delete os_;
}

bool ChildProcess::Send(const std::string& text) {
    if (os_->toChild < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(os_->toChild, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::CloseInput() {
    if (os_->toChild >= 0) close(os_->toChild);
    os_->toChild = -1;
}

bool ChildProcess::ReadMore(int timeoutMs) {
    if (os_->fromChild < 0) return false;
    const auto deadline = Deadline(timeoutMs);
    while (true) {
        pollfd p{os_->fromChild, POLLIN, 0};
        const int ready = poll(&p, 1, MsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;  // nothing within the time
        char buffer[4096];
        const ssize_t n = read(os_->fromChild, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the output ended
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

int ChildProcess::Wait(int timeoutMs) {
    if (!started_) return kNotStarted;
    if (ended_) return exitCode_;
    const auto deadline = Deadline(timeoutMs);
    int status = 0;
    while (true) {
        const pid_t done = waitpid(os_->pid, &status, WNOHANG);
        if (done == os_->pid) break;
        if (done < 0 && errno != EINTR) return kTimedOut;  // not our child any more
        if (MsLeft(deadline) == 0) return kTimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ended_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : kTimedOut;
    return exitCode_;
}

int ChildProcess::Kill() {
    if (!started_) return kNotStarted;
    if (!ended_) kill(os_->pid, SIGKILL);
    int status = 0;
    while (!ended_) {
        const pid_t done = waitpid(os_->pid, &status, 0);
        if (done == os_->pid) {
            ended_ = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        } else if (errno != EINTR) {
            break;
        }
    }
    return exitCode_;
}

void ChildProcess::Stop() {
    if (started_ && !ended_) kill(os_->pid, SIGSTOP);
}

void ChildProcess::Continue() {
    if (started_ && !ended_) kill(os_->pid, SIGCONT);
}

bool ChildProcess::Stopped(int timeoutMs) {
    if (!started_ || ended_) return false;
    const auto deadline = Deadline(timeoutMs);
    while (true) {
        int status = 0;
        const pid_t done = waitpid(os_->pid, &status, WUNTRACED | WNOHANG);
        if (done == os_->pid) {
            if (WIFSTOPPED(status)) return true;
            ended_ = true;  // it ended instead
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return false;
        }
        if (done < 0 && errno != EINTR) return false;
        if (MsLeft(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string HolderProgram() { return OSTREL_TEST_HOLDER; }

#endif

std::string ChildProcess::ReadLine(int timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
        if (!ReadMore(MsLeft(deadline))) {
            std::string partial;
            partial.swap(pending_);
            return partial;
        }
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string ChildProcess::ReadAll(int timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    while (ReadMore(MsLeft(deadline))) {
    }
    std::string all;
    all.swap(pending_);
    return all;
}

}  // namespace ostrel::test
