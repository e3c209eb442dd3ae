// Times two runs of the same work, the kit's and its floor's, alternately
// with the order swapped each round, so that a drift of the machine falls on
// both alike; the ratio is taken per round.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace ostrel::bench {

// The median times, the median ratio per round and its quartiles.
struct Paired {
    double kitMs = 0, bareMs = 0;
    double ratio = 0, low = 0, high = 0;
};

// `rounds` rounds (at least 1); a run that returns false ends the program
// with `failure` on standard error.
inline Paired Interleaved(int rounds, const char* failure, const std::function<bool()>& kit,
                          const std::function<bool()>& bare) {
    auto time = [failure](const std::function<bool()>& run) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "%s\n", failure);
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> kits, bares, ratios;
    for (int i = 0; i < std::max(rounds, 1); ++i) {
        double k, b;
        if (i % 2 == 0) {
            k = time(kit);
            b = time(bare);
        } else {
            b = time(bare);
            k = time(kit);
        }
        kits.push_back(k);
        bares.push_back(b);
        ratios.push_back(k / b);
    }
    for (auto* v : {&kits, &bares, &ratios}) std::sort(v->begin(), v->end());
    const size_t n = ratios.size();
    return {kits[n / 2], bares[n / 2], ratios[n / 2], ratios[n / 4], ratios[(3 * n) / 4]};
}

}  // namespace ostrel::bench
