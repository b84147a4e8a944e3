// rtdprobe-sim: the unmodified firmware on the simulated board. The serial line's bytes go to
// stdout exactly as sent; diagnostics go to stderr.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "vcd.h"
#include "cli.h"
#include "expect_run.h"
#include "output.h"
#include "host_core.h"
#include "on_board.h"
#include "pacing.h"
#include "pty.h"
#include "stop_signals.h"
#include "run.h"

// Options are checked first, then the port and outputs are opened, the board is built and its
// callbacks hooked up, and only then does the firmware run. Failures on the way return from here;
// once the firmware runs, the way out is the end lambda, which exits the process itself.
int main(int argc, char **argv) {
    CLI::App app{"Runs the rtdprobe firmware on a simulated board", "rtdprobe-sim"};
    run::RawOptions raw;
    run::add_board_options(app, raw);
    run::RawPacing raw_pacing;
    run::add_pacing_options(app, raw_pacing);
    bool print_profile = false;
    app.add_flag("--profile", print_profile,
                 "Print what the tools know of the firmware (its modes in cycle order, their "
                 "register images, rates, dwells, report periods and windows, the cycle's "
                 "length) as JSON, and exit");
    // Keep this list in step with the literal returns below and with the status chosen in the end
    // lambda.
    app.footer(
        "Exit status: 0 run complete, 1 the pseudo-terminal could not be made or nothing "
        "opened it within --timeout, 2 bad option, 3 access no register answers or "
        "unmodelled behaviour, 5 Default_Handler entered, 7 the firmware waits for ever, 8 "
        "a datasheet rule broken (without --lenient), 9 the firmware halted in an endless "
        "loop, 10 an output could not be written whole, 11 an expectation of the scenario "
        "(or --expect-text, --fail-text) failed, 12 the firmware entered a mode or printed a "
        "line its profile does not know, 130 interrupted (Ctrl-C; 143 SIGTERM), the "
        "outputs written.");
    run::parse_or_exit(app, argc, argv);
    // Answered before the option values are checked, so no port, board or output file is made for
    // it.
    if (print_profile) {
        std::fputs(profile::json().c_str(), stdout);
        return 0;
    }

    run::CommonOptions options;
    run::Pacing pacing;
    try {
        // Pacing comes first because finish() needs to know whether a pseudo-terminal is used.
        pacing = run::finish_pacing(raw_pacing);
        options = run::finish(raw, pacing.pty);
    } catch (const run::OptionError &e) {
        std::fprintf(stderr, "rtdprobe-sim: %s\n", e.what());
        return 2;
    }
    const bool realtime = pacing.realtime, use_pty = pacing.pty;
    // With --pty, --timeout bounds the wait for a program to open the port.
    const double wait_s = options.program_wait_s;
    // An interactive session has no natural end, so without a given length it runs until something
    // stops it. This has to precede the expectation, warning and progress code, which all work
    // from the final length.
    if (use_pty && !options.length_given)
        options.length = run::RunLength{chip::kNever, 0};
    try {
        run::settle_expectations(options);
    } catch (const run::OptionError &e) {
        std::fprintf(stderr, "rtdprobe-sim: %s\n", e.what());
        return 2;
    }
    for (const std::string &w : run::after_the_end(options))
        std::fprintf(stderr, "rtdprobe-sim: warning: %s\n", w.c_str());
    std::unique_ptr<run::Pty> pty;
    if (use_pty) {
        try {
            pty = std::make_unique<run::Pty>();
        } catch (const std::runtime_error &e) {
            std::fprintf(stderr, "rtdprobe-sim: %s\n", e.what());
            return 1;
        }
    }
    // Every check has passed and the port is open: only now are the outputs created or
    // truncated.
    static run::Output out, trace, vcd_file, junit;
    out.use_stdout();
    // Options with an empty path are skipped, and the first open that fails ends the chain, so
    // later files stay untouched.
    if ((!options.trace_path.empty() &&
         !trace.open(options.trace_path, "--trace", "rtdprobe-sim")) ||
        (!options.vcd_path.empty() && !vcd_file.open(options.vcd_path, "--vcd", "rtdprobe-sim")) ||
        (!options.junit_path.empty() && !junit.open(options.junit_path, "--junit", "rtdprobe-sim")))
        return 2;
    // Progress is shown only when stderr is a terminal, which keeps it out of redirected
    // diagnostics.
    std::unique_ptr<run::Progress> progress;
    if (isatty(STDERR_FILENO))
        progress = std::make_unique<run::Progress>(stderr, run::nominal_end(options.length),
                                                   options.length.seconds == chip::kNever);
    // Nothing is hooked onto each step unless asked for, so a plain run stays at full speed;
    // an interrupt ends any run at its next step, with every output written.
    const bool hooked = realtime || !options.vcd_path.empty() || progress;
    // Installed before the wait for the port, so that Ctrl-C there is seen through stop_signal()
    // too.
    run::catch_stop_signals(host_core::end_now);

    static board::Board board(options.board);
    // The VCD recorder fetches this listener when it is built and calls it ahead of its own, so
    // this must be registered earlier for both files to get the signals.
    if (trace.is_open()) {
        board.listen_signals([](board::Signal signal, bool level) {
            trace.stream() << board::Board::trace_line(
                board::TraceEvent{board.now(), signal, level});
        });
    }
    // These are static so that the lambdas with empty capture lists can use them.
    static bool stdout_pending = false;
    static run::Pty *line = pty.get();
    // Also made for --junit without expectations, because its finish() is what receives the
    // report's output.
    static std::unique_ptr<run::Expecting> expecting;
    if (!options.expectations.empty() || junit.is_open())
        expecting =
            std::make_unique<run::Expecting>(options, board, host_core::end_by, "rtdprobe-sim");
    if (realtime) {
        // Board time follows the wall clock: what was sent is handed on at each step.
        board.terminal.set_on_byte([](uint8_t byte) {
            out.put(static_cast<char>(byte));
            // Only marks the byte; on_step flushes once per step instead of once per character.
            stdout_pending = true;
            if (line)
                line->write(byte);
            if (expecting)
                expecting->on_byte(byte);
        });
    } else {
        // Without pacing nobody looks at stdout before the end: it takes the text a line at a
        // time (the end hands on the rest).
        board.terminal.on_text = {
            [](void *, const char *text, size_t size) { out.write(text, size); }, nullptr};
        // Expectations take the text byte by byte, so this callback is added only when there is
        // something to check.
        if (expecting)
            board.terminal.set_on_byte([](uint8_t byte) { expecting->on_byte(byte); });
    }
    static uint64_t typed = 0;
    options.scenario.start(board);
    std::unique_ptr<run::VcdRecorder> vcd;
    if (vcd_file.is_open())
        vcd = std::make_unique<run::VcdRecorder>(board, vcd_file.stream());

    if (pty) {
        std::fprintf(stderr,
                     "rtdprobe-sim: serial port %s (115200 8N1); the board powers on when a "
                     "program opens it: waiting for one%s\n",
                     pty->path().c_str(), wait_s > 0 ? "" : " (--timeout S gives up after S s)");
        // False can mean an interrupt or a timeout. The signal is asked first, so Ctrl-C here
        // gives 130 and not 1.
        if (!pty->wait_for_program(run::stop_signal(), wait_s)) {
            if (run::stop_signal())
                return run::stopped_status();
            std::fprintf(stderr, "rtdprobe-sim: no program opened %s within %g s\n",
                         pty->path().c_str(), wait_s);
            return 1;
        }
    }

    // Started after the wait for the port, so the time spent waiting is not counted as the board
    // lagging behind.
    run::RealtimePacer pacer(pacing.speed);
    pacer.start(board.now());

    // Does not return: std::exit skips the destructors of main's locals, so the recorder, the port
    // and the progress display must be finished by hand here.
    auto end = [&] {
        // Hands on a last line without its line end, which has to happen before stdout is closed.
        board.terminal.flush_text();
        out.close();
        if (progress)
            progress->done(board.now());
        // The recorder still holds the edges of the last 100 ms of board time, so it must finish
        // before its file closes.
        if (vcd)
            vcd->finish();
        vcd_file.close();
        trace.close();
        if (pty) {
            pty->finish();
            std::fprintf(stderr,
                         "rtdprobe-sim: pty: %llu characters typed, %llu overruns, %llu characters "
                         "not delivered, %llu typed characters not taken\n",
                         static_cast<unsigned long long>(typed),
                         static_cast<unsigned long long>(board.usart1.overruns()),
                         static_cast<unsigned long long>(pty->undelivered()),
                         static_cast<unsigned long long>(pty->not_taken()));
        }
        // Same precedence as the status below: a halt hides an unknown mode or line. Times are in
        // nanoseconds, so 1500000000 prints as 1.500000000 s.
        if (host_core::halted())
            std::fprintf(stderr, "rtdprobe-sim: %s\n", host_core::halt_message().c_str());
        else if (profile::unknown())
            std::fprintf(stderr, "rtdprobe-sim: %s (at %.9f s)\n", profile::unknown()->text.c_str(),
                         static_cast<double>(profile::unknown()->at) / 1e9);
        const int rules = run::rules_status(board, options.lenient);
        // The first cause that applies wins: a run that broke a rule and was then interrupted by
        // Ctrl-C reports 130, not the rule's status.
        int status = host_core::halted()  ? host_core::halt_status()
                     : profile::unknown() ? profile::kExitUnknown
                     : run::stop_signal() ? run::stopped_status()
                                          : rules;
        // May replace the status, and needs the junit output still open, which is why that one is
        // not closed above.
        if (expecting)
            status = expecting->finish(status, board.now(), host_core::halted(), junit);
        // Judged last, once everything has been written, so that a failed write can still change
        // the exit status.
        std::exit(run::outputs_status("rtdprobe-sim", {&out, &trace, &vcd_file, &junit}, status));
    };

    // Left empty for an unhooked run; an interrupt then ends it through host_core::end_now alone.
    std::function<void()> on_step;
    if (hooked) {
        on_step = [&] {
            if (run::stop_signal())
                end();
            if (realtime) {
                // Pacing comes before the flush, so text appears when the wall clock reaches its
                // board time and not ahead of it.
                pacer.pace(board.now());
                if (stdout_pending) {
                    out.flush();
                    stdout_pending = false;
                }
            }
            if (pty) {
                // Taken only as far as the line carries it soon: the rest waits in the port.
                const size_t waiting = board.terminal.waiting();
                // The test keeps the unsigned subtraction from wrapping: with a limit of, say, 16,
                // 10 waiting characters allow 6 more, and 20 waiting allow none.
                std::string text = pty->read(
                    waiting < run::Pty::kTypedAhead ? run::Pty::kTypedAhead - waiting : 0);
                if (!text.empty()) {
                    typed += text.size();
                    board.terminal.type(text, board.now());
                }
            }
            if (vcd)
                vcd->poll();
            if (progress)
                progress->update(board.now());
        };
    }
    // The lambdas hold references to main's locals, which stay valid because this call is made
    // from main's own frame.
    run::run_firmware(board, options.length, end, on_step);
}
