/*
 * Each run forks a child that builds a board, attaches recorders, runs the firmware on the chosen
 * engine and writes the recorded results into a pipe as one flat byte stream. The parent drains
 * the pipe, reaps the child and decodes the stream in the order it was written, turning unexpected
 * rule violations into test failures. Writer, serialize and Reader therefore form one contract,
 * and a field added to one side must be added at the same place on the other. The remaining
 * functions work on the finished BoardRun or on the mode profile: they split SPI bytes into
 * commands, group commands into mode entries, cut out time windows and estimate timings.
 */
#include "board_run.h"

#include "on_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

#include "elf_image.h"
#include "emulator.h"
#include "report.h"
#include "chip/stm32f030_regs.h"
#include "utils.h"

namespace test {

// Anything but exactly "emu", including an unset variable, selects the simulator. The child
// inherits the environment, so both sides of the fork get the same answer.
Engine engine() {
    const char *name = std::getenv("RTDPROBE_ENGINE");
    return name && std::string(name) == "emu" ? Engine::Emulator : Engine::Simulator;
}

namespace {
// Without the image (only the host preset built) the emulator's runs are skipped, as the other
// emulator tests are.
class ImageCheck : public ::testing::Environment {
  public:
    void SetUp() override {
        if (engine() == Engine::Emulator && access(RTDPROBE_IMAGE, R_OK) != 0)
            GTEST_SKIP() << "no firmware image at " RTDPROBE_IMAGE;
    }
};
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment *const image_check =
    ::testing::AddGlobalTestEnvironment(new ImageCheck);
} // namespace

namespace {

// Values go out as raw memory with no tags or type information, and each variable-length item is
// preceded by a 64-bit count. Native layout is enough because the reader is the same program on
// the other side of a fork. Element types given to vec must be trivially copyable.
class Writer {
  public:
    template <typename T> void pod(const T &v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof v);
    }
    template <typename T> void vec(const std::vector<T> &v) {
        pod<uint64_t>(v.size());
        if (!v.empty())
            bytes(v.data(), v.size() * sizeof(T));
    }
    void str(const std::string &s) {
        pod<uint64_t>(s.size());
        bytes(s.data(), s.size());
    }
    const std::string &data() const { return data_; }

  private:
    void bytes(const void *p, size_t n) { data_.append(static_cast<const char *>(p), n); }
    std::string data_;
};

// Keeps a reference to the string, which must outlive the reader. Values must be taken with the
// same types and in the same order as they were written, since a mismatch shifts everything after
// it.
class Reader {
  public:
    explicit Reader(const std::string &d) : data_(d) {}
    template <typename T> T pod() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    template <typename T> std::vector<T> vec() {
        std::vector<T> v(pod<uint64_t>());
        if (!v.empty())
            bytes(v.data(), v.size() * sizeof(T));
        return v;
    }
    std::string str() {
        std::string s(pod<uint64_t>(), '\0');
        bytes(s.data(), s.size());
        return s;
    }

  private:
    void bytes(void *p, size_t n) {
        // A child that died partway through writing leaves a short stream; this turns it into an
        // exception instead of a read past the end.
        if (pos_ + n > data_.size())
            throw std::runtime_error("board run: truncated result");
        std::memcpy(p, data_.data() + pos_, n);
        pos_ += n;
    }
    const std::string &data_;
    size_t pos_ = 0;
};

// A pipe may accept only part of a large buffer, so the loop continues from the bytes already
// taken. It runs in the child, which is why failure ends the process with a status instead of
// throwing.
void write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            _exit(90);
        done += static_cast<size_t>(n);
    }
}

// Filled by the hooks in the child only. The parent's copies stay empty, so every fork starts with
// empty lists.
std::vector<IrqGate> gates;
std::vector<SpiWrite> spi_writes;

// Exit statuses of a child that could not run its setup on the emulator.
constexpr int kSimulatorOnly = 97, kNoImage = 98;

// The NVIC's enable registers as the bus carries writes to them.
void watch_gates(board::Board &bd) {
    constexpr uint32_t kIser = base::kNvic + offsetof(NvicRegs, ISER);
    constexpr uint32_t kIcer = base::kNvic + offsetof(NvicRegs, ICER);
    bd.bus.on_write = [&bd](uint32_t address, unsigned, uint32_t value) {
        if (address != kIser && address != kIcer)
            return;
        for (int irq = 0; irq < 32; ++irq)
            if (value & (1u << irq))
                gates.push_back(IrqGate{bd.now(), irq, address == kIser});
    };
}

// The command flag is passed in because each engine finds it elsewhere: the emulator in its
// figures, the simulator in the firmware's own variable.
std::string serialize(board::Board &bd, const RunSetup &setup, int command_flag) {
    Writer w;
    std::vector<SerialByte> serial;
    for (const auto &r : bd.terminal.received())
        serial.push_back(SerialByte{r.time, r.value});
    w.vec(serial);
    w.vec(bd.trace);
    w.vec(bd.spi_frames);
    w.vec(gates);
    w.vec(spi_writes);
    w.vec(host_core::handler_entries());
    w.pod(bd.usart1.overruns());
    w.pod(command_flag);
    w.pod(host_core::halted());
    w.pod(bd.now());
    // The probe runs after the recordings and the end time are stored, so bytes or gates it causes
    // are not in them. Findings and violations are written later and do include those it causes.
    w.str(setup.probe ? setup.probe(bd) : std::string());
    w.pod<uint64_t>(profile::findings().size());
    for (const auto &f : profile::findings())
        w.str(f.text);
    w.pod<uint64_t>(bd.rules.violations().size());
    for (const auto &v : bd.rules.violations()) {
        w.str(v.rule->name);
        w.str(v.required);
        w.str(v.measured);
        w.pod(v.at);
    }
    return w.data();
}

} // namespace

std::vector<std::string> BoardRun::lines() const {
    std::vector<std::string> out;
    std::string line;
    for (char c : serial) {
        line.push_back(c);
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        }
    }
    // Text after the last line feed is kept as a final line: "a\nb" gives "a\n" and "b".
    if (!line.empty())
        out.push_back(line);
    return out;
}

std::vector<std::pair<chip::Time, bool>> BoardRun::writes(board::Signal signal) const {
    std::vector<std::pair<chip::Time, bool>> out;
    for (const auto &e : trace)
        if (e.signal == signal)
            out.emplace_back(e.time, e.level);
    return out;
}

BoardRun run_board(const RunSetup &setup) {
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("board run: pipe failed");
    // The child has a copy of the whole test process, so it leaves through _exit, which skips exit
    // handlers and does not flush inherited stdio buffers a second time.
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("board run: fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        // Static so that the captureless SPI listener below can use it.
        static board::Board *bd = new board::Board(setup.options);
        bd->rules.out = nullptr; // reported by the parent
        // The trace, the frames and the characters are handed to the parent.
        bd->keep_trace();
        bd->keep_frames();
        bd->terminal.set_keep(true);
        host_core::record_handler_entries(setup.record_entries);
        // The recorders go in before prepare and before the firmware starts, so that the first
        // writes are caught too.
        watch_gates(*bd);
        bd->listen_spi_writes([](uint8_t byte, bool sent) {
            spi_writes.push_back(SpiWrite{bd->now(), byte, sent});
        });
        if (setup.prepare)
            setup.prepare(*bd);
        int out = fds[1];
        if (engine() == Engine::Emulator) {
            // Leaves without writing anything; the parent recognises the status and reports the
            // failure.
            if (setup.probe || setup.record_entries)
                _exit(kSimulatorOnly); // calls into the firmware, or reads the host core
            std::optional<emu::ElfImage> image;
            try {
                image = emu::ElfImage::load(RTDPROBE_IMAGE);
            } catch (const emu::ImageError &) {
                _exit(kNoImage);
            }
            emu::Emulator emulator(*bd, *image);
            profile::attach(*bd, [&emulator](chip::Time at) { emulator.end_by(at); });
            profile::end_after_cycles(*bd, setup.length.cycles,
                                      [&emulator](chip::Time at) { emulator.end_by(at); });
            emu::RunEnd end;
            end.at = setup.length.seconds;
            std::string message;
            int status = emulator.run(end, message);
            // A nonzero status from the engine takes precedence; unknown findings change only a
            // run that otherwise succeeded. The results are sent in either case, so a test can
            // inspect a failed run.
            if (status == 0 && profile::unknown())
                status = profile::kExitUnknown;
            write_all(out, serialize(*bd, setup, emulator.figures().command_flag));
            ::close(out);
            _exit(status);
        }
        run::run_firmware(*bd, setup.length, [&setup, out] {
            write_all(out, serialize(*bd, setup, adc_main_loop_flag));
            ::close(out);
            _exit(host_core::halted() || !profile::unknown() ? host_core::halt_status()
                                                             : profile::kExitUnknown);
        });
    }
    ::close(fds[1]);
    std::string data;
    char buf[65536];
    // The parent has closed its own write end, without which read would never report end of file.
    // Draining comes before waitpid because a child blocked on a full pipe could not exit.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    BoardRun run;
    // Death by a signal is mapped as a shell does it: signal 11 gives 139.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.exit_status == kSimulatorOnly)
        ADD_FAILURE() << "a test that calls into the firmware runs on the simulator only";
    if (run.exit_status == kNoImage)
        ADD_FAILURE() << "no firmware image at " RTDPROBE_IMAGE;
    // With no results, every field but the exit status keeps its default, so tests should check
    // the status first.
    if (data.empty())
        return run;
    Reader r(data);
    run.serial_times = r.vec<SerialByte>();
    for (const auto &b : run.serial_times)
        run.serial.push_back(static_cast<char>(b.value));
    run.trace = r.vec<board::TraceEvent>();
    run.frames = r.vec<board::SpiFrame>();
    run.gates = r.vec<IrqGate>();
    run.spi_writes = r.vec<SpiWrite>();
    // Derived here instead of sent, because a BusCommand holds vectors and cannot cross the pipe
    // as raw bytes.
    run.commands = bus_commands(run.spi_writes, run.frames);
    run.entries = r.vec<host_core::HandlerEntry>();
    run.overruns = r.pod<uint64_t>();
    run.command_flag = r.pod<int>();
    run.halted = r.pod<bool>();
    run.end_time = r.pod<chip::Time>();
    run.probe = r.str();
    const uint64_t found = r.pod<uint64_t>();
    for (uint64_t i = 0; i < found; ++i)
        run.findings.push_back(r.str());
    const uint64_t broken = r.pod<uint64_t>();
    for (uint64_t i = 0; i < broken; ++i) {
        RuleReport v;
        v.rule = r.str();
        v.required = r.str();
        v.measured = r.str();
        v.at = r.pod<chip::Time>();
        const auto &expected = setup.expected_rules;
        // Expected rules are matched by name and only spared the failure; they are still listed in
        // broken.
        if (std::find(expected.begin(), expected.end(), v.rule) == expected.end())
            ADD_FAILURE() << "rule " << v.rule << " broken at " << v.at << " ns: required "
                          << v.required << ", measured " << v.measured;
        run.broken.push_back(std::move(v));
    }
    return run;
}

chip::Time conversion_period(const profile::Mode &m) {
    return devices::Ads1120::conversion_period(m.image);
}

// Rounds down, so a conversion cut off by the end of the dwell is not counted.
uint64_t results_per_dwell(const profile::Mode &m) {
    return m.dwell_ms * chip::kMs / conversion_period(m);
}

// Sums the wait and dwell of the modes before place, not the wait of the mode itself, so place 0
// of cycle 0 gives 0. place must not exceed the number of modes.
double entry_seconds(size_t place, unsigned cycle) {
    uint64_t ms = 0;
    for (size_t i = 0; i < place; ++i)
        ms += profile::kEntryWaitMs + profile::modes()[i].dwell_ms;
    return cycle * profile::cycle_seconds() + static_cast<double>(ms) / 1000.0;
}

// The slack grows with the count: four cycles get 1.2 s on top.
chip::Time whole_cycles(unsigned cycles) {
    constexpr double kSlack = 0.3; // seconds a cycle
    return static_cast<chip::Time>(cycles * (profile::cycle_seconds() + kSlack) * 1e9);
}

int mode_of_image(const std::vector<uint8_t> &image) {
    if (image.size() != 4)
        return 0;
    const profile::Mode *m = profile::mode_of({image[0], image[1], image[2], image[3]});
    return m ? m->number : 0;
}

// Bytes that were sent pair with frames in order, the nth with the nth. A failed byte has no frame
// and must not advance the frame index, or all later replies would shift.
std::vector<BusCommand> bus_commands(const std::vector<SpiWrite> &writes,
                                     const std::vector<board::SpiFrame> &frames) {
    constexpr uint8_t kWreg = 0x40, kCommandMask = 0xF0;
    std::vector<BusCommand> out;
    size_t frame = 0;
    for (size_t i = 0; i < writes.size();) {
        const uint8_t first = writes[i].byte;
        size_t length = 1;
        // The low two bits of WREG hold the register count less one, so 0x43 spans five bytes: the
        // command and four registers. Commands other than WREG and the 0x00 read take one byte.
        if ((first & kCommandMask) == kWreg)
            length = 2 + (first & 3u);
        else if (first == 0x00)
            length = 2;
        BusCommand c{writes[i].time, writes[i].time, {}, {}, first == 0x00, true};
        bool first_frame = true;
        for (size_t k = i; k < i + length && k < writes.size(); ++k) {
            c.tx.push_back(writes[k].byte);
            // If the second byte of a 0x43 command fails, the command ends with two tx bytes and
            // one rx byte, and the next byte written starts a new command.
            if (!writes[k].sent) {
                c.sent = false;
                ++k;
                length = k - i; // the command ends with its failed byte
                break;
            }
            // When the frames run out, the byte still enters tx, while the times stay at the last
            // values known.
            if (frame < frames.size()) {
                if (first_frame)
                    c.start = frames[frame].start;
                first_frame = false;
                c.rx.push_back(frames[frame].miso);
                c.end = frames[frame].end;
                ++frame;
            }
        }
        i += std::max<size_t>(length, 1);
        out.push_back(std::move(c));
    }
    return out;
}

// The transfers point into run.commands, so the run must outlive the result.
std::vector<ModeEntry> mode_entries(const BoardRun &run) {
    constexpr int kDrdyIrq = 5;
    std::vector<ModeEntry> out;
    for (size_t i = 0; i < run.commands.size(); ++i) {
        const auto &t = run.commands[i];
        if (t.read || t.tx != std::vector<uint8_t>{0x06})
            continue;
        ModeEntry e;
        // Takes the RESET and up to two following commands, passing over sample reads. A run that
        // ends early leaves fewer than three.
        for (size_t j = i; j < run.commands.size() && e.transfers.size() < 3; ++j)
            if (!run.commands[j].read)
                e.transfers.push_back(&run.commands[j]);
        // Five bytes are the WREG command and four register values; the command byte is skipped
        // before the lookup.
        if (e.transfers.size() > 1 && e.transfers[1]->tx.size() == 5)
            e.mode = mode_of_image({e.transfers[1]->tx.begin() + 1, e.transfers[1]->tx.end()});
        // The first mask after the previous entry's unmask, and the first unmask after START.
        chip::Time previous = out.empty() ? 0 : out.back().unmasked;
        bool found = false;
        for (const auto &g : run.gates) {
            if (g.irq != kDrdyIrq)
                continue;
            // Starting at the previous unmask keeps a mask belonging to an earlier entry from
            // being taken for this one.
            if (!g.enabled && !found && g.time >= previous && g.time <= t.start) {
                e.masked = g.time;
                e.has_mask = found = true;
            }
            // The list holds at least the RESET, so back() is valid. Testing for 0 keeps the first
            // enable and ignores later ones.
            if (g.enabled && g.time >= e.transfers.back()->end && e.unmasked == 0)
                e.unmasked = g.time;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Includes reads that failed partway, so callers who count samples must check sent. The pointers
// are valid only as long as the run's commands.
std::vector<const BusCommand *> sample_reads(const BoardRun &run) {
    std::vector<const BusCommand *> out;
    for (const auto &c : run.commands)
        if (c.read)
            out.push_back(&c);
    return out;
}

// The end is exclusive, so adjacent windows never count a byte twice.
std::string serial_between(const BoardRun &run, chip::Time from, chip::Time to) {
    std::string out;
    for (const auto &b : run.serial_times)
        if (b.time >= from && b.time < to)
            out.push_back(static_cast<char>(b.value));
    return out;
}

std::string led_writes(const BoardRun &run, chip::Time from, chip::Time to) {
    std::string out;
    for (const auto &e : run.trace) {
        if (e.time < from || e.time >= to)
            continue;
        if (e.signal != board::Signal::LedGreen && e.signal != board::Signal::LedRed)
            continue;
        if (!out.empty())
            out += ' ';
        out += e.signal == board::Signal::LedGreen ? 'G' : 'R';
        out += e.level ? '1' : '0';
    }
    return out;
}

// The level goes low at the given time and high 2 µs later. Both events hold a reference to the
// board, which must still exist when they fire.
void pulse_drdy(board::Board &board, chip::Time at) {
    board.scheduler.at(at, [&board] { board.gpiob.drive_input(1, false); });
    board.scheduler.at(at + 2 * chip::kUs, [&board] { board.gpiob.drive_input(1, true); });
}

std::vector<std::string> text_lines(const std::string &serial) {
    std::vector<std::string> out;
    report::LineSplitter split([&out](std::string_view line, bool) { out.emplace_back(line); });
    split.feed(serial);
    split.finish();
    return out;
}

BoardRun run_seconds(double seconds, board::BoardOptions options) {
    RunSetup setup;
    setup.options = std::move(options);
    setup.length.seconds = static_cast<chip::Time>(seconds * 1e9);
    // Zero cycles leave the time as the only limit set here.
    setup.length.cycles = 0;
    return run_board(setup);
}

BoardRun run_cycles(uint64_t cycles, board::BoardOptions options) {
    RunSetup setup;
    setup.options = std::move(options);
    setup.length.cycles = cycles;
    return run_board(setup);
}

} // namespace test
