// What a user sets of the board for a run: conditions, faults over time, replayed converter
// results and characters typed on the terminal. Shared by the simulator and the emulator.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/frontend.h"
#include "board/time.h"

namespace board {

enum class FaultKind {
    SensorOpen,
    SensorShorted,
    SupplyLow,  // AVDD 2.9 V
    SupplyHigh, // AVDD 3.6 V
    ConverterAbsent,
    SpiError,
};

struct FaultSpec {
    FaultKind kind;
    Time start = 0;
    Time end = kNever; // on until then; for SpiError with no end, only the first frame fails
    bool has_end = false;
};

struct InputSpec {
    std::string text;
    Time at = 0;
};

struct ReplayResult {
    int mode;
    uint16_t result;
};

struct BoardOptions {
    BoardConditions conditions;
    std::vector<FaultSpec> faults;
    std::vector<ReplayResult> replay;
    std::vector<InputSpec> inputs;
};

// Malformed or out-of-range user input; the message names it.
struct OptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "NAME", "NAME@SECONDS" or "NAME@START-END"; names: open, short, supply-low, supply-high,
// absent, spi-error.
FaultSpec parse_fault(const std::string &text);
// "TEXT@SECONDS"; TEXT may hold \n, \r, \t, \\ and \xHH escapes.
InputSpec parse_input(const std::string &text);
// One result a line, "MODE HEX" (MODE 1..7, HEX up to four hex digits); blank lines and lines
// starting with '#' are skipped. Errors name the line.
std::vector<ReplayResult> parse_replay(const std::string &contents, const std::string &name);
std::vector<ReplayResult> read_replay_file(const std::string &path);
// A non-negative number of seconds, as board time.
Time parse_seconds(const std::string &text, const std::string &what);
const char *fault_name(FaultKind kind);

} // namespace board
