// Progress of a download on standard error, for the commands that download.
#pragma once

#include "cli.h"

#include <ostrel_documents/format.h>

#include <chrono>
#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <io.h>
#define OSTREL_ISATTY(f) _isatty(_fileno(f))
#else
#include <unistd.h>
#define OSTREL_ISATTY(f) isatty(fileno(f))
#endif

namespace ostrel::cli {

// Progress of a download: a bar redrawn in place on a terminal; with -v one
// line per slice elsewhere; nothing with -q.
class Progress {
public:
    Progress(const std::string& label, Verbosity verbosity)
        : label_(label), tty_(OSTREL_ISATTY(stderr) != 0), verbosity_(verbosity), start_(Clock::now()) {
        // Progress goes to stderr: let what the session printed so far come first.
        std::fflush(stdout);
    }

    void Update(uint64_t done, uint64_t total, unsigned slices) {
        total_ = total;
        if (verbosity_ == Verbosity::Quiet) return;
        const double seconds = Seconds();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        if (!tty_) {
            if (verbosity_ == Verbosity::Verbose)
                std::fprintf(stderr, "%s: slice %u, %llu of %llu bytes\n", label_.c_str(), slices,
                             static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_));
            return;
        }
        constexpr int kWidth = 30;
        const double part = total_ == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total_);
        const int filled = static_cast<int>(part * kWidth);
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
        bar[kWidth] = 0;
        const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
        const auto leftSeconds = static_cast<unsigned>(left + 0.5);
        std::fprintf(stderr, "\r%s [%s] %3d%%  %s / %s  %s/s  %u:%02u left ", label_.c_str(), bar,
                     static_cast<int>(part * 100), documents::FormatBytes(done).c_str(), documents::FormatBytes(total_).c_str(),
                     documents::FormatBytes(static_cast<uint64_t>(rate)).c_str(), leftSeconds / 60, leftSeconds % 60);
        std::fflush(stderr);
        drawn_ = true;
    }
    void Finish() {
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    uint64_t total_ = 0;
    std::string label_;
    bool tty_;
    Verbosity verbosity_;
    bool drawn_ = false;
    Clock::time_point start_;
};

}  // namespace ostrel::cli
