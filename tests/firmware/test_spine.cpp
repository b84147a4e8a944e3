// The firmware's frame on the simulated board: mode entries on the converter's bus with the
// data-ready gating around them, the cycle's order and dwells, sample dispatch and the
// console's command input.
#include <gtest/gtest.h>

#include <cstdio>

#include "adc.h"
#include "board_run.h"
#include "on_board.h"
#include "options.h"
#include "profile.h"
#include "utils.h"

namespace {

using chip::kMs;
using chip::kSecond;
using chip::Time;
using Bytes = std::vector<uint8_t>;

test::BoardRun run_for(Time length, board::BoardOptions options = {},
                       std::function<void(board::Board &)> prepare = nullptr,
                       std::function<std::string(board::Board &)> probe = nullptr,
                       std::vector<std::string> expected_rules = {}) {
    test::RunSetup setup;
    setup.options = std::move(options);
    setup.length.seconds = length;
    setup.length.cycles = 0;
    setup.prepare = std::move(prepare);
    setup.probe = std::move(probe);
    setup.expected_rules = std::move(expected_rules);
    return test::run_board(setup);
}

const std::vector<profile::Mode> &modes() {
    return profile::modes();
}

// Board seconds as board time.
Time at(double seconds) {
    return static_cast<Time>(seconds * 1e9 + 0.5);
}

// The mode at `entry` of a run: the cycle's modes in order, then again.
const profile::Mode &mode_at(size_t entry) {
    return modes()[entry % modes().size()];
}

const char kPt100Header[] = "Measurement temperature:\n\r\r";
const char kExtrefHeader[] = "Values of voltage and temperature for control function:\n\r\r";

// An SPI failure of the one frame that starts at `at`: the fault is on from 1 us before it
// to 20 us after its start.
board::FaultSpec failed_frame_at(Time at) {
    board::FaultSpec fault = run::parse_fault("spi-error");
    fault.start = at - chip::kUs;
    fault.end = at + 20 * chip::kUs;
    fault.has_end = true;
    return fault;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every mode entry: RESET, the WREG frame with the mode's image, START, in three transfers,
// all while data ready is masked; unmasked no sooner than 100 ms after START; no sample read
// while masked.
TEST(ModeEntry, ResetImageAndStartGoOutInsideTheMaskedWindow) {
    // A cycle and the next cycle's first entry.
    const Time cycle = static_cast<Time>(profile::cycle_seconds() * 1e9);
    test::BoardRun run = run_for(cycle + 1300 * kMs);
    ASSERT_EQ(run.exit_status, 0);
    auto entries = test::mode_entries(run);
    ASSERT_EQ(entries.size(), modes().size() + 1);
    auto reads = test::sample_reads(run);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const auto &e = entries[i];
        ASSERT_EQ(e.transfers.size(), 3u);
        Bytes wreg = {0x43};
        wreg.insert(wreg.end(), mode_at(i).image.begin(), mode_at(i).image.end());
        EXPECT_EQ(e.transfers[0]->tx, Bytes{0x06});
        EXPECT_EQ(e.transfers[1]->tx, wreg);
        EXPECT_EQ(e.transfers[2]->tx, Bytes{0x08});
        for (const auto *t : e.transfers) {
            EXPECT_FALSE(t->read);
            EXPECT_EQ(t->sent, true);
        }
        EXPECT_EQ(e.mode, mode_at(i).number);
        ASSERT_TRUE(e.has_mask);
        // Masked before the 1 ms wait that precedes RESET, not after it.
        EXPECT_LE(e.masked + 1 * kMs, e.transfers[0]->start);
        EXPECT_GE(e.unmasked, e.transfers[2]->end + profile::kEntryWaitMs * kMs);
        EXPECT_LT(e.unmasked, e.transfers[2]->end + (profile::kEntryWaitMs + 3) * kMs);
        for (const auto *r : reads)
            EXPECT_FALSE(r->start >= e.masked && r->start < e.unmasked)
                << "sample read at " << r->start << " inside the masked window";
    }
    // The chip's frames on the bus are the firmware's bytes, one frame per byte.
    size_t bytes = 0;
    for (const auto &t : run.commands)
        bytes += t.tx.size();
    EXPECT_EQ(run.frames.size(), bytes);
}

// Each mode for its dwell in the cycle's order (20 s of PT100, then six 1 s checks); each
// entry adds its wait (0.1 s), and a cycle lasts their sum (about 26.7 s).
TEST(Cycle, OrderAndDwellsOverTwoCycles) {
    test::BoardRun run = test::run_cycles(2);
    ASSERT_EQ(run.exit_status, 0);
    // The run ends just after the entry that starts the third cycle.
    auto entries = test::mode_entries(run);
    ASSERT_EQ(entries.size(), 2 * modes().size() + 1);
    EXPECT_EQ(entries.back().mode, modes().front().number);
    const double wait = profile::kEntryWaitMs / 1000.0;
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(entries[i].mode, mode_at(i).number);
        double dwell =
            static_cast<double>(entries[i + 1].transfers[0]->start - entries[i].unmasked) / 1e9;
        double step = static_cast<double>(entries[i + 1].transfers[0]->start -
                                          entries[i].transfers[0]->start) /
                      1e9;
        double nominal = mode_at(i).dwell_ms / 1000.0;
        // On the chip the reports' CPU time delays the ticks: a PT100 dwell lasts about 45 ms
        // longer there.
        EXPECT_NEAR(dwell, nominal, 0.06);
        EXPECT_NEAR(step, nominal + wait, 0.06);
    }
    const size_t next = modes().size();
    double cycle =
        static_cast<double>(entries[next].transfers[0]->start - entries[0].transfers[0]->start) /
        1e9;
    EXPECT_NEAR(cycle, profile::cycle_seconds(), 0.12); // the chip's CPU adds about 80 ms a cycle
}

// A cycle is counted by the firmware's mode entries, whatever the fate of their frames: a
// failed RESET that starts the next cycle ends a one-cycle run as a healthy one ends, with
// the same bytes.
TEST(Cycle, AFailedResetStillCountsItsModeEntry) {
    test::BoardRun healthy = test::run_cycles(1);
    test::RunSetup setup;
    // The first RESET from half a second before the second cycle's.
    char fault[40];
    std::snprintf(fault, sizeof fault, "spi-frame=06@%.3f", test::entry_seconds(0, 1) - 0.5);
    setup.options.faults.push_back(run::parse_fault(fault));
    setup.length.cycles = 1;
    // The converter, not reset, takes the register write that follows as a restart, and the
    // START after it restarts the conversion again: no rule is broken.
    test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.end_time, healthy.end_time);
    EXPECT_EQ(run.serial, healthy.serial);
    const profile::Mode &pt100 = modes().front();
    EXPECT_EQ(count(run.serial, " Ohm\t"),
              test::results_per_dwell(pt100) / static_cast<uint64_t>(pt100.report_period));
    const auto entries = test::mode_entries(run);
    ASSERT_EQ(entries.size(), modes().size() + 1);
    EXPECT_EQ(entries.back().transfers[0]->sent, false);
}

// The run's very first register write lost (the converter left at its reset settings) still
// starts the first cycle: a one-cycle run shows one cycle, its PT100 dwell silent, and ends
// where a healthy one does, not a cycle later.
TEST(Cycle, ALostFirstRegisterWriteStillStartsTheFirstCycle) {
    test::BoardRun healthy = test::run_cycles(1);
    test::RunSetup setup;
    setup.options.faults.push_back(run::parse_fault("spi-frame#2"));
    setup.length.cycles = 1;
    test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(count(run.serial, kPt100Header), 1u) << run.serial;
    EXPECT_EQ(count(run.serial, kExtrefHeader), 1u) << run.serial;
    EXPECT_EQ(count(run.serial, " Ohm\t"), 0u);
    EXPECT_EQ(count(run.serial, "Internal temperature"), 2u) << run.serial;
    // Without the PT100 reports' CPU time the emulated cycle is a little shorter.
    EXPECT_NEAR(static_cast<double>(run.end_time) / 1e9,
                static_cast<double>(healthy.end_time) / 1e9, 0.12);
    EXPECT_EQ(test::mode_entries(run).size(), modes().size() + 1);
}

// A dwell that ends without a single sample read turns the green LED off: the board is not
// measuring. It comes on again with the next report in range. Nothing new on the line.
TEST(Cycle, GreenGoesOffWhenADwellReadsNothing) {
    const struct {
        const char *name;
        const char *fault;             // with @ and the board seconds from `at` to add
        double at;                     // board seconds the fault's time counts from
        double silent_from, silent_to; // board seconds: the dwell that reads nothing
        bool back_on;                  // green again after it (the next entry measures)
    } rows[] = {
        // START of the external reference check fails: the converter never converts.
        {"START fails", "spi-frame=08@", test::entry_seconds(1) - 0.1, test::entry_seconds(1),
         test::entry_seconds(2), true},
        // The converter goes away during the second cycle's PT100 dwell, which did read
        // samples; the external reference dwell after it reads none.
        {"converter absent", "absent@", test::entry_seconds(0, 1) + 3, test::entry_seconds(1, 1),
         test::entry_seconds(2, 1), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        board::BoardOptions options;
        char fault[40];
        std::snprintf(fault, sizeof fault, "%s%.3f", row.fault, row.at);
        options.faults.push_back(run::parse_fault(fault));
        test::BoardRun run = run_for(60 * kSecond, options);
        test::BoardRun healthy = run_for(60 * kSecond);
        ASSERT_EQ(run.exit_status, 0);
        const auto entries = test::mode_entries(run);
        const test::ModeEntry *end = nullptr; // the entry that ends the silent dwell
        for (const auto &e : entries)
            if (e.masked > row.silent_to * kSecond && !end)
                end = &e;
        ASSERT_NE(end, nullptr);
        const auto green = run.writes(board::Signal::LedGreen);
        ASSERT_FALSE(green.empty());
        bool on_before = false, off_at_end = false, on_after = false;
        for (const auto &[t, level] : green) {
            if (t < end->masked)
                on_before = level;
            else if (t < end->transfers[0]->start)
                off_at_end = !level;
            else if (level)
                on_after = true;
        }
        EXPECT_TRUE(on_before) << test::led_writes(run, 0, 60 * kSecond);
        EXPECT_TRUE(off_at_end) << test::led_writes(run, 0, 60 * kSecond);
        EXPECT_EQ(on_after, row.back_on) << test::led_writes(run, 0, 60 * kSecond);
        // No new text: what is printed is what the channels print of the same samples.
        EXPECT_EQ(count(run.serial, "error") + count(run.serial, "ERROR"),
                  count(healthy.serial, "error") + count(healthy.serial, "ERROR"));
    }
}

// Every sample read clocks out two zero bytes, which are no command to the converter.
TEST(Dispatch, EverySampleReadSendsTwoZeroBytes) {
    test::BoardRun run = test::run_cycles(1);
    auto reads = test::sample_reads(run);
    ASSERT_GT(reads.size(), 500u);
    for (const auto *r : reads) {
        EXPECT_EQ(r->tx, (Bytes{0, 0}));
        EXPECT_EQ(r->sent, true);
    }
}

// A data-ready edge while no mode has been entered (stav 0) is read and dropped in silence.
// On this firmware the first mode entry masks data ready before any board time passes, so the
// state is set up at the end of a run, with the converter not yet converting.
TEST(Dispatch, EdgeWithNoModeEnteredIsReadAndNothingPrinted) {
    test::BoardRun run = run_for(40 * kMs, {}, nullptr, [](board::Board &bd) {
        const size_t frames = bd.spi_frames.size();
        const std::string text = bd.terminal.text();
        stav = 0;
        HAL_NVIC_EnableIRQ(EXTI0_1_IRQn);
        bd.gpiob.drive_input(1, false);
        HAL_Delay(2);
        bd.gpiob.drive_input(1, true);
        std::string out = "frames";
        for (size_t i = frames; i < bd.spi_frames.size(); ++i) {
            char buf[8];
            std::snprintf(buf, sizeof buf, " %02x", bd.spi_frames[i].mosi);
            out += buf;
        }
        out += bd.terminal.text() == text ? ", silent" : ", printed";
        return out;
    });
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.probe, "frames 00 00, silent");
}

// A failed sample exchange prints the error line once and reaches no channel: the PT100
// report that follows comes on the 20th successful read, not the 20th edge.
TEST(Dispatch, FailedExchangePrintsOnceAndTheNextEdgeIsServed) {
    test::BoardRun baseline = run_for(3 * kSecond);
    auto base_reads = test::sample_reads(baseline);
    ASSERT_GT(base_reads.size(), 10u);
    board::BoardOptions options;
    options.faults.push_back(failed_frame_at(base_reads[9]->start));
    test::BoardRun run = run_for(3 * kSecond, options);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(count(run.serial, "SPI start receive error\n\r"), 1u) << run.serial;
    auto reads = test::sample_reads(run);
    ASSERT_EQ(reads.size(), base_reads.size());
    for (size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(reads[i]->sent, !(i == 9)) << i;
    // The error line goes out right after the failed edge, before the next one.
    EXPECT_EQ(test::serial_between(run, reads[9]->start, reads[10]->start),
              "SPI start receive error\n\r");
    // The first report's line comes on the 21st edge: 20 good reads plus the failed one.
    const std::string report_start = "\t";
    Time report_time = 0;
    for (const auto &b : run.serial_times)
        if (b.value == '\t') {
            report_time = b.time;
            break;
        }
    ASSERT_NE(report_time, 0u) << run.serial;
    size_t edges_before = 0;
    for (const auto *r : reads)
        if (r->end <= report_time)
            ++edges_before;
    EXPECT_EQ(edges_before, 21u);
}

// A spi-error fault with no end fails the first frame at or after its time, and only that
// one, although a failed frame never completes on the bus.
TEST(BoardModel, SpiErrorWithoutEndFailsOnlyOneFrame) {
    board::BoardOptions options;
    options.faults.push_back(run::parse_fault("spi-error@0.5"));
    test::BoardRun run = run_for(3 * kSecond, options);
    ASSERT_EQ(run.exit_status, 0);
    size_t failed = 0;
    for (const auto *r : test::sample_reads(run))
        failed += !r->sent;
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(count(run.serial, "SPI start receive error\n\r"), 1u);
}

// A failed START: no header, and the interrupt is unmasked all the same.
TEST(ModeEntry, FailedTransfersStillStartAndUnmask) {
    struct Row {
        const char *name;
        size_t entry;    // 0: PT100, 1: external reference, 2: AIN0
        size_t transfer; // 0 RESET, 1 WREG frame, 2 START
        const char *header;
        bool header_printed;
        size_t reads_min, reads_max; // sample reads in the 0.9 s after the unmask
    };
    // Without START the converter stays stopped after RESET.
    const Row rows[] = {
        {"PT100 START fails", 0, 2, kPt100Header, false, 0, 0},
        {"external reference START fails", 1, 2, kExtrefHeader, false, 0, 0},
        {"AIN0 START fails (it has no header)", 2, 2, kExtrefHeader, true, 0, 0},
    };
    // Up to 0.7 s into the dwell after the AIN0 check's.
    const Time length = at(test::entry_seconds(3) + 0.7);
    test::BoardRun baseline = run_for(length);
    auto base_entries = test::mode_entries(baseline);
    ASSERT_GE(base_entries.size(), 3u);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        board::BoardOptions options;
        options.faults.push_back(
            failed_frame_at(base_entries[row.entry].transfers[row.transfer]->start));
        test::BoardRun run = run_for(length, options);
        ASSERT_EQ(run.exit_status, 0);
        auto entries = test::mode_entries(run);
        ASSERT_GE(entries.size(), 3u);
        const auto &e = entries[row.entry];
        ASSERT_EQ(e.transfers.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(e.transfers[i]->sent, !(i == row.transfer)) << i;
        EXPECT_EQ(e.transfers[2]->tx, Bytes{0x08});
        EXPECT_GE(e.unmasked, e.transfers[2]->end + 100 * kMs);
        EXPECT_EQ(count(run.serial, row.header), row.header_printed ? 1u : 0u) << run.serial;
        EXPECT_EQ(count(run.serial, "SPI start receive error"), 0u);
        size_t after = 0;
        for (const auto *r : test::sample_reads(run))
            if (r->start >= e.unmasked && r->start < e.unmasked + 900 * kMs)
                ++after;
        EXPECT_GE(after, row.reads_min);
        EXPECT_LE(after, row.reads_max);
    }
}

// A failed RESET or register write leaves the converter on settings that are not the mode's:
// all three frames still go out and START's success still prints the header, but data ready
// stays masked for the whole dwell, so no sample of it reaches the channel. The next entry
// measures as usual. The board fails exactly the chosen frame.
TEST(ModeEntry, FailedResetOrRegisterWriteKeepsTheDwellMasked) {
    // No datasheet rule is broken. Without the register write the converter stays in
    // single-shot mode, which the datasheet allows and this firmware does not expect: a
    // finding of the run. Without RESET the register write restarts a conversion, which the
    // START after it restarts again, as the firmware means.
    const struct {
        const char *fault;
        size_t entry, failing; // the entry (0 PT100, 1 external reference) and its transfer
        size_t findings;       // START in single-shot mode
    } rows[] = {
        {"spi-frame#1", 0, 0, 0},
        {"spi-frame#2", 0, 1, 1},
        {"spi-frame=06", 1, 0, 0},
        {"spi-frame=43", 1, 1, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.fault);
        board::BoardOptions options;
        // A chosen command from just before the external reference check's entry.
        std::string fault = row.fault;
        if (fault.find('=') != std::string::npos)
            fault += "@" + std::to_string(test::entry_seconds(1) - 0.1);
        options.faults.push_back(run::parse_fault(fault));
        test::BoardRun run = run_for(at(test::entry_seconds(3)), options);
        ASSERT_EQ(run.exit_status, 0);
        ASSERT_EQ(run.findings.size(), row.findings);
        for (const std::string &f : run.findings)
            EXPECT_NE(f.find("single-shot mode"), std::string::npos) << f;
        auto entries = test::mode_entries(run);
        ASSERT_GE(entries.size(), row.entry + 2);
        const auto &e = entries[row.entry];
        const auto &next = entries[row.entry + 1];
        ASSERT_EQ(e.transfers.size(), 3u);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(e.transfers[i]->sent, !(i == row.failing)) << i;
        EXPECT_EQ(e.transfers[2]->tx, Bytes{0x08});
        for (const auto &g : run.gates)
            EXPECT_FALSE(g.irq == 5 && g.enabled && g.time > e.transfers[0]->start &&
                         g.time < next.transfers[0]->start)
                << "data ready unmasked at " << g.time;
        for (const auto *r : test::sample_reads(run))
            EXPECT_FALSE(r->start > e.transfers[0]->start && r->start < next.transfers[0]->start)
                << "sample read at " << r->start;
        EXPECT_EQ(count(run.serial, kPt100Header), 1u);
        EXPECT_EQ(count(run.serial, kExtrefHeader), 1u);
        EXPECT_EQ(count(run.serial, "SPI start receive error"), 0u);
        // Only the masked channel is silent: the other one of the two reports as usual.
        EXPECT_EQ(count(run.serial, " Ohm\t") == 0, row.entry == 0) << run.serial;
        EXPECT_EQ(count(run.serial, "Extern reference") == 0, row.entry == 1) << run.serial;
        EXPECT_GE(next.unmasked, next.transfers[2]->end + 100 * kMs);
    }
}

// A data-ready edge after a dwell has ended and before the next RESET carries a sample of the
// previous mode's settings: it must wait, masked, and not reach the new mode's channel. An
// extra pulse 1.5 ms before each RESET of a cycle is kept pending until the unmask, where the
// new mode's first conversion is read instead. The external reference channel's reports show
// its 10th and 20th replayed results, so it saw no sample besides its own.
TEST(ModeEntry, SampleOfThePreviousModeNeverReachesTheNewChannel) {
    board::BoardOptions options;
    for (uint16_t i = 1; i <= 20; ++i)
        options.replay.push_back(board::ReplayResult{2, static_cast<uint16_t>(0x6B00 + i)});
    // The whole cycle, up to just before the next one's RESET.
    const Time length = at(profile::cycle_seconds() - 0.2);
    test::BoardRun baseline = run_for(length, options);
    auto base_entries = test::mode_entries(baseline);
    ASSERT_EQ(base_entries.size(), modes().size());
    std::vector<Time> pulses;
    for (size_t i = 1; i < base_entries.size(); ++i)
        pulses.push_back(base_entries[i].transfers[0]->start - 1500 * chip::kUs);
    test::BoardRun run = run_for(length, options, [pulses](board::Board &bd) {
        for (Time t : pulses)
            test::pulse_drdy(bd, t);
    });
    ASSERT_EQ(run.exit_status, 0);
    auto entries = test::mode_entries(run);
    ASSERT_EQ(entries.size(), modes().size());
    auto reads = test::sample_reads(run);
    for (size_t i = 1; i < entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const auto &e = entries[i];
        ASSERT_TRUE(e.has_mask);
        EXPECT_LT(e.masked, pulses[i - 1]);
        size_t at_unmask = 0;
        for (const auto *r : reads) {
            EXPECT_FALSE(r->start >= pulses[i - 1] && r->start < e.unmasked)
                << "sample read at " << r->start;
            // Taken at the unmask (on the chip a few microseconds of handler entry later).
            at_unmask += r->start >= e.unmasked && r->start < e.unmasked + 100 * chip::kUs;
        }
        EXPECT_EQ(at_unmask, 1u);
        EXPECT_EQ(test::led_writes(run, pulses[i - 1], e.unmasked), "");
    }
    EXPECT_NE(run.serial.find("\t+27402 sample in DEC\t6b0a sample in HEX"), std::string::npos)
        << run.serial;
    EXPECT_NE(run.serial.find("\t+27412 sample in DEC\t6b14 sample in HEX"), std::string::npos)
        << run.serial;
}

// The register write refuses a start register above 3, a count of 0 or above 4, and a start
// plus count above 4, with HAL_ERROR and nothing on the bus; in range it sends WREG with the
// address and count bits and the bytes given. Called at the end of a run, with data ready
// masked inside the first mode entry.
TEST(ModeEntry, RegisterWriteSendsOnlyFramesThatFit) {
    struct Row {
        uint8_t start, count;
        const char *result; // status, then the bytes on the bus
    };
    const Row rows[] = {
        {0, 4, "0: 43 11 22 33 44"},
        {2, 2, "0: 49 11 22"},
        {3, 1, "0: 4c 11"},
        {0, 1, "0: 40 11"},
        {1, 3, "0: 46 11 22 33"},
        {0, 5, "1:"},
        {0, 0, "1:"},
        {4, 1, "1:"},
        {3, 2, "1:"},
        {2, 3, "1:"},
        {1, 4, "1:"},
        {255, 1, "1:"},
        {0, 255, "1:"},
        {5, 0, "1:"},
    };
    // Called while the converter runs, each write restarts its conversion.
    const std::vector<std::string> broken = {devices::Ads1120::kRuleWriteWhileConverting.name};
    test::BoardRun run = run_for(
        40 * kMs, {}, nullptr,
        [&rows](board::Board &bd) {
            std::string out;
            const uint8_t values[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
            for (const Row &row : rows) {
                const size_t before = bd.spi_frames.size();
                HAL_StatusTypeDef status = adc_set_regs(row.start, row.count, values);
                out += std::to_string(status) + ":";
                for (size_t i = before; i < bd.spi_frames.size(); ++i) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, " %02x", bd.spi_frames[i].mosi);
                    out += hex;
                }
                out += "\n";
            }
            return out;
        },
        broken);
    // The write of all four registers sends 11 22 33 44, an image of no mode the profile has:
    // the tools end the run with that (after the probe).
    ASSERT_EQ(run.exit_status, profile::kExitUnknown);
    std::string expected;
    for (const Row &row : rows)
        expected += std::string(row.result) + "\n";
    EXPECT_EQ(run.probe, expected);
}

// Console input: 'r' and 's' are recorded, everything else (upper case included) is ignored,
// and reception goes on after each character.
TEST(Console, CommandCharactersAreRecorded) {
    struct Row {
        std::string typed;
        char flag; // 0: nothing recorded
    };
    const Row rows[] = {
        {"", 0},     {"r", 'r'},   {"s", 's'},         {"rx", 'r'},    {"rxs", 's'},
        {"R", 0},    {"S", 0},     {"Rr", 'r'},        {"Ss", 's'},    {"sR", 's'},
        {"rS", 'r'}, {"srs", 's'}, {{'\0', 'r'}, 'r'}, {"r\xff", 'r'}, {"sr\n\r", 'r'},
    };
    for (const Row &row : rows) {
        const std::string &typed = row.typed;
        SCOPED_TRACE("typed \"" + typed + "\"");
        board::BoardOptions options;
        // One character every 10 ms from 1.5 s on, in the PT100 period.
        for (size_t i = 0; i < typed.size(); ++i)
            options.inputs.push_back(
                board::InputSpec{std::string(1, typed[i]), 1500 * kMs + i * 10 * kMs});
        test::BoardRun run = run_for(2 * kSecond, options, nullptr, [](board::Board &) {
            return std::string(1, static_cast<char>(adc_main_loop_flag));
        });
        ASSERT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.probe, std::string(1, row.flag));
        EXPECT_EQ(run.overruns, 0u);
    }
}

} // namespace
