// Board seconds per wall second of the simulated board on its default settings: the firmware
// runs one hour of board time (or the time given as the first argument, in seconds) with
// nothing kept in memory, and the figure is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "hal_host.h"
#include "run.h"

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: sim_speed [BOARD_SECONDS]\n");
        return 2;
    }
    static board::Board bd;
    bd.keep_trace = false;
    bd.keep_frames = false;
    bd.terminal.keep = false;
    static uint64_t bytes = 0;
    bd.terminal.on_byte = [](uint8_t) { ++bytes; };
    hal_host::record_calls(false);
    static auto start = std::chrono::steady_clock::now();
    sim::RunLength length;
    length.seconds = static_cast<board::Time>(seconds * 1e9);
    length.cycles = 0;
    sim::run_firmware(bd, length, [] {
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double board_s = static_cast<double>(bd.now()) / 1e9;
        std::printf("board time   %.1f s\n", board_s);
        std::printf("wall time    %.1f ms\n", wall * 1e3);
        std::printf("serial bytes %llu\n", static_cast<unsigned long long>(bytes));
        std::printf("speed        %.0f board seconds per wall second\n", board_s / wall);
        std::exit(0);
    });
}
