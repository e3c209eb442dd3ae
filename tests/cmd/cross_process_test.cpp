// The key's mutex is seen by other processes: a key that another process
// holds open is refused, and free again once that process closed it or died.
#include "standin_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#ifndef CMD_KEY_HOLDER
#error "CMD_KEY_HOLDER (path of the key holder program) must be defined"
#endif

namespace {

// The key holder program, with a pipe to its stdin and one from its stdout.
class Holder {
public:
    explicit Holder(const std::string& key) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            execl(CMD_KEY_HOLDER, CMD_KEY_HOLDER, key.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fdopen(fromChild[0], "r");
    }
    ~Holder() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0) Wait();
        if (out_ != nullptr) std::fclose(out_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The holder's first line: "READY" once it holds the key open.
    std::string FirstLine() {
        char line[64] = {};
        if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr) return "(no output)";
        std::string text(line);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Asks the holder to close its handle and exit; its exit status.
    int CloseAndExit() {
        if (in_ >= 0) {
            const char line[] = "close\n";
            (void)!write(in_, line, sizeof line - 1);
        }
        return Wait();
    }
    int Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        return Wait();
    }

private:
    int Wait() {
        int status = 0;
        if (pid_ <= 0) return -1;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
};

class CrossProcess : public ostrel::test::StandinTest {};

TEST_F(CrossProcess, KeyHeldByAnotherProcess) {
    enum class End { Close, Kill };
    for (End end : {End::Close, End::Kill}) {
        SCOPED_TRACE(end == End::Close ? "holder closes" : "holder killed");
        const std::string key = ostrel::test::UniqueKey();
        ostrel::test::AddCamera(ostrel::test::CameraPnp(key));
        Holder holder(key);
        ASSERT_EQ(holder.FirstLine(), "READY");

        CamHandle h{};
        EXPECT_EQ(osl_CamOpen(key.c_str(), &h), OSL_E_INVALIDARG);
        ostrel::test::ExpectFailedOpenRecord(h);

        if (end == End::Close) {
            const int status = holder.CloseAndExit();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        } else {
            const int status = holder.Kill();
            EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        }
        ASSERT_EQ(osl_CamOpen(key.c_str(), &h), OSL_S_OK);
        EXPECT_EQ(osl_CamClose(&h), OSL_S_OK);
    }
}

}  // namespace
