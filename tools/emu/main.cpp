// rtdprobe-emu: the target image, instruction by instruction, on the emulated board. Takes the
// board options of rtdprobe-sim and writes the same serial bytes to stdout; diagnostics and
// figures go to stderr.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

#include "input_file.h"
#include "pacing.h"
#include "pty.h"
#include "stop_signals.h"
#include "vcd.h"
#include "cli.h"
#include "expect_run.h"
#include "output.h"
#include "core_map.h"
#include "elf_image.h"
#include "emulator.h"
#include "on_board.h"
#include "gdb_remote.h"

namespace {

// The image for a 32 KiB flash is about 200 KB with its symbols and debug sections; anything
// far larger is not one, and is refused before it is read.
constexpr size_t kMaxImageBytes = 16u << 20;

// The debugger, with the wall clock's pace taken up again where the core resumes: a paced run
// goes on at its pace instead of racing through the time the core stood halted.
class PacedDebugger : public gdb::Debugger {
  public:
    // `inner` is kept by reference and not owned, so it must outlive this wrapper. `resumed` may
    // be empty: the wrapper then does nothing but forward.
    PacedDebugger(gdb::Debugger &inner, std::function<void()> resumed)
        : inner_(inner), resumed_(std::move(resumed)) {}
    gdb::Action halted(gdb::Target &target, const gdb::Stop &stop) override {
        // The inner call returns when the debugger lets the core go, so the callback below comes
        // after the whole halt, however long it took. It runs whatever the action was, a detach or
        // a reset included.
        const gdb::Action a = inner_.halted(target, stop);
        if (resumed_)
            resumed_();
        return a;
    }
    bool interrupted() override { return inner_.interrupted(); }
    void ended(const gdb::Stop &stop) override { inner_.ended(stop); }

  private:
    // Not owned. In main the connection is declared before the wrapper, so it is destroyed after
    // it.
    gdb::Debugger &inner_;
    std::function<void()> resumed_;
};

// The image by its format. An ELF file is what the build makes and what the emulator is for;
// a .bin or .hex image runs too, but nothing is known of its functions and variables.
emu::ElfImage load_image(const std::string &path) {
    using Format = emu::ElfImage::Format;
    // Three ways from here: an ELF file is loaded as such, an unrecognised one is tried as ELF
    // too, and HEX and raw binaries are placed against the flash range.
    const Format format = emu::ElfImage::format_of(path);
    if (format == Format::Elf)
        return emu::ElfImage::load(path);
    if (format == Format::Other) {
        // The ELF loader's own error is kept and the accepted formats are appended, because here
        // the user may simply have named the wrong kind of file.
        try {
            return emu::ElfImage::load(path);
        } catch (const emu::ImageError &e) {
            throw emu::ImageError(std::string(e.what()) +
                                  "; the emulator runs an ELF image (with its symbols), an Intel "
                                  "HEX file or a raw binary named .bin");
        }
    }
    // Only HEX and raw binary are left at this point. Both loaders get the flash base and size.
    emu::ElfImage image = format == Format::Hex
                              ? emu::ElfImage::load_hex(path, emu::kFlashBase, emu::kFlashSize)
                              : emu::ElfImage::load_raw(path, emu::kFlashBase, emu::kFlashSize);
    // The notice goes to stderr because stdout carries the board's serial bytes.
    std::fprintf(stderr,
                 "rtdprobe-emu: %s: %s without symbols, %s; off without them (an ELF image such as "
                 "the build's rtdprobe.elf has them): the --stats handler figures, command flag "
                 "and stack high-water mark, status 5 for Default_Handler (it ends as an endless "
                 "loop, status 9), and function names in messages\n",
                 path.c_str(), format == Format::Hex ? "an Intel HEX image" : "a raw binary",
                 format == Format::Hex ? "loaded at its records' addresses"
                                       : "loaded at the flash base 0x08000000");
    return image;
}

} // namespace

// Works in stages whose order matters: options are settled, the image checked, the port and
// pseudo-terminal taken, the image loaded and the board powered on, and only then are the output
// files opened. After the wait for a terminal program or a debugger comes the run, repeated for
// each board reset the debugger asks for. The exit status is then settled in steps, a failure of
// the run itself taking precedence over the profile, a stop signal and the rules.
int main(int argc, char **argv) {
    CLI::App app{"Runs the rtdprobe target image on an emulated Cortex-M0 and the board model",
                 "rtdprobe-emu"};
    run::RawOptions raw;
    run::add_board_options(app, raw);
    // The default is worked out before the option is declared, so `--image` overwrites it. The
    // build tree's image is taken when no installed one exists.
    std::string image_path = run::beside_program(RTDPROBE_INSTALLED_IMAGE);
    if (::access(image_path.c_str(), F_OK) != 0)
        image_path = run::beside_program(RTDPROBE_BUILD_IMAGE);
    app.add_option("--image", image_path,
                   "Target image to run (default: the one installed with the "
                   "program, " RTDPROBE_INSTALLED_IMAGE
                   " from its folder; in a build tree " RTDPROBE_SHOWN_IMAGE ")");
    bool stats = false;
    app.add_flag("--stats", stats,
                 "Print handler instruction counts, stack high-water mark, sleep share and speed "
                 "to stderr");
    run::RawPacing raw_pacing;
    run::add_pacing_options(app, raw_pacing);
    std::optional<std::string> gdb_port;
    app.add_option("--gdb", gdb_port,
                   "Serve GDB's remote protocol on this localhost TCP port, the core held at the "
                   "reset vector until a debugger attaches and continues");
    app.footer("Exit status: 0 run complete, 1 the pseudo-terminal could not be made or nothing "
               "opened it within --timeout, 2 bad option, 3 access no model covers, 4 HardFault, "
               "5 Default_Handler entered, 6 image not loadable or emulator failure, 7 core asleep "
               "for ever, 8 a datasheet rule broken (without --lenient), 9 the firmware halted in "
               "an endless loop, 10 an output could not be written whole, 11 an expectation of the "
               "scenario (or --expect-text, --fail-text) failed, 12 the firmware entered a mode or "
               "printed a line its profile does not know, 130 interrupted (Ctrl-C; 143 SIGTERM) "
               "with --vcd, --realtime or --pty, the outputs written.");
    run::parse_or_exit(app, argc, argv);

    run::CommonOptions options;
    run::Pacing pacing;
    try {
        // Pacing comes first because finishing the board options needs to know whether a
        // pseudo-terminal is in use.
        pacing = run::finish_pacing(raw_pacing);
        options = run::finish(raw, pacing.pty);
    } catch (const run::OptionError &e) {
        std::fprintf(stderr, "rtdprobe-emu: %s\n", e.what());
        return emu::kExitUsage;
    }
    // With --pty, --timeout bounds the wait for a program to open the port.
    const double wait_s = options.program_wait_s;
    // On a pseudo-terminal the board runs until stopped, as a board on the bench does.
    if (pacing.pty && !options.length_given)
        options.length = run::RunLength{chip::kNever, 0};
    try {
        // Done after the pseudo-terminal case above may have replaced the run length, so the
        // expectations are settled against the options the run will really use.
        run::settle_expectations(options);
    } catch (const run::OptionError &e) {
        std::fprintf(stderr, "rtdprobe-emu: %s\n", e.what());
        return emu::kExitUsage;
    }
    // These are warnings only: the run goes ahead.
    for (const std::string &w : run::after_the_end(options))
        std::fprintf(stderr, "rtdprobe-emu: warning: %s\n", w.c_str());
    uint64_t port = 0;
    // Zero passes the upper bound of 65535, so it is refused separately: "0" parses and is turned
    // down by the second test. Without `--gdb` the port stays 0 and no listener is made.
    if (gdb_port && (!run::parse_whole(*gdb_port, 65535, port) || port == 0)) {
        std::fprintf(stderr, "rtdprobe-emu: --gdb: '%s' must be a TCP port from 1 to 65535\n",
                     gdb_port->c_str());
        return emu::kExitUsage;
    }
    // The image is checked, loaded and taken by the emulator before any output is created or
    // truncated.
    try {
        if (image_path.empty())
            throw run::OptionError("--image: empty value");
        // The limit is 16u << 20, or 16777216 bytes.
        run::check_regular_file(image_path, "--image", kMaxImageBytes);
        // An output naming the image file would overwrite the very image being run, so each of the
        // three output paths is compared with it.
        run::refuse_same_file(options.trace_path, "--trace", image_path, "--image");
        run::refuse_same_file(options.vcd_path, "--vcd", image_path, "--image");
        run::refuse_same_file(options.junit_path, "--junit", image_path, "--image");
    } catch (const run::OptionError &e) {
        std::fprintf(stderr, "rtdprobe-emu: %s\n", e.what());
        return emu::kExitUsage;
    }
    // The port is taken before the run, so one in use ends it here.
    std::unique_ptr<gdb::Listener> listener;
    if (gdb_port) {
        try {
            listener = std::make_unique<gdb::Listener>(static_cast<int>(port));
        } catch (const std::runtime_error &e) {
            std::fprintf(stderr, "rtdprobe-emu: --gdb: %s\n", e.what());
            return emu::kExitUsage;
        }
    }
    // Static, like the outputs and flags below, because the board's byte callback captures nothing
    // and can reach only variables of static storage.
    static std::unique_ptr<run::Pty> pty;
    if (pacing.pty) {
        try {
            pty = std::make_unique<run::Pty>();
        } catch (const std::runtime_error &e) {
            std::fprintf(stderr, "rtdprobe-emu: %s\n", e.what());
            return 1;
        }
    }
    static run::Output out, trace, vcd_file, junit;
    out.use_stdout();
    // Judged by board time, started again with the board.
    static std::unique_ptr<run::Expecting> expecting;
    // `stdout_pending` is set for each byte the board sends in a paced run and cleared by the
    // flush in `on_step`, so steps without output cost no flush.
    static bool paced = pacing.realtime, stdout_pending = false;
    // Counts over the whole process: a board reset does not set it back to zero.
    static uint64_t typed = 0;
    run::RealtimePacer pacer(pacing.speed);
    std::optional<emu::ElfImage> loaded;
    std::unique_ptr<board::Board> board;
    std::unique_ptr<emu::Emulator> emulator;
    std::unique_ptr<run::VcdRecorder> vcd;
    // At each step of board time: the dump streamed, so the run keeps none of it; board time
    // held back to the wall clock's, the output handed on and what was typed taken; an
    // interrupt ends the run there.
    auto on_step = [&] {
        // The run is ended at the present board time and control goes on through the rest of this
        // step, so the dump is still polled.
        if (run::stop_signal())
            emulator->end_by(board->now());
        // Board time is held back first and the bytes flushed after it, so a reader of stdout sees
        // them at about the wall-clock moment the board sent them.
        if (paced) {
            pacer.pace(board->now());
            if (stdout_pending) {
                out.flush();
                stdout_pending = false;
            }
        }
        if (pty) {
            // An empty string means nothing was typed since the last step. Otherwise the text
            // reaches the board's terminal stamped with the present board time.
            const std::string text = pty->read();
            if (!text.empty()) {
                typed += text.size();
                board->terminal.type(text, board->now());
            }
        }
        // Null without `--vcd`.
        if (vcd)
            vcd->poll();
    };
    // Without pacing or a dump no step callback is installed, and the stop-signal test in
    // `on_step` does not run either. The handler registered below is then what a signal reaches.
    const bool hooked = paced || !options.vcd_path.empty();
    run::catch_stop_signals(emu::Emulator::end_now);
    // A board fresh from power-on with its core at the reset vector (again after `monitor
    // reset`).
    auto power_on = [&] {
        // The old emulator was built on the old board, so it goes first: the assignment below
        // destroys that board.
        emulator.reset();
        board = std::make_unique<board::Board>(options.board);
        board->terminal.set_on_byte([](uint8_t byte) {
            out.put(static_cast<char>(byte));
            if (expecting)
                expecting->on_byte(byte);
            if (paced) {
                stdout_pending = true;
                if (pty)
                    pty->write(byte);
            }
        });
        options.scenario.start(*board);
        // The callback captures the `emulator` variable and not the object, which does not exist
        // yet: the pointer is filled in on the next line. It must therefore not be called before
        // then.
        profile::attach(*board, [&emulator](chip::Time at) { emulator->end_by(at); });
        emulator = std::make_unique<emu::Emulator>(*board, *loaded);
        emulator->keep_handler_calls = stats;
        if (hooked)
            emulator->on_step = on_step;
        // Registered on the new board, so a cycle limit has to be set up again at each power-on.
        profile::end_after_cycles(*board, options.length.cycles,
                                  [&emulator](chip::Time at) { emulator->end_by(at); });
    };
    try {
        // The image must be loaded first, as power_on dereferences it. It is loaded once and used
        // again for every restart.
        loaded = load_image(image_path);
        power_on();
    } catch (const emu::ImageError &e) {
        std::fprintf(stderr, "rtdprobe-emu: %s\n", e.what());
        return emu::kExitImage;
    }
    const emu::ElfImage &image = *loaded;

    // The outputs are opened only now that the image has proved loadable. The first one that
    // cannot be opened ends the program, and the ones after it are left untouched.
    if ((!options.trace_path.empty() &&
         !trace.open(options.trace_path, "--trace", "rtdprobe-emu")) ||
        (!options.vcd_path.empty() && !vcd_file.open(options.vcd_path, "--vcd", "rtdprobe-emu")) ||
        (!options.junit_path.empty() && !junit.open(options.junit_path, "--junit", "rtdprobe-emu")))
        return emu::kExitUsage;
    // The trace is streamed as it happens: the board keeps none of it.
    auto stream_trace = [&] {
        if (!trace.is_open())
            return;
        // The listener belongs to this board, so `stream_trace` has to be called again after each
        // power_on. The lambda captures the owning pointer by reference and thus reads the time of
        // whichever board is current.
        board->listen_signals([&board](board::Signal signal, bool level) {
            trace.stream() << board::Board::trace_line(
                board::TraceEvent{board->now(), signal, level});
        });
    };
    stream_trace();
    // A JUnit file alone is reason enough to create the object, even with no expectations given:
    // the report is handed over through its finish().
    const bool expects = !options.expectations.empty() || junit.is_open();
    auto start_expecting = [&] {
        if (!expects)
            return;
        expecting = std::make_unique<run::Expecting>(
            options, *board, [&emulator](chip::Time at) { emulator->end_by(at); }, "rtdprobe-emu");
    };
    start_expecting();

    try {
        // The recorder is tied to one board and writes into the file's stream, so both must exist
        // before it and it is replaced with every new board.
        if (vcd_file.is_open())
            vcd = std::make_unique<run::VcdRecorder>(*board, vcd_file.stream());
        if (pty) {
            std::fprintf(stderr,
                         "rtdprobe-emu: serial port %s (115200 8N1); the board powers on when a "
                         "program opens it: waiting for one%s\n",
                         pty->path().c_str(),
                         wait_s > 0 ? "" : " (--timeout S gives up after S s)");
            // False covers both a stop signal and a timeout, so the signal is tested next to tell
            // them apart. A wait of 0 is announced as having no limit.
            if (!pty->wait_for_program(run::stop_signal(), wait_s)) {
                if (run::stop_signal())
                    return run::stopped_status();
                std::fprintf(stderr, "rtdprobe-emu: no program opened %s within %g s\n",
                             pty->path().c_str(), wait_s);
                return 1;
            }
        }
        std::unique_ptr<gdb::Connection> connection;
        std::unique_ptr<gdb::Debugger> debugger;
        if (listener) {
            std::fprintf(stderr, "rtdprobe-emu: waiting for a debugger on localhost:%d\n",
                         listener->port());
            std::fflush(stderr);
            // Blocks until a debugger connects. A negative result means a stop signal ended the
            // wait, and its status is returned without the run having started.
            const int fd = listener->accept(&run::stop_signal());
            if (fd < 0)
                return run::stopped_status();
            // The connection also gets the listener, so it can turn away a second debugger while
            // this one is attached.
            connection = std::make_unique<gdb::Connection>(fd, listener.get());
            // A paced run takes the present board time as its new starting point at every resume.
            // Say the core halts at 2 s of board time for a minute: pacing goes on from 2 s and
            // does not try to catch up the minute.
            if (paced)
                debugger = std::make_unique<PacedDebugger>(*connection,
                                                           [&] { pacer.start(board->now()); });
            else
                debugger = std::make_unique<PacedDebugger>(*connection, nullptr);
        }

        emu::RunEnd end;
        end.at = options.length.seconds;
        std::string message;
        const auto t0 = std::chrono::steady_clock::now();
        // Started right before the run, so time spent waiting for a terminal program or a debugger
        // does not count as time to catch up.
        pacer.start(0);
        // The debugger pointer is null without `--gdb`. `message` receives the text printed
        // further down when the status is not 0.
        int status = emulator->run(end, message, debugger.get());
        // One pass for each `monitor reset`. Everything bound to the old board is made anew: the
        // trace listener, the expectations and the dump recorder. The debugger connection is kept,
        // so the session carries over to the new core.
        while (emulator->restart_requested()) {
            out.flush();
            // The recorder refers to the board that power_on is about to destroy, so it goes
            // first.
            vcd.reset();
            power_on();
            // The trace and the dump start again with the board.
            if (trace.is_open() && !trace.open(options.trace_path, "--trace", "rtdprobe-emu"))
                return emu::kExitUsage;
            stream_trace();
            start_expecting();
            if (vcd_file.is_open()) {
                if (!vcd_file.open(options.vcd_path, "--vcd", "rtdprobe-emu"))
                    return emu::kExitUsage;
                vcd = std::make_unique<run::VcdRecorder>(*board, vcd_file.stream());
            }
            // The new board's clock begins at 0, so the pacer does too.
            pacer.start(0);
            status = emulator->run(end, message, debugger.get());
        }
        // Measured from before the first run, so restarts and time spent halted in the debugger
        // are included.
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
        out.close();
        uint32_t start = 0, size = 0;
        // A failed access is located by running again on a fresh board with the block watched.
        // This is left out under a debugger, whose commands may have changed registers or memory
        // and would not be repeated.
        if (!debugger && emulator->failed_access_block(start, size)) {
            board::Board again(options.board); // the run is deterministic: it fails the same way
            again.rules.out = nullptr;         // and breaks the same rules, already shown
            options.scenario.start(again);
            std::unique_ptr<emu::Emulator> second_run;
            // As in power_on, the callback captures the pointer variable, which is filled on the
            // next line.
            profile::attach(again, [&second_run](chip::Time at) { second_run->end_by(at); });
            second_run = std::make_unique<emu::Emulator>(again, image);
            emu::Emulator &second = *second_run;
            profile::end_after_cycles(again, options.length.cycles,
                                      [&second](chip::Time at) { second.end_by(at); });
            second.watch_block(start, size);
            std::string exact;
            // The sharper message is taken only when the second run ends with the same status.
            // Otherwise the first run's message stands.
            if (second.run(end, exact) == status)
                message = exact;
        }
        if (status != emu::kExitOk)
            std::fprintf(stderr, "rtdprobe-emu: %s\n", message.c_str());
        trace.close();
        // The recorder writes to the file's stream, so it is finished before the file is closed.
        if (vcd)
            vcd->finish();
        vcd_file.close();
        if (pty) {
            pty->finish();
            std::fprintf(stderr,
                         "rtdprobe-emu: pty: %llu characters typed, %llu overruns, %llu characters "
                         "not delivered, %llu typed characters not taken\n",
                         static_cast<unsigned long long>(typed),
                         static_cast<unsigned long long>(board->usart1.overruns()),
                         static_cast<unsigned long long>(pty->undelivered()),
                         static_cast<unsigned long long>(pty->not_taken()));
        }
        if (stats)
            emu::print_figures(emulator->figures(), wall.count(), board->rcc.hclk_hz());
        // Looked at only when the run itself ended well, so a fault keeps its own status. The time
        // is in nanoseconds: 2500000 is printed as 0.002500000 s.
        if (status == emu::kExitOk && profile::unknown()) {
            std::fprintf(stderr, "rtdprobe-emu: %s (at %.9f s)\n", profile::unknown()->text.c_str(),
                         static_cast<double>(profile::unknown()->at) / 1e9);
            status = profile::kExitUnknown;
        }
        if (status == emu::kExitOk) {
            // The rules are evaluated even when a signal stopped the run, but the signal's status
            // then takes precedence over theirs.
            const int rules = run::rules_status(*board, options.lenient);
            status = run::stop_signal() ? run::stopped_status() : rules;
        }
        // The expectations are judged last among the run's results and receive the status so far,
        // together with whether the firmware halted. What they return replaces it, and the report
        // goes to the JUnit output.
        if (expecting)
            status = expecting->finish(status, board->now(), status == emu::kExitHalted, junit);
        // Comes last, so that a failed write to any of the four outputs, the JUnit report
        // included, can still show in the exit status.
        return run::outputs_status("rtdprobe-emu", {&out, &trace, &vcd_file, &junit}, status);
    } catch (const emu::ImageError &e) {
        std::fprintf(stderr, "rtdprobe-emu: %s\n", e.what());
        return emu::kExitImage;
    }
}
