// A bench script for the board: condition changes over board time (steps and linear ramps of
// the PT100 temperature, the analog supply and the converter's die temperature), faults
// switched on and off, characters typed on the terminal. The format is in docs/scenario.md.
#pragma once

#include <string>
#include <vector>

#include "expect.h"
#include "options.h"
#include "chip/time.h"

namespace board {
class Board;
}

namespace run {

enum class Quantity { Temperature, Supply, Die };
const char *quantity_name(Quantity quantity);

// A step is a change with from == to and v0 == v1.
struct ConditionChange {
    Quantity quantity;
    chip::Time from, to;
    double v0, v1;
    int line;
};

// How often a ramp updates its quantity: finer than one conversion at the rate the firmware
// sets the converter to.
constexpr chip::Time kRampStep = 10 * chip::kMs;

struct Scenario {
    std::vector<ConditionChange> changes; // in the order they take effect
    std::vector<board::FaultSpec> faults;
    std::vector<board::InputSpec> inputs;
    std::vector<int> input_lines; // the line of each input
    // What the board must show, in the order of the file.
    std::vector<expect::Expectation> expectations;
    // The lines that change the board (conditions and faults), which only a board model can
    // carry out: number and text.
    std::vector<std::pair<int, std::string>> board_lines;

    // Adds the faults and the typed characters to what the board is built with.
    void add_to(board::BoardOptions &options) const;
    // Schedules the condition changes on `board`; call once, before the run starts.
    void start(board::Board &board) const;
};

// Parses a whole scenario; throws OptionError naming the file and line of the first problem.
Scenario parse_scenario(const std::string &contents, const std::string &name);
Scenario read_scenario_file(const std::string &path);

} // namespace run
