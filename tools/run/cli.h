// The board options shared by the simulator and the emulator runner.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/board.h"
#include "options.h"
#include "scenario.h"
#include "run_length.h"

namespace sim {

struct CommonOptions {
    board::BoardOptions board;
    RunLength length;
    std::string trace_path;
    // The scenario's faults and typed characters are already in `board`; its condition
    // changes are scheduled by scenario.start(board) once the board is built.
    board::Scenario scenario;
    std::string vcd_path;
    bool lenient = false;
};

// Exit status of a run that broke a datasheet rule (without --lenient).
constexpr int kExitRuleBroken = 8;
// At the end of a run: prints how often each rule was broken to stderr and returns
// kExitRuleBroken if any was and the run is not lenient, else 0.
int rules_status(const board::Board &board, bool lenient);

// Declares the board options on `app`. Values land in `raw` as typed, and are checked by
// finish(); an option not given stays empty.
struct RawOptions {
    std::optional<std::string> seconds;
    std::optional<std::string> cycles;
    std::optional<std::string> temperature;
    std::optional<std::string> seed;
    std::optional<std::string> noise;
    std::vector<std::string> faults;
    std::optional<std::string> replay;
    std::vector<std::string> inputs;
    std::optional<std::string> trace;
    std::optional<std::string> scenario;
    std::optional<std::string> vcd;
    bool lenient = false;
};
void add_board_options(CLI::App &app, RawOptions &raw);

// Checks every value, reads the input files and checks that the output files can be written
// without creating or truncating them; throws board::OptionError naming what is wrong.
CommonOptions finish(const RawOptions &raw);

// Throws board::OptionError if the output `path` of `option` is the file `input` (a file the
// run reads, named by `input_option`), so that a run never overwrites its own input.
void refuse_same_file(const std::string &path, const char *option, const std::string &input,
                      const char *input_option);

// Parses argv; on bad input prints the message and exits with status 2 (0 for --help).
void parse_or_exit(CLI::App &app, int argc, char **argv);

} // namespace sim
