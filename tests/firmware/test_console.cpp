// The console on the simulated board: whole strings of any length, no character lost or
// split while main and the data-ready interrupt both print, and reception that stays armed
// while output is going out.
#include <gtest/gtest.h>

#include <unistd.h>

#include "adc.h"
#include "board_run.h"
#include "main.h"
#include "options.h"
#include "utils.h"

namespace {

using chip::kMs;
using chip::kSecond;
using chip::kUs;
using chip::Time;

const char kExtrefHeader[] = "Values of voltage and temperature for control function:\n\r\r";
const char kExtrefReport[] =
    "\t Extern reference 0.21 V =  +0.2100 V\t+27525 sample in DEC\t6b85 sample in HEX\n\r\r";

test::BoardRun run_for(Time length, board::BoardOptions options,
                       std::function<void(board::Board &)> prepare,
                       std::function<std::string(board::Board &)> probe) {
    test::RunSetup setup;
    setup.options = std::move(options);
    setup.length.seconds = length;
    setup.length.cycles = 0;
    setup.prepare = std::move(prepare);
    setup.probe = std::move(probe);
    return test::run_board(setup);
}

// A text whose every character tells its position, so a repeat or a gap shows.
std::string numbered_text(size_t length) {
    std::string s;
    for (size_t i = 0; s.size() < length; ++i)
        s += std::to_string(i % 1000) + ",";
    s.resize(length);
    return s;
}

// debug() sends a string of any length whole. Called at the end of a run, from the main
// context's wait inside the first mode entry (data ready masked, console idle), then the
// console is given time to drain. A character typed meanwhile is still recorded.
TEST(Console, StringsOfAnyLengthAreSentWhole) {
    for (size_t length : {0u, 1u, 79u, 255u, 256u, 257u, 511u, 600u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::string text = numbered_text(length);
        board::BoardOptions options;
        options.inputs.push_back(board::InputSpec{"s", 45 * kMs});
        test::BoardRun run = run_for(40 * kMs, options, nullptr, [text](board::Board &bd) {
            alarm(5); // an endless send kills the run instead of hanging the test
            const size_t before = bd.terminal.text().size();
            debug(text.c_str());
            HAL_Delay(static_cast<uint32_t>(text.size() / 10 + 10));
            return bd.terminal.text().substr(before) + "|" + static_cast<char>(adc_main_loop_flag);
        });
        ASSERT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.probe, text + "|s");
    }
}

// The external reference header goes out from main right after the unmask; extra data-ready
// pulses during it bring the channel to its tenth call, whose report comes from the
// interrupt while the header is still on the line. Both arrive whole, header first, and
// characters typed during and after the burst are recorded.
TEST(Console, HeaderAndReportPrintedTogetherArriveWholeAndInOrder) {
    board::BoardOptions options;
    options.replay.push_back(board::ReplayResult{2, 0x6B85});
    // Into the external reference check's dwell.
    const Time length = static_cast<Time>((test::entry_seconds(1) + 0.4) * 1e9);
    test::BoardRun baseline = run_for(length, options, nullptr, nullptr);
    auto entries = test::mode_entries(baseline);
    ASSERT_GE(entries.size(), 2u);
    ASSERT_EQ(entries[1].mode, 2);
    const Time unmask = entries[1].unmasked;

    struct Row {
        const char *name;
        std::vector<std::pair<char, Time>> typed; // character, time after the unmask
        char flag;
    };
    const Row rows[] = {
        {"nothing typed", {}, 0},
        {"'r' during the header", {{'r', 1 * kMs}}, 'r'},
        {"'r' during the report", {{'r', 8 * kMs}}, 'r'},
        {"'r' during the header, 's' after", {{'r', 1 * kMs}, {'s', 20 * kMs}}, 's'},
        {"'s' during the header, 'r' during the report", {{'s', 2 * kMs}, {'r', 9 * kMs}}, 'r'},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        board::BoardOptions with_input = options;
        for (const auto &[c, at] : row.typed)
            with_input.inputs.push_back(board::InputSpec{std::string(1, c), unmask + at});
        test::BoardRun run = run_for(
            length, with_input,
            [unmask](board::Board &bd) {
                for (int k = 1; k <= 9; ++k)
                    test::pulse_drdy(bd, unmask + static_cast<Time>(k) * 300 * kUs);
            },
            [](board::Board &) { return std::string(1, static_cast<char>(adc_main_loop_flag)); });
        ASSERT_EQ(run.exit_status, 0);
        // Ten reads of the channel by 3 ms after the unmask: the pending edge and the pulses.
        size_t reads = 0;
        for (const auto *r : test::sample_reads(run))
            if (r->start >= unmask && r->start < unmask + 3 * kMs)
                ++reads;
        EXPECT_EQ(reads, 10u);
        EXPECT_EQ(test::serial_between(run, unmask, unmask + 45 * kMs),
                  std::string(kExtrefHeader) + kExtrefReport);
        EXPECT_EQ(run.probe, std::string(1, row.flag));
        EXPECT_EQ(run.overruns, 0u);
    }
}

// Characters the line mars (a framing error, noise, an overrun from characters arriving faster
// than they are read) are dropped by the UART's error path; reception stays armed, so the next
// character is recorded, and the reports go on byte for byte as without the fault. On both
// engines.
TEST(ConsoleLine, FaultsDropTheirCharactersAndReceptionStaysArmed) {
    const test::BoardRun healthy = test::run_seconds(3.5);
    ASSERT_EQ(healthy.exit_status, 0);
    struct Row {
        const char *fault;  // on from 1 s to 2 s
        const char *during; // typed at 1.5 s
        const char *after;  // typed at 2.5 s
        int flag;           // the command flag at the end
        uint64_t overruns;
    } rows[] = {
        {nullptr, "s", "", 's', 0},
        {"line-framing@1-2", "s", "", 0, 0},
        {"line-framing@1-2", "s", "r", 'r', 0},
        {"line-noise@1-2", "r", "", 0, 0},
        {"line-noise@1-2", "r", "s", 's', 0},
        {"line-overrun@1-2", "rs", "", 0, 1},
        {"line-overrun@1-2", "rsrs", "r", 'r', 2},
        {"line-overrun@1-2", "rsr", "", 'r', 1}, // the odd one out arrives alone
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.fault ? row.fault : "no fault") + ", '" + row.during +
                     "', then '" + row.after + "'");
        board::BoardOptions options;
        if (row.fault)
            options.faults.push_back(run::parse_fault(row.fault));
        options.inputs.push_back(board::InputSpec{row.during, 1500 * kMs});
        if (*row.after)
            options.inputs.push_back(board::InputSpec{row.after, 2500 * kMs});
        const test::BoardRun run = test::run_seconds(3.5, options);
        ASSERT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.command_flag, row.flag);
        EXPECT_EQ(run.overruns, row.overruns);
        EXPECT_EQ(run.serial, healthy.serial);
    }
}

// While something else holds the UART's handle, the platform refuses the console both its
// transmissions and the re-arm of reception. A report queued meanwhile goes out whole at the
// next debug call after the handle is free, and reception is armed again there: a character
// that came while it was not armed waits in the receiver and is recorded then. The handle's
// lock is taken from the test, as another user of the handle would take it.
TEST(Console, ARefusedTransmitAndReArmAreRetried) {
    const test::BoardRun healthy = test::run_seconds(3.5);
    board::BoardOptions options;
    options.inputs.push_back(board::InputSpec{"r", 1300 * kMs}); // re-arm refused
    options.inputs.push_back(board::InputSpec{"s", 1800 * kMs}); // not armed yet
    test::BoardRun run = run_for(
        3500 * kMs, options,
        [](board::Board &bd) {
            bd.scheduler.at(1000 * kMs, [] { huart1.Lock = HAL_LOCKED; });
            bd.scheduler.at(1600 * kMs, [] { huart1.Lock = HAL_UNLOCKED; });
        },
        [](board::Board &) { return std::string(1, static_cast<char>(adc_main_loop_flag)); });
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.probe, "s");
    EXPECT_EQ(run.serial, healthy.serial);
    // The first report, due at about 1.1 s, waited for the next one at about 2.1 s.
    EXPECT_EQ(test::serial_between(run, 1000 * kMs, 2000 * kMs), "");
}

} // namespace
