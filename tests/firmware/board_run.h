// Runs the whole firmware on a simulated board in a child process (its statics start fresh
// each time, as after a reset) and hands back what a person at the bench would see: the
// serial bytes, the LED writes, the converter's bus, and the interrupt enables as the NVIC's
// registers took them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"
#include "host_core.h"
#include "profile.h"
#include "run.h"

namespace test {

struct SerialByte {
    chip::Time time;
    uint8_t value;
};

// A datasheet rule the firmware broke, as the models reported it.
struct RuleReport {
    std::string rule, required, measured;
    chip::Time at;
};

// A byte the firmware wrote to SPI1's data register, and whether it went out as a frame (a
// mode fault keeps it off the bus).
struct SpiWrite {
    chip::Time time;
    uint8_t byte;
    bool sent;
};

// One command as the converter's decoder splits the bytes written: RESET, START, WREG with its
// register bytes, or a sample read (two bytes without a command). Times are those of its
// frames, or of the writes when none went out.
struct BusCommand {
    chip::Time start, end;
    std::vector<uint8_t> tx, rx;
    bool read; // a sample read
    bool sent; // every byte went out (a failed command stops at its failed byte)
};

// A write to the NVIC's ISER or ICER for one line.
struct IrqGate {
    chip::Time time;
    int irq;
    bool enabled;
};

struct BoardRun {
    std::string serial; // every byte the terminal received
    std::vector<SerialByte> serial_times;
    std::vector<board::TraceEvent> trace;         // LED writes, data-ready and chip-select edges
    std::vector<board::SpiFrame> frames;          // every frame on the converter's bus
    std::vector<SpiWrite> spi_writes;             // every byte written to SPI1's DR
    std::vector<BusCommand> commands;             // the writes as the converter takes them
    std::vector<IrqGate> gates;                   // interrupt enables and disables, in order
    std::vector<host_core::HandlerEntry> entries; // only when record_entries was set
    uint64_t overruns = 0;                        // characters lost in the receiver
    int command_flag = -1; // the console's last command character (adc_main_loop_flag)
    bool halted = false;   // the firmware ended in an endless loop
    chip::Time end_time = 0;
    std::string probe; // what the probe returned at the end
    int exit_status = 0;
    std::vector<RuleReport> broken;    // the first few of each rule
    std::vector<std::string> findings; // what the firmware did not expect (profile::Finding)

    // Lines of the serial text split after each "\n" (the line feed ends a line).
    std::vector<std::string> lines() const;
    // Writes of one LED: (time, level).
    std::vector<std::pair<chip::Time, bool>> writes(board::Signal signal) const;
};

struct RunSetup {
    board::BoardOptions options;
    run::RunLength length;
    bool record_entries = false;
    // Runs in the child before the firmware starts, e.g. to schedule events on the board.
    std::function<void(board::Board &)> prepare;
    // Runs in the child at the end; its text comes back in BoardRun::probe.
    std::function<std::string(board::Board &)> probe;
    // Rules the test breaks on purpose. Any other rule broken fails the test.
    std::vector<std::string> expected_rules;
};

// The engine a run takes: the simulated board (the firmware compiled for the host, the
// default), or the emulator running the real image on the same models (RTDPROBE_ENGINE=emu).
// The same tests with the same expected results run on both, except those that call into
// the firmware at the end of a run (a probe), which only the simulator can do.
enum class Engine { Simulator, Emulator };
Engine engine();

// Runs the firmware; every rule broken that the setup does not expect is a test failure.
BoardRun run_board(const RunSetup &setup);

// Splits the bytes written into the converter's commands, with the frames that carried them.
std::vector<BusCommand> bus_commands(const std::vector<SpiWrite> &writes,
                                     const std::vector<board::SpiFrame> &frames);

// One mode entry as the bus and the interrupt controller saw it.
struct ModeEntry {
    bool has_mask = false;
    chip::Time masked = 0;                     // data-ready disabled
    chip::Time unmasked = 0;                   // data-ready enabled again (0: not yet)
    int mode = 0;                              // 1..7 from the register image, 0 if none matches
    std::vector<const BusCommand *> transfers; // RESET, WREG frame, START
};
// Mode entries in order; a RESET written starts one.
std::vector<ModeEntry> mode_entries(const BoardRun &run);
// The mode number the register image stands for, 0 for none.
int mode_of_image(const std::vector<uint8_t> &image);
// The sample reads on the bus, in order.
std::vector<const BusCommand *> sample_reads(const BoardRun &run);
// Serial text whose bytes arrived in [from, to).
std::string serial_between(const BoardRun &run, chip::Time from, chip::Time to);
// LED writes in [from, to) as text, e.g. "G0 R1 R0".
std::string led_writes(const BoardRun &run, chip::Time from, chip::Time to);
// A falling then rising edge on PB1 (data ready) at `at`, as an extra converter pulse.
void pulse_drdy(board::Board &board, chip::Time at);

// The serial text cut into lines as the report reader cuts them, line endings dropped; parse
// each with report::parse_line.
std::vector<std::string> text_lines(const std::string &serial);

// Board time between two converter results in mode `m`, as the converter model works it out
// from the mode's registers and its clock.
chip::Time conversion_period(const profile::Mode &m);
// Results the converter delivers in one dwell of mode `m`.
uint64_t results_per_dwell(const profile::Mode &m);
// Board seconds, roughly, at which the firmware enters the mode at `place` of the cycle
// numbered `cycle` (from 0): the waits and dwells of the modes before it. The entries' own
// milliseconds come on top.
double entry_seconds(size_t place, unsigned cycle = 0);
// Board time that holds `cycles` whole cycles, with room for the CPU's time on the chip.
chip::Time whole_cycles(unsigned cycles);

// Shorthands.
BoardRun run_seconds(double seconds, board::BoardOptions options = {});
BoardRun run_cycles(uint64_t cycles, board::BoardOptions options = {});

} // namespace test
