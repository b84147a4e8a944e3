// How long a long scenario takes to check before a run: a bench script of LINES steps (default
// 170,000, about 4.3 MB) of every kind, spread over board time, parsed as rtdprobe-sim parses
// --scenario. Prints the size and the best wall time of three parses.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scenario.h"

namespace {

std::string long_scenario(long lines) {
    std::string text;
    char line[96];
    bool open = false;
    for (long i = 0; i < lines; ++i) {
        const double t = static_cast<double>(i) * 0.05;
        switch (i % 5) {
        case 0:
            std::snprintf(line, sizeof line, "at %.2f temperature %.2f\n", t,
                          20.0 + static_cast<double>(i % 400) * 0.25);
            break;
        case 1:
            std::snprintf(line, sizeof line, "at %.2f supply %.3f\n", t,
                          3.2 + static_cast<double>(i % 7) * 0.03);
            break;
        case 2:
            std::snprintf(line, sizeof line, "at %.2f die %.1f\n", t,
                          25.0 + static_cast<double>(i % 50) * 0.5);
            break;
        case 3:
            open = !open;
            std::snprintf(line, sizeof line, "at %.2f fault open %s\n", t, open ? "on" : "off");
            break;
        default:
            std::snprintf(line, sizeof line, "from %.2f to %.2f ramp temperature 20 21\n", t,
                          t + 0.01);
            break;
        }
        text += line;
    }
    return text;
}

} // namespace

int main(int argc, char **argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 170000;
    const std::string text = long_scenario(lines);
    double best = 1e9;
    size_t changes = 0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        run::Scenario s = run::parse_scenario(text, "long.scn");
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
        best = std::min(best, wall.count());
        changes = s.changes.size();
    }
    std::printf("scenario of %ld lines (%.1f MB, %zu condition changes) checked in %.3f s\n", lines,
                static_cast<double>(text.size()) / 1e6, changes, best);
}
