// rtdprobe-sim: the unmodified firmware on the simulated board. The serial line's bytes go to
// stdout exactly as sent; diagnostics go to stderr.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cli.h"
#include "run.h"

int main(int argc, char **argv) {
    CLI::App app{"Runs the rtdprobe firmware on a simulated board", "rtdprobe-sim"};
    sim::RawOptions raw;
    sim::add_board_options(app, raw);
    sim::parse_or_exit(app, argc, argv);

    sim::CommonOptions options;
    try {
        options = sim::finish(raw);
    } catch (const board::OptionError &e) {
        std::fprintf(stderr, "rtdprobe-sim: %s\n", e.what());
        return 2;
    }
    std::ofstream trace;
    if (!options.trace_path.empty()) {
        trace.open(options.trace_path, std::ios::binary | std::ios::trunc);
        if (!trace) {
            std::fprintf(stderr, "rtdprobe-sim: --trace: cannot write '%s'\n",
                         options.trace_path.c_str());
            return 2;
        }
    }

    static board::Board board(options.board);
    board.terminal.on_byte = [](uint8_t byte) { std::fputc(byte, stdout); };
    sim::run_firmware(board, options.length, [&] {
        std::fflush(stdout);
        if (trace.is_open()) {
            trace << board.trace_text();
            trace.close();
        }
        std::exit(0);
    });
}
