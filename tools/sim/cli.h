// The board options shared by the simulator and the emulator runner.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "board/options.h"
#include "board/scenario.h"
#include "run.h"

namespace sim {

struct CommonOptions {
    board::BoardOptions board;
    RunLength length;
    std::string trace_path;
    // The scenario's faults and typed characters are already in `board`; its condition
    // changes are scheduled by scenario.start(board) once the board is built.
    board::Scenario scenario;
    std::string vcd_path;
};

// Declares the board options on `app`. Values land in `raw` and are checked by finish().
struct RawOptions {
    double seconds = -1;
    uint64_t cycles = 0;
    double temperature = 25.0;
    uint64_t seed = 1;
    double noise = 0.0;
    std::vector<std::string> faults;
    std::string replay;
    std::vector<std::string> inputs;
    std::string trace;
    std::string scenario;
    std::string vcd;
};
void add_board_options(CLI::App &app, RawOptions &raw);

// Checks every value and reads the files; throws board::OptionError naming what is wrong.
CommonOptions finish(const RawOptions &raw);

// Parses argv; on bad input prints the message and exits with status 2 (0 for --help).
void parse_or_exit(CLI::App &app, int argc, char **argv);

} // namespace sim
