/*
 * Turns the texts of the command line into checked settings for a run, and works out from them
 * when the run ends. add_board_options and add_pacing_options bind each option to a field of a raw
 * struct; once the command line is parsed, finish and finish_pacing convert those fields and throw
 * OptionError at the first one they refuse. The resulting CommonOptions then goes to
 * settle_expectations, which fills in open-ended expectations and rejects those the run is too
 * short for, and to after_the_end, which words warnings about faults and inputs that come too
 * late. Both take the end from nominal_end and latest_end, in board nanoseconds, where
 * chip::kNever means no end.
 */
#include "cli.h"
#include "cli_hint.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "profile.h"

namespace run {

namespace {

using run::OptionError;

// The value of an option that was given; an empty value is refused rather than taken for an
// option not given.
const std::string *given(const std::optional<std::string> &value, const char *option) {
    if (!value)
        return nullptr;
    if (value->empty())
        throw OptionError(std::string(option) + ": empty value");
    // The pointer leads into the caller's optional, so it is valid only as long as the raw options
    // are.
    return &*value;
}

// Reads an optional decimal option. `absent` comes back as it is, without a range check, so
// callers can pass the default already held in the settings.
double decimal(const std::optional<std::string> &value, const char *option, double min, double max,
               const char *unit, double absent) {
    const std::string *text = given(value, option);
    if (!text)
        return absent;
    double v = 0;
    // Writing the range test as a negated "inside" also refuses NaN, for which both comparisons
    // are false; "v < min || v > max" would let it through.
    if (!run::parse_decimal(*text, v) || !(v >= min && v <= max)) {
        char range[96];
        std::snprintf(range, sizeof range, "%g to %g %s", min, max, unit);
        throw OptionError(std::string(option) + ": '" + *text + "' must be a number from " + range);
    }
    return v;
}

// Counterpart of decimal() for whole numbers. The upper bound goes into parse_whole and only the
// lower one is tested here, so with max at UINT64_MAX, as for --seed, no comparison beyond the
// type's range is needed.
uint64_t whole(const std::optional<std::string> &value, const char *option, uint64_t min,
               uint64_t max, uint64_t absent) {
    const std::string *text = given(value, option);
    if (!text)
        return absent;
    uint64_t v = 0;
    if (!run::parse_whole(*text, max, v) || v < min)
        throw OptionError(std::string(option) + ": '" + *text + "' must be a whole number from " +
                          std::to_string(min) + " to " + std::to_string(max) + " (decimal)");
    return v;
}

[[noreturn]] void cannot_write(const char *option, const std::string &path, const char *why) {
    throw OptionError(std::string(option) + ": cannot write '" + path + "': " + why);
}

// Checks that `path` can be written, without creating or truncating it: an existing file must
// be writable and not a directory, a new one needs a directory it can be created in.
void check_output(const std::string &path, const char *option) {
    struct stat st {};
    // stat follows symbolic links, so a link is judged by the file it leads to.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            cannot_write(option, path, "is a directory");
        if (::access(path.c_str(), W_OK) != 0)
            cannot_write(option, path, std::strerror(errno));
        return;
    }
    // Only a missing file may go on to the directory test. Another failure, such as a path
    // component that may not be searched, is reported with its own reason.
    if (errno != ENOENT)
        cannot_write(option, path, std::strerror(errno));
    const size_t slash = path.find_last_of('/');
    // The directory that would hold the new file: "out.vcd" gives ".", "/out.vcd" gives "/" and
    // "logs/out.vcd" gives "logs". The root needs its own case because the text before its slash
    // is empty.
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    // Creating an entry takes both write and search permission on the directory. A directory that
    // does not exist fails here too, with errno giving the reason.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        cannot_write(option, path, std::strerror(errno));
}

// Tells whether two paths lead to one file, whether or not the files exist yet. A file system
// error counts as "not the same", so the callers raise no complaint on it.
bool same_file(const std::string &a, const std::string &b) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Two existing files are compared by identity, which also finds hard links and symbolic links
    // under different names.
    if (fs::exists(a, ec) && fs::exists(b, ec))
        return fs::equivalent(a, b, ec);
    // With at least one file absent there is no identity to compare. The part of each path that
    // exists is resolved and the rest normalised by its text, so "logs/../a.vcd" and "a.vcd" can
    // match when logs exists.
    const fs::path ca = fs::weakly_canonical(a, ec);
    if (ec)
        return false;
    const fs::path cb = fs::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

} // namespace

// Only declares the options: CLI11 keeps references to the fields of `raw` and fills them while
// parsing, so `raw` must outlive the parse. Values are stored as text, and finish() does the
// conversion and range checks; limits named in the help texts here have to be kept equal to the
// ones there.
void add_board_options(CLI::App &app, RawOptions &raw) {
    auto *seconds = app.add_option("--seconds", raw.seconds,
                                   "Board time to run, in seconds (default: one cycle)")
                        ->type_name("SECONDS");
    char cycle_help[64];
    std::snprintf(cycle_help, sizeof cycle_help, "Measurement cycles to run (about %.1f s each)",
                  profile::cycle_seconds());
    auto *cycles = app.add_option("--cycles", raw.cycles, cycle_help)->type_name("N");
    // The exclusion works in both directions, so finish() never has to choose between a given
    // --seconds and a given --cycles.
    seconds->excludes(cycles);
    app.add_option("--temperature", raw.temperature,
                   "PT100 temperature in degC, -200 to 850 (default 25)")
        ->type_name("DEGC");
    app.add_option("--seed", raw.seed, "Seed of the converter noise (default 1)")->type_name("N");
    app.add_option("--noise", raw.noise, "RMS noise of every result in LSB, 0 to 1000 (default 0)")
        ->type_name("LSB");
    app.add_option("--fault", raw.faults,
                   "NAME[@START[-END]]: " + run::fault_names() +
                       "; or one frame: spi-frame#N, spi-frame=HH[@START] (repeatable)")
        ->type_name("FAULT");
    app.add_option("--replay", raw.replay,
                   "File of converter results to serve, one 'MODE HEX' a line")
        ->type_name("FILE");
    app.add_option("--input", raw.inputs,
                   "TEXT@SECONDS: characters arriving on the serial line (repeatable)")
        ->type_name("TEXT@SECONDS");
    app.add_option("--trace", raw.trace,
                   "Write every LED write, data-ready and chip-select edge to this file")
        ->type_name("FILE");
    app.add_option("--scenario", raw.scenario,
                   "Script of condition changes, faults and typed input over board time "
                   "(docs/scenario.md)")
        ->type_name("FILE");
    app.add_option("--vcd", raw.vcd,
                   "Write a value-change dump of the LED, DRDY, SPI1 and USART1 pins to this file")
        ->type_name("FILE");
    app.add_flag("--lenient", raw.lenient,
                 "A broken datasheet rule is reported on stderr but does not fail the run");
    app.add_flag("--keep-going", raw.keep_going,
                 "Judge every expectation of the scenario; without it the first that fails ends "
                 "the run");
    app.add_option("--junit", raw.junit,
                   "Write the expectations' results to this file as JUnit XML, one test case "
                   "each")
        ->type_name("FILE");
    auto *expect_text =
        app.add_option("--expect-text", raw.expect_text,
                       "End the run with status 0 as soon as this text is seen on the serial "
                       "line (escapes as --input); not seen by the end, it fails")
            ->type_name("TEXT");
    auto *fail_text = app.add_option("--fail-text", raw.fail_text,
                                     "Fail the run as soon as this text is seen on the serial line")
                          ->type_name("TEXT");
    auto *timeout = app.add_option("--timeout", raw.timeout,
                                   "Board seconds within which --expect-text must be seen; the run "
                                   "ends there (instead of --seconds or --cycles); with --pty, "
                                   "the longest wait for a program to open the port")
                        ->type_name("SECONDS");
    // --timeout and a run's length exclude each other only where --timeout is the length: with
    // an expectation (checked by finish()).
    (void)timeout;
    (void)expect_text;
    (void)fail_text;
}

// As with the board options, `raw` must outlive the parse; finish_pacing() interprets what is
// stored.
void add_pacing_options(CLI::App &app, RawPacing &raw) {
    app.add_flag("--realtime", raw.realtime,
                 "Board time follows the wall clock (default: as fast as the host allows)");
    app.add_flag("--pty", raw.pty,
                 "Serve the serial line on a pseudo-terminal (path on stderr); the board powers "
                 "on when a program opens it; runs until interrupted unless --seconds or "
                 "--cycles is given; implies --realtime");
    app.add_option("--speed", raw.speed,
                   "With --realtime or --pty: board time runs N times the wall clock, 0.01 to "
                   "10000 (default 1)")
        ->type_name("N");
}

Pacing finish_pacing(const RawPacing &raw) {
    Pacing out;
    out.pty = raw.pty;
    out.realtime = raw.realtime || raw.pty;
    // The number is checked before the question whether a speed applies at all, so a malformed
    // --speed is reported as malformed even without --realtime or --pty.
    out.speed = decimal(raw.speed, "--speed", 0.01, 10000.0, "board seconds per wall second", 1.0);
    // Without pacing a run is already as fast as the host allows: a speed there would be a
    // slower run than the user asked for, or no change at all.
    if (raw.speed && !out.realtime)
        throw OptionError("--speed: sets the pace of a --realtime or --pty run; without them "
                          "the run is as fast as the host allows");
    return out;
}

// Converts in a fixed order, because later steps use earlier results: the length before --timeout,
// which may replace it, the scenario before the text expectations, which are appended to its own,
// and the output paths last, as each is compared with those before it. `serves_pty` tells whether
// --timeout may also stand for the wait for a program.
CommonOptions finish(const RawOptions &raw, bool serves_pty) {
    CommonOptions out;
    if (const std::string *s = given(raw.seconds, "--seconds")) {
        double v = 0;
        // Board time is counted in nanoseconds: a run shorter than one would be no run.
        if (!run::parse_decimal(*s, v) || !(v >= 0.5e-9) || v > 1.0e7)
            throw OptionError("--seconds: '" + *s +
                              "' must be a number of seconds, at least 1e-9 and at most 1e7");
        // Rounded to whole nanoseconds: 1.5 becomes 1500000000. Cycles are set to 0 so that the
        // length is held in one measure only.
        out.length.seconds = static_cast<chip::Time>(std::llround(v * 1e9));
        out.length.cycles = 0;
        out.length_given = true;
    } else {
        // Without --cycles the default count of RunLength stays, and length_given stays false so
        // that --timeout can still set the length.
        out.length.cycles = whole(raw.cycles, "--cycles", 1, 1000000, out.length.cycles);
        out.length_given = raw.cycles.has_value();
    }
    auto &conditions = out.board.conditions;
    conditions.pt100_celsius =
        decimal(raw.temperature, "--temperature", -200.0, 850.0, "degC", conditions.pt100_celsius);
    conditions.noise_lsb = decimal(raw.noise, "--noise", 0.0, 1000.0, "LSB", conditions.noise_lsb);
    conditions.seed = whole(raw.seed, "--seed", 0, UINT64_MAX, conditions.seed);
    for (const auto &f : raw.faults)
        out.board.faults.push_back(run::parse_fault(f));
    for (const auto &i : raw.inputs)
        out.board.inputs.push_back(run::parse_input(i));
    const std::string *replay = given(raw.replay, "--replay");
    if (replay)
        out.board.replay = run::read_replay_file(*replay);
    const std::string *scenario = given(raw.scenario, "--scenario");
    if (scenario) {
        out.scenario = run::read_scenario_file(*scenario);
        out.scenario.add_to(out.board);
    }
    // Has to come after both --fault and the scenario have contributed to the board, so that it
    // sees the complete list.
    run::order_faults(out.board.faults);

    if (scenario) {
        out.expectations = out.scenario.expectations;
        out.suite = *scenario;
    }
    const std::string *timeout = given(raw.timeout, "--timeout");
    const std::string *expect_text = given(raw.expect_text, "--expect-text");
    const std::string *fail_text = given(raw.fail_text, "--fail-text");
    if (timeout) {
        const bool expecting = expect_text || fail_text;
        if (!expecting && !serves_pty)
            throw OptionError("--timeout: needs --expect-text or --fail-text (for a plain run's "
                              "length, --seconds)");
        double v = 0;
        if (!run::parse_decimal(*timeout, v) || !(v >= 0.5e-9) || v > 1.0e7)
            throw OptionError("--timeout: '" + *timeout +
                              "' must be a number of seconds, at least 1e-9 and at most 1e7");
        // With an expected or forbidden text, --timeout becomes the run's length, which is why a
        // length given separately is refused. On a pseudo-terminal it is the wait for a program as
        // well; both can apply to one run.
        if (expecting) {
            if (out.length_given)
                throw OptionError(std::string(raw.seconds ? "--seconds" : "--cycles") +
                                  " excludes --timeout");
            out.length.seconds = static_cast<chip::Time>(std::llround(v * 1e9));
            out.length.cycles = 0;
            out.length_given = true;
        }
        if (serves_pty)
            out.program_wait_s = v;
    }
    // Both text options become ordinary expectations, added after those of the scenario. An option
    // that was not given has a null pointer and is skipped.
    for (const auto &[text, option, kind] :
         {std::tuple{expect_text, "--expect-text", expect::Kind::Serial},
          std::tuple{fail_text, "--fail-text", expect::Kind::NoSerial}}) {
        if (!text)
            continue;
        expect::Expectation e;
        e.kind = kind;
        for (size_t i = 0; i < text->size(); ++i) {
            // Plain characters are copied. A backslash is left to decode_escape, whose non-empty
            // result is the reason for refusing the text.
            if ((*text)[i] != '\\') {
                e.text.push_back((*text)[i]);
                continue;
            }
            const std::string why = run::decode_escape(*text, i, e.text);
            if (!why.empty())
                throw OptionError(std::string(option) + ": '" + *text + "': " + why);
        }
        e.where = option;
        e.line = std::string(option) + " " + *text;
        // The end time is not known for certain here, so the expectation is only marked;
        // settle_expectations() sets its `to`. Seeing the --expect-text ends the run early, while
        // --fail-text has to hold for the whole of it.
        e.until_end = true;
        e.ends_run = kind == expect::Kind::Serial;
        out.expectations.push_back(e);
    }
    // A scenario names the suite by its path; this name serves only runs whose expectations all
    // come from the text options.
    if (out.suite.empty() && !out.expectations.empty())
        out.suite = "serial text";
    out.keep_going = raw.keep_going;

    if (const std::string *trace = given(raw.trace, "--trace")) {
        check_output(*trace, "--trace");
        out.trace_path = *trace;
    }
    if (const std::string *vcd = given(raw.vcd, "--vcd")) {
        check_output(*vcd, "--vcd");
        // trace_path is filled only after its own check, so an empty one means there is no trace
        // to collide with.
        if (!out.trace_path.empty() && same_file(*vcd, out.trace_path))
            throw OptionError("--vcd: '" + *vcd + "' is also the --trace file");
        out.vcd_path = *vcd;
    }
    if (const std::string *junit = given(raw.junit, "--junit")) {
        check_output(*junit, "--junit");
        for (const auto &[other, option] :
             {std::pair{out.trace_path, "--trace"}, std::pair{out.vcd_path, "--vcd"}})
            if (!other.empty() && same_file(*junit, other))
                throw OptionError("--junit: '" + *junit + "' is also the " + option + " file");
        out.junit_path = *junit;
    }
    out.lenient = raw.lenient;
    // Outputs are also held against the files the run takes as input, so that writing a result
    // cannot overwrite the user's replay or scenario.
    for (const auto &[path, option] :
         {std::pair{out.trace_path, "--trace"}, std::pair{out.vcd_path, "--vcd"},
          std::pair{out.junit_path, "--junit"}}) {
        if (replay)
            refuse_same_file(path, option, *replay, "--replay");
        if (scenario)
            refuse_same_file(path, option, *scenario, "--scenario");
    }
    return out;
}

// An empty path stands for an option not given and matches nothing.
void refuse_same_file(const std::string &path, const char *option, const std::string &input,
                      const char *input_option) {
    if (!path.empty() && !input.empty() && same_file(path, input))
        throw OptionError(std::string(option) + ": '" + path + "' is the " + input_option +
                          " file, which the run reads");
}

// The summary goes to stderr in either case; `lenient` changes only the exit status.
int rules_status(const board::Board &board, bool lenient) {
    if (board.rules.count() == 0)
        return 0;
    std::fputs(board.rules.summary().c_str(), stderr);
    return lenient ? 0 : kExitRuleBroken;
}

// The planned end in board nanoseconds. A length in seconds is exact; a count of cycles is
// multiplied by the profile's cycle time, so 4 cycles of 2.5 s would give 10000000000. With
// neither, the result is chip::kNever.
chip::Time nominal_end(const RunLength &length) {
    if (length.seconds != chip::kNever || length.cycles == 0)
        return length.seconds;
    return static_cast<chip::Time>(
        std::llround(static_cast<double>(length.cycles) * profile::cycle_seconds() * 1e9));
}

// A length in cycles is only an estimate, so one per cent is added: a nominal 10 s gives 10.1 s.
// An exact length and chip::kNever pass through unchanged.
chip::Time latest_end(const RunLength &length) {
    const chip::Time end = nominal_end(length);
    return end == chip::kNever || length.seconds != chip::kNever ? end : end + end / 100;
}

// "about" marks a length estimated from cycles. The text makes sense only for a run that ends, so
// both callers return before using it when the end is chip::kNever.
std::string length_text(const RunLength &length) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%g s", length.seconds == chip::kNever ? "about " : "",
                  static_cast<double>(nominal_end(length)) * 1e-9);
    return text;
}

// Lists what would silently have no effect, as messages rather than errors. It measures against
// latest_end(), so with a nominal 10 s in cycles a fault at 10.05 s is not mentioned, since the
// run may still reach it; one starting exactly at the latest end is.
std::vector<std::string> after_the_end(const CommonOptions &options) {
    std::vector<std::string> out;
    const chip::Time end = latest_end(options.length);
    if (end == chip::kNever)
        return out;
    const std::string ends = " after the run's end (" + length_text(options.length) + ")";
    char at[32];
    for (const board::FaultSpec &f : options.board.faults) {
        if (f.start < end)
            continue;
        std::snprintf(at, sizeof at, "%g s", static_cast<double>(f.start) * 1e-9);
        out.push_back(std::string("the fault ") + run::fault_name(f.kind) + " starts at " + at +
                      "," + ends + ": it never takes effect");
    }
    for (const board::InputSpec &i : options.board.inputs) {
        if (i.at < end)
            continue;
        std::snprintf(at, sizeof at, "%g s", static_cast<double>(i.at) * 1e-9);
        out.push_back("the input '" + i.text + "' is typed at " + at + "," + ends +
                      ": it never arrives");
    }
    return out;
}

// Must run once the length is final, because the end times written here are computed from it and
// do not follow later changes.
void settle_expectations(CommonOptions &options) {
    for (expect::Expectation &e : options.expectations)
        if (e.until_end)
            e.to = latest_end(options.length);
    const chip::Time end = nominal_end(options.length);
    if (end == chip::kNever)
        return;
    for (const expect::Expectation &e : options.expectations) {
        // Fixed ends are held to the nominal end, without the margin: for 10 s in cycles, an
        // expectation running to 10 s is accepted and one to 10.05 s is refused, as the run might
        // stop before it could be judged. Open-ended ones were given the latest end above and
        // would fail this test, so they are skipped.
        if (e.until_end || e.to <= end)
            continue;
        char at[32];
        std::snprintf(at, sizeof at, "%g s", static_cast<double>(e.to) * 1e-9);
        throw OptionError(e.where + ": the expectation runs to " + at + ", after the run's end (" +
                          length_text(options.length) + "), which it cannot be judged by: '" +
                          e.line + "'");
    }
}

// Finds a file by its place relative to the executable, whatever the working directory:
// "../share/a" beside /opt/x/bin/sim gives /opt/x/share/a. If the /proc link cannot be read, the
// path is returned as it came and so depends on the working directory.
std::string beside_program(const std::string &relative) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return relative;
    return (program.parent_path() / relative).lexically_normal().string();
}

} // namespace run
