// The board options shared by the simulator and the emulator runner.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/board.h"
#include "cli_hint.h"
#include "options.h"
#include "scenario.h"
#include "run_length.h"

namespace run {

struct CommonOptions {
    board::BoardOptions board;
    RunLength length;
    std::string trace_path;
    // The scenario's faults and typed characters are already in `board`; its condition
    // changes are scheduled by scenario.start(board) once the board is built.
    run::Scenario scenario;
    std::string vcd_path;
    bool lenient = false;
    // What the board must show: the scenario's expectations and those of --expect-text and
    // --fail-text, judged as the run goes (see expect_run.h).
    std::vector<expect::Expectation> expectations;
    bool keep_going = false;
    std::string junit_path;
    std::string suite; // the JUnit suite's name: the scenario file, or the program's
    // Whether --seconds, --cycles or --timeout with an expectation set the run's length: a run
    // on a pseudo-terminal without one goes on until stopped.
    bool length_given = false;
    // With --pty, --timeout: seconds to wait at most for a program to open the port (0: for
    // as long as it takes).
    double program_wait_s = 0;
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
    std::optional<std::string> junit, expect_text, fail_text, timeout;
    bool keep_going = false;
};
void add_board_options(CLI::App &app, RawOptions &raw);

// A run paced by the wall clock: --realtime, --pty (which implies --realtime) and --speed.
struct RawPacing {
    bool realtime = false;
    bool pty = false;
    std::optional<std::string> speed;
};
struct Pacing {
    bool realtime = false;
    bool pty = false;
    double speed = 1.0; // board seconds per wall second
};
void add_pacing_options(CLI::App &app, RawPacing &raw);
// Throws run::OptionError for a bad --speed, or one given to a run that is not paced.
Pacing finish_pacing(const RawPacing &raw);

// Checks every value, reads the input files and checks that the output files can be written
// without creating or truncating them; throws board::OptionError naming what is wrong. A run
// that serves a pseudo-terminal (`serves_pty`) takes --timeout without an expectation too, as
// the bound of its wait for a program (and with one, of the run as well).
CommonOptions finish(const RawOptions &raw, bool serves_pty = false);

// Throws board::OptionError if the output `path` of `option` is the file `input` (a file the
// run reads, named by `input_option`), so that a run never overwrites its own input.
void refuse_same_file(const std::string &path, const char *option, const std::string &input,
                      const char *input_option);

// Board time at which a run of `length` ends, kNever for a run without a limit: its
// --seconds, or its cycles at the profile's length of a cycle (the CPU's time comes on top).
chip::Time nominal_end(const RunLength &length);
// Board time by which it has certainly ended: a run in cycles given 1% for the CPU's time.
chip::Time latest_end(const RunLength &length);
// The length of `length` as a person reads it: "26.7 s", or "about 53.4 s" for 2 cycles.
std::string length_text(const RunLength &length);
// One line for each fault and typed input of `options` timed after the run has ended, which
// therefore never happens.
std::vector<std::string> after_the_end(const CommonOptions &options);

// Once the run's length is settled: the expectations of the whole run (--expect-text,
// --fail-text) take its end, and an expectation of the scenario whose span ends after it (a
// run without an end has none), which the run could not see through, is refused with
// run::OptionError naming its line.
void settle_expectations(CommonOptions &options);

// `relative` taken from the folder of the running program (its real path), lexically
// normalised: how an installed or unpacked program finds what was installed with it.
std::string beside_program(const std::string &relative);

} // namespace run
