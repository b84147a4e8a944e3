// The board options as a user types them: faults, typed characters, replay files and the
// numbers of the command lines, parsed and checked. Shared by the simulator and the emulator.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/options.h"

namespace run {

// Malformed or out-of-range user input; the message names it.
struct OptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "NAME", "NAME@SECONDS" or "NAME@START-END"; names: open, short, supply-low, supply-high,
// absent, spi-error, pll-no-lock, usart-no-ack, line-framing, line-noise, line-overrun. Also
// "spi-frame#N" and "spi-frame=HH[@SECONDS]" (see parse_frame_fault).
board::FaultSpec parse_fault(const std::string &text);
// "spi-frame#N": the N-th frame of the run fails (from 1); "spi-frame=HH[@SECONDS]": the first
// frame at or after SECONDS (default 0) whose first byte is HH (two hex digits) fails.
board::FaultSpec parse_frame_fault(const std::string &text);
// "TEXT@SECONDS"; TEXT may hold \n, \r, \t, \\ and \xHH escapes.
board::InputSpec parse_input(const std::string &text);
// Decodes the escape whose backslash is text[i] (\n, \r, \t, \\, \xHH with two hex digits,
// and any character of `literal` standing for itself), appends its character to `out` and leaves
// `i` on the escape's last character. Returns what is wrong with it, empty if nothing.
std::string decode_escape(const std::string &text, size_t &i, std::string &out,
                          const char *literal = "");
// One result a line, "MODE HEX" (MODE one of the profile's, HEX up to four hex digits); blank lines
// and lines starting with '#' are skipped. Errors name the line.
std::vector<board::ReplayResult> parse_replay(const std::string &contents, const std::string &name);
std::vector<board::ReplayResult> read_replay_file(const std::string &path);
// A number as a person writes it in decimal: digits with an optional sign, point and exponent;
// no hexadecimal, infinity, nan or spaces. False if `text` is not one.
bool parse_decimal(const std::string &text, double &value);
// Decimal digits only, at most `max`; leading zeros are allowed and never mean octal.
bool parse_whole(const std::string &text, uint64_t max, uint64_t &value);
// A non-negative number of seconds, as board time.
chip::Time parse_seconds(const std::string &text, const std::string &what);
// Orders the faults by their start, so that where one window ends as another begins the end is
// applied first, and refuses two windows of one fault that overlap, as a scenario refuses
// switching on a fault that is already on. A spi-error without an end takes one frame: it
// occupies its instant only.
void order_faults(std::vector<board::FaultSpec> &faults);

const char *fault_name(board::FaultKind kind);
// Every fault's name, in the order they are documented: "open, short, ...".
std::string fault_names();

} // namespace run
