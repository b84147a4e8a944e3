// Board seconds per wall second of the simulated board on its default settings: the firmware
// runs one hour of board time (or the time given as the first argument, in seconds) with
// nothing kept in memory, five times over in fresh processes, and the figures are printed
// (the best run shows the machine at its quietest, the median what to expect). Beside them, the
// host instructions the same board time costs `rtdprobe-sim` under callgrind, when valgrind is
// installed: a figure that does not swing with the machine's load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "child_run.h"
#include "host_core.h"
#include "run.h"

namespace {

// One run in a child process (the firmware's statics start fresh); returns wall seconds.
double one_run(double seconds, uint64_t &bytes_out) {
    const bench::ChildResult child = bench::run_in_child([seconds](int out) {
        static board::Board bd;
        static uint64_t bytes = 0;
        bd.terminal.on_byte = [](uint8_t) { ++bytes; };
        const auto start = std::chrono::steady_clock::now();
        run::RunLength length;
        length.seconds = static_cast<chip::Time>(seconds * 1e9);
        length.cycles = 0;
        run::run_firmware(bd, length, [out, start] {
            double result[2] = {
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                static_cast<double>(bytes)};
            bench::write_all(out,
                             std::string_view(reinterpret_cast<char *>(result), sizeof result));
            _exit(0);
        });
    });
    double result[2] = {0, 0};
    if (child.bytes.size() != sizeof result || !WIFEXITED(child.status) ||
        WEXITSTATUS(child.status) != 0) {
        std::fprintf(stderr, "sim_speed: the run failed\n");
        std::exit(1);
    }
    std::memcpy(result, child.bytes.data(), sizeof result);
    bytes_out = static_cast<uint64_t>(result[1]);
    return result[0];
}

// Host instructions of `rtdprobe-sim --seconds SECONDS` under callgrind, 0 when valgrind is
// not installed or the run fails.
unsigned long long callgrind_instructions(double seconds) {
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0)
        return 0;
    char command[1024];
    std::snprintf(command, sizeof command,
                  "valgrind --tool=callgrind --callgrind-out-file=/dev/null '%s' --seconds %.17g "
                  "2>&1 >/dev/null",
                  RTDPROBE_SIM, seconds);
    FILE *out = popen(command, "r");
    if (!out)
        return 0;
    unsigned long long collected = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
        const char *at = std::strstr(line, "Collected : ");
        if (at)
            collected = std::strtoull(at + std::strlen("Collected : "), nullptr, 10);
    }
    return pclose(out) == 0 ? collected : 0;
}

} // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: sim_speed [BOARD_SECONDS]\n");
        return 2;
    }
    constexpr int kRuns = 5;
    std::vector<double> walls;
    uint64_t bytes = 0;
    for (int i = 0; i < kRuns; ++i)
        walls.push_back(one_run(seconds, bytes));
    std::sort(walls.begin(), walls.end());
    std::printf("board time   %.1f s a run, %llu serial bytes\n", seconds,
                static_cast<unsigned long long>(bytes));
    std::printf("wall time    best %.1f ms, median %.1f ms of %d runs\n", walls.front() * 1e3,
                walls[kRuns / 2] * 1e3, kRuns);
    std::printf("speed        best %.0f, median %.0f board seconds per wall second\n",
                seconds / walls.front(), seconds / walls[kRuns / 2]);
    const unsigned long long instructions = callgrind_instructions(seconds);
    if (instructions != 0)
        std::printf("callgrind    %.1f million host instructions (rtdprobe-sim, %.1f s)\n",
                    static_cast<double>(instructions) / 1e6, seconds);
    else
        std::printf("callgrind    not measured (valgrind is not installed)\n");
    return 0;
}
