/*
 * Declares the command-line options of a run and turns what was typed into checked settings. The
 * order of calls matters: add_board_options ties each option to a field of a RawOptions,
 * parse_or_exit fills those fields, and finish checks them and builds the CommonOptions. The
 * RawOptions must therefore stay alive and in place until parsing is over. Parsing errors end the
 * process, whereas a value out of range leaves finish as an OptionError for the caller.
 */
#include "cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

void add_board_options(CLI::App &app, RawOptions &raw) {
    auto *seconds = app.add_option("--seconds", raw.seconds,
                                   "Board time to run, in seconds (default: one cycle)");
    auto *cycles =
        app.add_option("--cycles", raw.cycles, "Measurement cycles to run (about 26.7 s each)");
    seconds->excludes(cycles);
    app.add_option("--temperature", raw.temperature,
                   "PT100 temperature in degC, -200 to 850 (default 25)");
    app.add_option("--seed", raw.seed, "Seed of the converter noise (default 1)");
    app.add_option("--noise", raw.noise, "RMS noise of every result in LSB, 0 to 1000 (default 0)");
    app.add_option("--fault", raw.faults,
                   "NAME[@START[-END]]: open, short, supply-low, supply-high, absent, spi-error "
                   "(repeatable)");
    app.add_option("--replay", raw.replay,
                   "File of converter results to serve, one 'MODE HEX' a line");
    app.add_option("--input", raw.inputs,
                   "TEXT@SECONDS: characters arriving on the serial line (repeatable)");
    app.add_option("--trace", raw.trace,
                   "Write every LED write, data-ready and chip-select edge to this file");
    app.add_option("--scenario", raw.scenario,
                   "Script of condition changes, faults and typed input over board time "
                   "(docs/scenario.md)");
    app.add_option("--vcd", raw.vcd,
                   "Write a value-change dump of the LED, DRDY, SPI1 and USART1 pins to this file");
}

CommonOptions finish(const RawOptions &raw) {
    CommonOptions out;
    // A value of -1 stands for an option not given; other negative values and NaN enter the branch
    // and are refused there.
    if (raw.seconds >= 0 || raw.seconds != -1) {
        if (!(raw.seconds > 0) || !std::isfinite(raw.seconds) || raw.seconds > 1.0e7)
            throw board::OptionError("--seconds: must be more than 0 and at most 1e7");
        out.length.seconds = static_cast<board::Time>(std::llround(raw.seconds * 1e9));
        // Zero lifts the cycle limit, whose default of 1 would otherwise still apply beside the
        // time limit. With neither option given, both defaults stay and the run lasts one cycle.
        out.length.cycles = 0;
    } else if (raw.cycles != 0) {
        if (raw.cycles > 1000000)
            throw board::OptionError("--cycles: must be 1 to 1000000");
        out.length.cycles = raw.cycles;
    }
    // The negated form refuses NaN as well.
    if (!(raw.temperature >= -200.0 && raw.temperature <= 850.0))
        throw board::OptionError("--temperature: must be -200 to 850 degC");
    if (!(raw.noise >= 0.0 && raw.noise <= 1000.0))
        throw board::OptionError("--noise: must be 0 to 1000 LSB");
    out.board.conditions.pt100_celsius = raw.temperature;
    out.board.conditions.noise_lsb = raw.noise;
    out.board.conditions.seed = raw.seed;
    for (const auto &f : raw.faults)
        out.board.faults.push_back(board::parse_fault(f));
    for (const auto &i : raw.inputs)
        out.board.inputs.push_back(board::parse_input(i));
    if (!raw.replay.empty())
        out.board.replay = board::read_replay_file(raw.replay);
    out.trace_path = raw.trace;
    if (!raw.scenario.empty()) {
        out.scenario = board::read_scenario_file(raw.scenario);
        // Scenario faults and typed text are appended after those given as options, so both
        // sources apply together.
        out.scenario.add_to(out.board);
    }
    out.vcd_path = raw.vcd;
    return out;
}

// The help exceptions derive from ParseError, so their handlers must come first; otherwise asking
// for help would be reported as an error with exit status 2.
void parse_or_exit(CLI::App &app, int argc, char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        std::exit(app.exit(e));
    } catch (const CLI::CallForAllHelp &e) {
        std::exit(app.exit(e));
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), e.what());
        std::exit(2);
    }
}

} // namespace sim
