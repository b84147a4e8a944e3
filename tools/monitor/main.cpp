// rtdprobe-monitor: records the board's reports, shows them live, plots them and checks a
// board on the bench. SOURCE is a serial device, a file, or - for stdin.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "board_time.h"
#include "cli_hint.h"
#include "cycles.h"
#include "metrics.h"
#include "mqtt.h"
#include "notify.h"
#include "plot.h"
#include "profile.h"
#include "output.h"
#include "records.h"
#include "signals.h"
#include "report.h"
#include "scenario_check.h"
#include "source.h"
#include "view.h"

namespace {

// Exit statuses of the acceptance check.
constexpr int kPass = 0, kFail = 1, kBadUse = 2, kIncomplete = 3, kCannotWrite = 4,
              kNotPublished = 5;

// Only prints, as "rtdprobe-monitor: WHAT: DETAIL" on stderr. The exit status stays with the
// caller, so each use in main is followed by its own return or by a change to status.
void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "rtdprobe-monitor: %s: %s\n", what, detail.c_str());
}

// The file at `path` ("-": stdout, or stdin for the source), links followed; false when
// there is none yet.
bool file_at(const std::string &path, int standard, struct stat &st) {
    // `standard` is the descriptor that "-" stands for: 0 for the source, 1 for an output. Through
    // fstat, a source and an output that the shell redirected to one file show the same inode. Use
    // `st` only after a true result.
    return path == "-" ? ::fstat(standard, &st) == 0 : ::stat(path.c_str(), &st) == 0;
}

// A name for comparing outputs that do not exist yet: absolute, its folder's links followed.
std::string comparable(const std::string &path) {
    std::error_code ec;
    // The leading part of the path that exists has its links resolved and the rest is only tidied
    // as text, so a file not yet made can still be compared. On an error the name is compared as
    // it was typed.
    const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

// No output is the source (by device and inode: a hard or symbolic link to it is it too), and
// no two outputs are one file: the monitor would read its own records, growing the file
// without end, or mix two formats in one. Named with strftime fields, an output is compared by
// its name only.
bool refuse_own_input(const std::string &source,
                      const std::vector<std::pair<const char *, std::string>> &outputs) {
    struct stat in {};
    // A source that cannot be looked up does not refuse the run by itself: the comparisons with it
    // are skipped, and those between the outputs still run.
    const bool have_in = file_at(source, 0, in);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto &[option, path] = outputs[i];
        if (path.empty())
            continue;
        struct stat out {};
        // A name with a % is a pattern and not yet a file, so it is not looked up. have_out stays
        // false and the device and inode tests below are passed over for it.
        const bool have_out = path.find('%') == std::string::npos && file_at(path, 1, out);
        if (have_in && have_out && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            fail(option, path + ": is the source " + source +
                             "; the monitor would read back what it writes");
            return false;
        }
        // Only the outputs before this one are looked at, so each pair is compared once and the
        // later option is the one named: with one file for both, --jsonl is reported as also
        // --csv's output.
        for (size_t j = 0; j < i; ++j) {
            const auto &[other, other_path] = outputs[j];
            if (other_path.empty())
                continue;
            struct stat o {};
            // "-" matches only another "-", so --csv - with --jsonl - is refused. Two named files
            // match by inode when both exist, which catches links, or else by their comparable
            // names, which catches a file that neither has made yet.
            const bool same = path == "-" || other_path == "-"
                                  ? path == other_path
                                  : (have_out && file_at(other_path, 1, o) &&
                                     o.st_dev == out.st_dev && o.st_ino == out.st_ino) ||
                                        comparable(path) == comparable(other_path);
            if (same) {
                fail(option, path + ": is also " + other + "'s output");
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Runs in three stages: everything that can be refused returns kBadUse before the first read; one
// loop then reads, records and shows until a stop condition; last the outputs are closed and the
// results are ranked into one exit status. A new option that can be wrong belongs in the first
// stage.
int main(int argc, char **argv) {
    CLI::App app{"Records, shows, plots and checks the reports of an rtdprobe board",
                 "rtdprobe-monitor"};
    std::string csv_path, jsonl_path, plot_path, source_path;
    bool check = false;
    // The 1 is the count a --check on a port uses without --cycles. For a recording checked whole
    // it is replaced after the reading by the number of cycles found.
    uint64_t cycles_wanted = 1;
    // 0 means no limit: the loop looks at the clock only when this is above 0. The option itself
    // refuses 0, so that value can only mean that no limit was given or worked out.
    double timeout = 0;
    monitor::OutputSettings output_settings;
    app.add_option("--csv", csv_path,
                   "Append every record to this CSV file (- for stdout); strftime fields in "
                   "the name (%Y-%m-%d) start a new file when the record's time changes it");
    app.add_option("--jsonl", jsonl_path,
                   "Append every record to this JSON-lines file (- for stdout), named as --csv");
    app.add_flag("--local-time", output_settings.local_time,
                 "The time fields of --csv and --jsonl names in local time (default UTC)");
    app.add_option("--sync", output_settings.sync_seconds,
                   "fdatasync the record files at this period in seconds (default never)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // The end pointer must have moved and must stand at the closing NUL, so an empty
                // text and "5s" are both refused. "nan" parses as a number but fails the range
                // test, as every comparison with it is false.
                char *end = nullptr;
                const double v = std::strtod(text.c_str(), &end);
                if (end != text.c_str() && *end == '\0' && v >= 0.01 && v <= 86400)
                    return "";
                return "'" + text + "' must be seconds from 0.01 to 86400";
            },
            "SECONDS"));
    app.add_option("--plot", plot_path,
                   "Plot temperature and checks against board time into this .svg or .png "
                   "file: at the end, and from a live source every 10 s as the run goes");
    app.add_flag("--check", check,
                 "Acceptance check: exit 0 when every report of the cycles is in range, 1 "
                 "naming what failed, 3 when the cycles are not whole within the time-out");
    auto *cycles_option =
        app.add_option("--cycles", cycles_wanted,
                       "Whole measurement cycles to read, then stop (default with --check: from "
                       "a serial port 1, from a file or stdin every whole cycle in it; "
                       "without --check no limit)")
            ->check(CLI::Range(uint64_t{1}, uint64_t{1000000}));
    // The default's figure for one cycle, from the profile's cycle length.
    char timeout_help[200];
    // The 3 is the one cycle of the default plus the two spare ones, the same sum as the time-out
    // worked out after parsing. Change both together, or the help will state a wrong figure.
    std::snprintf(timeout_help, sizeof timeout_help,
                  "Seconds to read at most (with --check on a serial port, default: two cycles' "
                  "time more than the cycles asked, %.0f s for one; a file or stdin is read to "
                  "its end)",
                  3 * profile::cycle_seconds());
    auto *timeout_option =
        app.add_option("--timeout", timeout, timeout_help)
            ->check(CLI::Validator(
                [](std::string &text) -> std::string {
                    // The same whole-text test as for --sync, but 0 is refused here because the
                    // loop would take it as no limit. Infinity fails the upper bound.
                    char *end = nullptr;
                    const double v = std::strtod(text.c_str(), &end);
                    if (end != text.c_str() && *end == '\0' && v > 0 && v <= 1e9)
                        return "";
                    return "'" + text +
                           "' must be a number of seconds, more than 0 and at most 1e9";
                },
                "SECONDS"));
    std::string metrics_address;
    app.add_option("--metrics", metrics_address,
                   "Serve Prometheus metrics at http://HOST:PORT/metrics (HOST 127.0.0.1 "
                   "unless given: 0.0.0.0:PORT or [::]:PORT for every interface)")
        ->type_name("[HOST:]PORT")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // Host and port are thrown away here. The parse only lets a bad address be
                // reported with the other option errors; Metrics::serve parses the same text again
                // when it listens.
                std::string host, error;
                int port = 0;
                return monitor::parse_listen_address(text, host, port, error) ? "" : error;
            },
            ""));
    monitor::ScenarioOptions scenario_options;
    std::string check_junit;
    auto *scenario_option =
        app.add_option("--scenario", scenario_options.path,
                       "Judge the expectations of this bench script (docs/scenario.md) on the "
                       "stream, time counted from the board's POWER ON line; its typed text is "
                       "sent to a serial port. Exit 11 when one fails")
            ->type_name("FILE");
    app.add_flag("--expect-only", scenario_options.expect_only,
                 "With --scenario: skip the lines a serial stream cannot carry out (conditions, "
                 "faults, LED expectations; typed text on a recording) instead of refusing them");
    app.add_flag("--keep-going", scenario_options.keep_going,
                 "With --scenario: judge every expectation; without it the first that fails "
                 "ends the reading");
    app.add_option("--junit", check_junit,
                   "With --check or --scenario: write the results to this file as JUnit XML")
        ->type_name("FILE");
    // With --check ruled out, just one of the two judges sets the exit status. With --cycles ruled
    // out, stop_at_cycles stays false and a scenario is not cut off by a cycle count.
    scenario_option->excludes("--check")->excludes("--cycles");
    app.footer("Exit status: 0 passed, 1 a check failed (--check), 2 bad use, 3 the cycles were "
               "not whole within the time-out (--check), 4 an output could not be written, 5 "
               "not every record reached the broker (--mqtt), 11 an expectation failed "
               "(--scenario).");
    monitor::MqttOptions mqtt;
    monitor::add_mqtt_options(app, mqtt);
    mqtt.version = run::version();
    app.add_option("SOURCE", source_path, "Serial device, file, or - for stdin")->required();
    run::parse_or_exit(app, argc, argv);
    std::string error;
    // Only the two judges produce results for this file, so without either of them the option is
    // refused instead of being silently ignored.
    if (!check_junit.empty() && !check && scenario_option->count() == 0) {
        fail("--junit", "needs --check or --scenario");
        return kBadUse;
    }
    if (scenario_option->count() == 0 &&
        (app.count("--expect-only") > 0 || app.count("--keep-going") > 0)) {
        fail(app.count("--expect-only") > 0 ? "--expect-only" : "--keep-going", "needs --scenario");
        return kBadUse;
    }
    std::unique_ptr<monitor::Source> source = monitor::open_source(source_path, error);
    if (!source) {
        fail(source_path.c_str(), "cannot open: " + error);
        return kBadUse;
    }
    // This comes before any output is opened, because opening one for appending could already
    // create or change the very file that must be refused.
    if (!refuse_own_input(source_path, {{"--csv", csv_path},
                                        {"--jsonl", jsonl_path},
                                        {"--plot", plot_path},
                                        {"--junit", check_junit}}))
        return kBadUse;
    std::unique_ptr<monitor::ScenarioCheck> scenario;
    if (scenario_option->count() > 0) {
        scenario_options.junit_path = check_junit;
        // junit_path has to be filled in before this call, which is given the options. When it
        // returns null, `error` holds the whole message, so it is printed without an option name
        // in front.
        if (!(scenario = monitor::ScenarioCheck::open(scenario_options, *source, error))) {
            std::fprintf(stderr, "rtdprobe-monitor: %s\n", error.c_str());
            return kBadUse;
        }
        // A port is read until the last expectation is judged; one whose span outlives the
        // time-out given could never be.
        if (source->port() && timeout_option->count() == 0)
            timeout = scenario->last_deadline() + 2 * profile::cycle_seconds();
        // The deadline counts from POWER ON but the time-out from the start of reading. With a
        // last deadline of 30 s, --timeout 20 is refused, while the default adds two cycles' time
        // for the wait before POWER ON. A recording is not held to this.
        if (source->port() && timeout_option->count() > 0 && scenario->last_deadline() > timeout) {
            char why[160];
            std::snprintf(why, sizeof why,
                          "an expectation runs to %g s after POWER ON, after the time-out of %g s",
                          scenario->last_deadline(), timeout);
            fail(scenario_options.path.c_str(), why);
            return kBadUse;
        }
    }
    // Opening for append shows whether the file can be written, and makes it if there is none,
    // without emptying older results. The content is replaced only at the end of a run that gets
    // that far.
    if (!check_junit.empty()) {
        // Refused before the reading, as the other outputs are.
        FILE *f = std::fopen(check_junit.c_str(), "a");
        if (!f) {
            fail("--junit", check_junit + ": " + std::strerror(errno));
            return kBadUse;
        }
        std::fclose(f);
    }
    // A recording (a file, or stdin, which may be a pipe from a finite run) is checked whole:
    // every whole cycle in it. A serial port never ends, so the check stops after a count.
    const bool whole_source = check && cycles_option->count() == 0 && !source->port();
    // --check on a port gives true with a count of 1; --check on a file without --cycles gives
    // false and reads to the end; --cycles 5 gives true for either kind of source, with or without
    // --check.
    const bool stop_at_cycles = (check && !whole_source) || cycles_option->count() > 0;
    // For 3 cycles asked the limit is (3 + 2) cycles' time. A --timeout from the command line is
    // kept as it is.
    if (timeout_option->count() == 0 && check && !whole_source)
        timeout = (static_cast<double>(cycles_wanted) + 2) * profile::cycle_seconds();
    // Listening first: a port in use ends the run before a file is made.
    std::unique_ptr<monitor::Metrics> metrics;
    if (!metrics_address.empty()) {
        // A board name given among the MQTT options also labels the metrics, so both name the
        // board alike; otherwise the name is derived from the source. board_option is tested for
        // null before its count is read.
        metrics =
            std::make_unique<monitor::Metrics>(mqtt.board_option && mqtt.board_option->count() > 0
                                                   ? mqtt.board
                                                   : monitor::default_board_name(source_path));
        if (!metrics->serve(metrics_address, error)) {
            fail("--metrics", error);
            return kBadUse;
        }
    }
    monitor::Output csv, jsonl;
    const int64_t start_ms = monitor::now_ms();
    // Both record files get the same start_ms, so time fields in their names are filled from one
    // instant. CSV is given a header line; JSON lines has none, hence the nullptr below.
    if (!csv_path.empty() &&
        !csv.open("--csv", csv_path, monitor::kCsvHeader, output_settings, start_ms, error)) {
        fail("--csv", csv_path + ": " + error);
        return kBadUse;
    }
    if (!jsonl_path.empty() &&
        !jsonl.open("--jsonl", jsonl_path, nullptr, output_settings, start_ms, error)) {
        fail("--jsonl", jsonl_path + ": " + error);
        return kBadUse;
    }
    monitor::Plot plot;
    if (!plot_path.empty() && !plot.open(plot_path, source->live(), error)) {
        fail("--plot", error);
        return kBadUse;
    }
    // Before the publisher's thread says the board is online: a SIGTERM from then on is a
    // stop with its goodbye, never the default death.
    monitor::catch_signals();
    std::unique_ptr<monitor::Publisher> publisher;
    // publisher stays null when MQTT is not wanted, and later uses test the pointer for that. A
    // null after start() was called is a failure, with its reason in `error`.
    if (mqtt.wanted() && !(publisher = monitor::Publisher::start(mqtt, source_path, !source->port(),
                                                                 monitor::stop_signals(), error))) {
        fail("--mqtt", error);
        return kBadUse;
    }
    monitor::Notifier notifier;

    // The live view moves the cursor with escape sequences, so it is shown only on a terminal, and
    // not when records already go to stdout, where the two would mix.
    const bool screen = isatty(1) && !csv.is_stdout() && !jsonl.is_stdout();
    monitor::Cycles cycles;
    monitor::BoardClock clock;
    if (stop_at_cycles)
        cycles.judge_first(cycles_wanted);
    monitor::View view;
    // A steady clock, so setting the host's time during a run neither shortens nor stretches the
    // time-out. The time spent opening outputs is not counted.
    const auto started = std::chrono::steady_clock::now();
    uint64_t line_number = 0, mangled = 0;
    bool at_end = false;
    // A time stamp only for what writes one.
    const bool stamped = csv.is_open() || jsonl.is_open() || publisher || metrics;
    std::string last_report; // for systemd's status
    monitor::StampText stamps;
    // One record is reused for all lines. on_line sets its line, text, cycle and board time anew
    // for each; its time is filled in only when `stamped` is true.
    monitor::Record r;

    // The splitter calls this for each line; `ended` is false when the line was cut off before its
    // terminator. Cycles and clock come first because the record carries their results, and the
    // consumers follow. It runs inside feed() and finish(), so any state it reads, such as at_end,
    // must be set before those calls.
    auto on_line = [&](std::string_view text, bool ended) {
        r.line = ended ? report::parse_line(text) : report::parse_unended(text);
        r.text = text;
        // The count is taken before and after the line to see whether this line completed a cycle;
        // only then is the view told.
        const size_t whole_before = cycles.whole();
        ++line_number;
        // A line the source's end cut short was lost with the rest of the recording, not
        // garbled on the line.
        if (!(at_end && !ended))
            cycles.on_line(r.line, text, line_number);
        if (cycles.whole() > whole_before)
            view.on_whole_cycle();
        // Read after cycles.on_line, so the number already takes this line into account.
        r.cycle = cycles.current();
        r.board_s = clock.on_line(r.line);
        int64_t ms = 0;
        if (stamped) {
            ms = monitor::now_ms();
            r.time.assign(stamps.of(ms));
        }
        // Adds 1 for a garbled line and 0 for any other. After an incomplete check this count
        // decides whether to hint at wrong line settings.
        mangled += r.line.kind == report::Kind::Garbled;
        // Spooled first: a monitor killed in between leaves a record the broker gets and the
        // files lack, never one the files have and the broker never gets.
        if (publisher)
            publisher->publish(r);
        // A null from begin_record skips this record for the CSV file only; the JSON file, the
        // metrics and the plot still get it.
        if (csv.is_open())
            if (std::string *out = csv.begin_record(ms)) {
                monitor::append_csv(*out, r);
                csv.end_record();
            }
        if (jsonl.is_open())
            if (std::string *out = jsonl.begin_record(ms)) {
                monitor::append_json(*out, r);
                jsonl.end_record();
            }
        if (metrics)
            metrics->on_record(r, ms);
        // last_report is put together as channel, value, unit and verdict. A report without a
        // value gives channel and verdict only, and an error tied to no channel leaves the earlier
        // text standing.
        if (notifier.active()) {
            notifier.on_record();
            if ((r.line.kind == report::Kind::Report || r.line.kind == report::Kind::Error) &&
                r.line.channel != report::kNoChannel) {
                last_report = report::channel_name(r.line.channel);
                last_report += ' ';
                const std::string_view v = report::main_value(r.line);
                if (!v.empty()) {
                    last_report += v;
                    last_report += ' ';
                    last_report += report::unit_of(r.line.channel);
                    last_report += ' ';
                }
                last_report += report::verdict_name(r.line.verdict);
            }
        }
        if (screen)
            view.on_line(r.line, r.cycle); // its clock and values only for the screen
        if (plot.is_open())
            plot.add(r.board_s, r.line);
    };
    // A read can end in the middle of a line, so the splitter has to live across reads: its start
    // comes from one feed() and the rest from a later one. finish() closes a line that will get no
    // more text.
    report::LineSplitter splitter(on_line);

    auto draw = [&] {
        std::string state = source->state();
        const std::string broker = publisher ? publisher->state() : "";
        if (!broker.empty())
            state += (state.empty() ? "" : "  ") + broker;
        // The cursor goes home, the frame is written over the old one, and the rest of the screen
        // is erased, so a shorter frame leaves no remains of a longer one. It goes out in one
        // write, past stdio's buffer.
        std::string screen_text = "\x1b[H" + view.render(source_path, state) + "\x1b[J";
        (void)!::write(1, screen_text.data(), screen_text.size());
    };
    // systemd's status line: how far the recording is, the last report, the broker.
    auto status_text = [&](const monitor::Publisher::Health &broker) {
        // Gives, for example, "120 records, broker away, 7 records queued". The broker part
        // depends on there being a publisher, so callers without one can pass an empty Health.
        std::string text = std::to_string(line_number) + " records";
        if (!last_report.empty())
            text += ", last report " + last_report;
        if (publisher)
            text += broker.connected
                        ? ", broker connected"
                        : ", broker away, " + std::to_string(broker.queued) + " records queued";
        if (csv.failing() || jsonl.failing())
            text += ", a record file cannot be written";
        return text;
    };
    // Sent once every output is open and no refusal can follow, so a service manager does not take
    // a run with bad options for a started one.
    notifier.ready(status_text(publisher ? publisher->health() : monitor::Publisher::Health{}));
    if (screen)
        (void)!::write(1, "\x1b[2J", 4);
    // Set a second back, so the first pass is already beyond the 250 ms between frames and draws
    // at once.
    auto last_draw = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    bool timed_out = false, ended = false;
    std::vector<char> buffer(65536);
    // One pass reads once, hands the bytes on, then does the periodic work for files, metrics,
    // status and screen. That work also runs when the read brought nothing, so a silent board does
    // not hold it up.
    while (!monitor::stopping()) {
        const auto now = std::chrono::steady_clock::now();
        // The longest wait for data, and so about the longest delay before a stop signal, the
        // time-out or a scenario deadline is noticed on a silent line.
        int wait_ms = 200;
        if (timeout > 0) {
            const double left = timeout - std::chrono::duration<double>(now - started).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            // With 0.05 s left the wait is 51 ms. The added 1 rounds up, so a remainder below a
            // millisecond waits 1 ms instead of spinning with a wait of 0.
            if (left < 0.2) // worked out in doubles: a long time-out does not overflow an int
                wait_ms = static_cast<int>(left * 1000) + 1;
        }
        if (plot.is_open())
            plot.tick();
        monitor::ReadResult got = source->read(buffer.data(), buffer.size(), wait_ms);
        // Taken after the read, so the scenario gets the time at which the bytes had arrived and
        // not the time at which the wait for them began.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (got.status == monitor::ReadResult::Data) {
            splitter.feed(std::string_view(buffer.data(), got.size));
            if (scenario)
                scenario->feed(std::string_view(buffer.data(), got.size), wall);
        } else if (got.status == monitor::ReadResult::Break) {
            // The line under way is handed over first, as unended, and the cycles hear of the
            // break after it. The other order would count that text as coming after the break.
            splitter.finish();
            cycles.on_break();
        } else if (got.status == monitor::ReadResult::End) {
            // Must be set before finish(): on_line reads it to keep the line that the end cut off
            // away from the cycle check.
            at_end = true;
            splitter.finish();
            const size_t whole_before = cycles.whole();
            // The end itself can complete the last cycle without a further line, so the count is
            // compared here as well as in on_line.
            cycles.on_end();
            if (cycles.whole() > whole_before)
                view.on_whole_cycle();
            // The loop is not left here. The rest of the pass still writes the last batch, brings
            // the figures up to date and draws a final frame; the test at the bottom of the loop
            // then ends it.
            ended = true;
        }
        // What a batch brought is written at once: records are buffered only within a read.
        if (monitor::take_hangup()) {
            // Done between batches and not in the signal handler, so a file is never exchanged in
            // the middle of a record. It lets a log rotator rename the file and have a new one
            // started.
            csv.reopen();
            jsonl.reopen();
        }
        csv.tick();
        jsonl.tick();
        if (metrics || notifier.active()) {
            // Asked once per pass, so the metrics and the status line show the same state of the
            // broker.
            const monitor::Publisher::Health broker =
                publisher ? publisher->health() : monitor::Publisher::Health{};
            if (metrics) {
                metrics->on_whole_cycles(cycles.whole());
                if (csv.is_open())
                    metrics->set_not_written("--csv", csv.missed());
                if (jsonl.is_open())
                    metrics->set_not_written("--jsonl", jsonl.missed());
                if (publisher)
                    metrics->set_broker(broker.connected, broker.queued);
            }
            notifier.tick(status_text(broker));
        }
        // The last pass is drawn whatever the 250 ms say, so the final values stay on the screen.
        if (screen && (ended || std::chrono::steady_clock::now() - last_draw >
                                    std::chrono::milliseconds(250))) {
            draw();
            last_draw = std::chrono::steady_clock::now();
        }
        if (scenario) {
            // Runs on each pass, with data or without, so a deadline can go by on a silent line.
            // It is handed the source because typed text may have to be sent.
            scenario->tick(wall, *source);
            if (scenario->done())
                break;
        }
        // One read can complete several cycles, so the count may already be above the number
        // asked. The check below cuts it back with min().
        if (ended || (stop_at_cycles && cycles.whole() >= cycles_wanted))
            break;
    }
    notifier.stopping();
    // Both closes run before either result is looked at. Joined directly with ||, a failed CSV
    // close would leave the JSON file unclosed. They also come before the publisher's finish, so
    // the files do not wait for the broker.
    const bool csv_whole = csv.close(), jsonl_whole = jsonl.close();
    const bool records_lost = !csv_whole || !jsonl_whole;
    const uint64_t not_published = publisher ? publisher->finish(monitor::stop_signals()) : 0;

    int status = kPass;
    bool junit_failed = false;
    if (scenario) {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The scenario's status stands to the end, because the later steps replace nothing but
        // kPass. The reason tells an expectation still open what cut the stream short.
        status = scenario->finish(wall, timed_out ? "the time-out"
                                        : ended   ? "the end of the stream"
                                                  : "the reading stopped");
    }
    if (check) {
        std::string incomplete;
        // The target becomes what the recording held, but at least 1: four whole cycles give 4 of
        // 4, while a recording without any gives 0 of 1 and ends as incomplete instead of passing.
        if (whole_source)
            cycles_wanted = std::max<uint64_t>(1, cycles.whole());
        const size_t whole = std::min<size_t>(cycles.whole(), cycles_wanted);
        if (whole < cycles_wanted) {
            char when[64];
            if (timed_out)
                std::snprintf(when, sizeof when, "in %g s", timeout);
            else
                std::snprintf(when, sizeof when, "%s",
                              ended ? "before the end of the source"
                                    : "before the run was stopped");
            char text[160];
            std::snprintf(text, sizeof text, "INCOMPLETE: %zu of %llu whole cycles %s", whole,
                          static_cast<unsigned long long>(cycles_wanted), when);
            std::printf("%s\n", text);
            incomplete = text;
            // The hint needs more than half of the lines garbled: 6 of 10 prints it, 5 of 10 does
            // not.
            if (line_number == 0)
                std::printf("the line stayed silent\n");
            else if (mangled * 2 > line_number)
                std::printf("%llu of %llu lines were garbled: is the line at "
                            "115200 8N1?\n",
                            static_cast<unsigned long long>(mangled),
                            static_cast<unsigned long long>(line_number));
            // Set before the failures are gone through, and those turn only kPass into kFail. An
            // incomplete run therefore still lists its failures but exits with 3.
            status = kIncomplete;
        }
        // For JUnit: a case for the cycles being whole, one for each channel and one for the
        // SPI exchange, each failure of the cycles in its channel's.
        std::vector<expect::Case> cases(static_cast<size_t>(report::channel_count()) + 2);
        // With 4 channels there are 6 cases: 0 for the cycles, 1 to 4 for channels 0 to 3, and 5
        // for the SPI exchange. An empty failure text stands for a passed case.
        cases[0].name = "whole cycles";
        cases[0].failure = incomplete;
        for (int k = 0; k < report::channel_count(); ++k)
            cases[static_cast<size_t>(k) + 1].name = report::channel_name(k);
        cases.back().name = "spi-error";
        for (const monitor::Failure &f : cycles.failures(whole)) {
            std::printf("FAIL cycle %llu: %s\n", static_cast<unsigned long long>(f.cycle),
                        f.text.c_str());
            if (status == kPass)
                status = kFail;
            // kNoChannel is tested before the number is used as an index, since it belongs to no
            // channel's case.
            expect::Case &c = f.channel == report::kNoChannel
                                  ? cases.back()
                                  : cases[static_cast<size_t>(f.channel) + 1];
            // Several failures of one channel end up in one text, such as "cycle 2: ...; cycle 5:
            // ...".
            c.failure += (c.failure.empty() ? "" : "; ") + std::string("cycle ") +
                         std::to_string(f.cycle) + ": " + f.text;
        }
        if (!check_junit.empty()) {
            // The duration is the whole cycles times the cycle length, so a recording read in an
            // instant still reports the time its cycles took on the board.
            const std::string xml =
                expect::junit_xml(source_path, "rtdprobe-monitor --check", cases,
                                  static_cast<double>(whole) * profile::cycle_seconds());
            FILE *f = std::fopen(check_junit.c_str(), "w");
            // fclose is tested too, because the text may still be in stdio's buffer and a full
            // disk then shows only there. The failure is kept in a flag, so that it does not hide
            // a failed check.
            if (!f || std::fwrite(xml.data(), 1, xml.size(), f) != xml.size() ||
                std::fclose(f) != 0) {
                fail("--junit", check_junit + ": cannot write: " + std::strerror(errno));
                junit_failed = true;
            }
        }
        if (cycles.unlisted() > 0)
            std::printf("FAIL: %llu more failing cycles, not listed\n",
                        static_cast<unsigned long long>(cycles.unlisted()));
        // This line speaks of the board only. An output that could not be written changes the exit
        // status further down but not the verdict printed here.
        if (status == kPass)
            std::printf("PASS: %zu whole cycle%s, every report in range\n", whole,
                        whole == 1 ? "" : "s");
        // Brings the verdict out before the messages below go to stderr, also when stdout is a
        // pipe and therefore buffered.
        std::fflush(stdout);
    }
    // The final drawing happens after a failed check as well, when the plot is most useful. Its
    // own failure is reported in any case but changes only a passing status.
    if (plot.is_open() && !plot.draw(error)) {
        fail("--plot", error);
        if (status == kPass)
            status = kCannotWrite;
    }
    if (status == kPass && (records_lost || junit_failed))
        status = kCannotWrite;
    // The statuses are ranked: the judge's result first, then an unwritten output, then
    // unpublished records. A passing check with lost records and 3 unpublished ones exits with 4,
    // not 5.
    return status == kPass && not_published > 0 ? kNotPublished : status;
}
