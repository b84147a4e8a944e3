// The tools' profile of the firmware against what the firmware does on the board: the modes'
// order, register images and numbers, their entry waits and dwells, the headers, the report
// periods, every line's form and the windows the reports are judged by. A firmware change the
// profile has not followed fails here, whichever row it touches.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "adc.h"
#include "board_run.h"
#include "on_board.h"
#include "options.h"
#include "profile.h"
#include "report.h"

namespace {

using chip::kMs;
using chip::Time;

const std::vector<profile::Mode> &rows() {
    return profile::modes();
}

// A line of the serial text with the time its first byte arrived.
struct TimedLine {
    Time start;
    std::string text;
};

std::vector<TimedLine> timed_lines(const test::BoardRun &run) {
    std::vector<TimedLine> out;
    TimedLine current;
    for (const auto &b : run.serial_times) {
        if (b.value == '\n' || b.value == '\r') {
            if (!current.text.empty())
                out.push_back(current);
            current.text.clear();
            continue;
        }
        if (current.text.empty())
            current.start = b.time;
        current.text += static_cast<char>(b.value);
    }
    return out;
}

// Board time from one mode entry's RESET to the next's: the mode's own stretch of the run.
struct Stretch {
    Time from, to;
    bool holds(Time t) const { return t >= from && t < to; }
};

std::vector<Stretch> stretches(const std::vector<test::ModeEntry> &entries) {
    std::vector<Stretch> out;
    for (size_t i = 0; i + 1 < entries.size(); ++i)
        out.push_back({entries[i].transfers[0]->start, entries[i + 1].transfers[0]->start});
    return out;
}

// One cycle of the default board: the run ends once the RESET of the next cycle is out, so
// the profile's modes are the entries before it, in order, and the entry after them is the
// first row's again.
TEST(Profile, ModesInCycleOrderWithTheirImagesWaitsAndDwells) {
    const test::BoardRun run = test::run_cycles(1);
    ASSERT_EQ(run.exit_status, 0);
    const auto entries = test::mode_entries(run);
    ASSERT_EQ(entries.size(), rows().size() + 1) << "mode entries in one cycle";
    for (size_t i = 0; i < entries.size(); ++i) {
        const profile::Mode &row = rows()[i % rows().size()];
        SCOPED_TRACE(std::string("entry ") + std::to_string(i) + ", " + row.name);
        const auto &e = entries[i];
        ASSERT_GE(e.transfers.size(), 2u);
        std::vector<uint8_t> wreg = {static_cast<uint8_t>(ADC_CMD_WREG | 3u)};
        wreg.insert(wreg.end(), row.image.begin(), row.image.end());
        EXPECT_EQ(e.transfers[1]->tx, wreg);
        if (i + 1 == entries.size())
            break;
        ASSERT_EQ(e.transfers.size(), 3u);
        const double wait_ms = static_cast<double>(e.unmasked - e.transfers[2]->end) / 1e6;
        EXPECT_NEAR(wait_ms, profile::kEntryWaitMs, 3.0);
        const double dwell_ms =
            static_cast<double>(entries[i + 1].transfers[0]->start - e.unmasked) / 1e6;
        // Within the next entry's first tick and the CPU's time on the chip: the clock keeps
        // its ticks through the longest report.
        EXPECT_NEAR(dwell_ms, row.dwell_ms, 5.0);
    }
    // The cycle as the tools count it: every entry's wait and dwell, and the entries' own
    // few milliseconds.
    const double cycle =
        static_cast<double>(entries.back().transfers[0]->start - entries[0].transfers[0]->start) /
        1e9;
    EXPECT_NEAR(cycle, profile::cycle_seconds(), 0.05);
}

// The number the firmware holds while in a mode is the row's: read from the firmware itself
// at each START, so only on the simulated board.
TEST(Profile, ModeNumbersAreTheFirmwares) {
    static std::string numbers; // in the child that runs the board
    test::RunSetup setup;
    setup.length.cycles = 1;
    setup.prepare = [](board::Board &b) {
        b.listen_spi_writes([previous = b.spi_write_listener()](uint8_t byte, bool sent) {
            if (previous)
                previous(byte, sent);
            if (byte == ADC_CMD_START)
                numbers += std::to_string(stav) + " ";
        });
    };
    setup.probe = [](board::Board &) { return numbers; };
    const test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    // And the next cycle's first mode, whose START the run ends just after.
    std::string want;
    for (const profile::Mode &row : rows())
        want += std::to_string(row.number) + " ";
    want += std::to_string(rows().front().number) + " ";
    EXPECT_EQ(run.probe, want);
}

// Every line the firmware prints belongs to the mode whose stretch it starts in: a header of
// that mode, one of its report or error forms, or the SPI error line. A report comes every
// report period of the mode's calls.
TEST(Profile, EveryLineIsAFormOfTheModeItIsPrintedIn) {
    const test::BoardRun run = test::run_cycles(1);
    ASSERT_EQ(run.exit_status, 0);
    const auto entries = test::mode_entries(run);
    ASSERT_EQ(entries.size(), rows().size() + 1);
    const auto spans = stretches(entries);
    const auto reads = test::sample_reads(run);
    std::vector<unsigned> headers(rows().size()), reports(rows().size());
    std::vector<Time> last_report(rows().size(), 0);
    for (const TimedLine &line : timed_lines(run)) {
        const report::Line l = report::parse_line(line.text);
        if (l.kind == report::Kind::PowerOn)
            continue;
        size_t place = 0;
        while (place < spans.size() && !spans[place].holds(line.start))
            ++place;
        ASSERT_LT(place, spans.size()) << "a line after the cycle: " << line.text;
        const profile::Mode &row = rows()[place];
        SCOPED_TRACE(std::string(row.name) + ": " + line.text);
        ASSERT_TRUE(l.kind == report::Kind::Header || l.kind == report::Kind::Report)
            << report::kind_name(l.kind);
        EXPECT_EQ(l.channel, static_cast<int>(place));
        if (l.kind == report::Kind::Header) {
            ++headers[place];
            continue;
        }
        // The sample reads since the previous report of this stretch: one report period.
        if (reports[place]++ > 0) {
            unsigned calls = 0;
            for (const auto *r : reads)
                calls += r->start > last_report[place] && r->start < line.start;
            EXPECT_EQ(calls, static_cast<unsigned>(row.report_period));
        }
        last_report[place] = line.start;
    }
    for (size_t i = 0; i < rows().size(); ++i) {
        SCOPED_TRACE(rows()[i].name);
        EXPECT_EQ(headers[i], rows()[i].header ? 1u : 0u);
        EXPECT_GT(reports[i], 0u);
        // The rate the profile reads from the mode's register image: the results its dwell
        // reads (one more or less where the dwell's ends fall between two).
        unsigned results = 0;
        for (const auto *r : reads)
            results += spans[i].holds(r->start);
        EXPECT_NEAR(results, rows()[i].results_per_dwell(), 1.0);
    }
}

// With results on both sides of every window bound (and the converter temperature's very high
// and very low), every line is one of the profile's forms, and the firmware's verdict is the
// one the profile's window gives the printed value.
TEST(Profile, WindowsJudgeThePrintedValuesAsTheFirmwareDoes) {
    board::BoardOptions options;
    options.replay = run::read_replay_file(RTDPROBE_SOURCE_DIR "/tests/replays/windows.replay");
    const test::BoardRun run = test::run_cycles(3, options);
    ASSERT_EQ(run.exit_status, 0);
    constexpr double kPrinted = 1e-4; // the last printed decimal
    std::vector<std::set<report::Verdict>> seen(rows().size());
    for (const std::string &text : test::text_lines(run.serial)) {
        const report::Line l = report::parse_line(text);
        SCOPED_TRACE(text);
        ASSERT_TRUE(l.kind == report::Kind::Report || l.kind == report::Kind::Error ||
                    l.kind == report::Kind::Header || l.kind == report::Kind::PowerOn)
            << report::kind_name(l.kind);
        if (l.kind != report::Kind::Report && l.kind != report::Kind::Error)
            continue;
        ASSERT_NE(l.channel, report::kNoChannel);
        seen[static_cast<size_t>(l.channel)].insert(l.verdict);
        const double v = report::number(report::main_value(l));
        if (std::isnan(v))
            continue; // an open or shorted sensor prints no value
        const report::Window w = report::window_of(l.channel);
        if (l.verdict == report::Verdict::InRange)
            EXPECT_TRUE(v >= w.low - kPrinted && v <= w.high + kPrinted)
                << "in range at " << v << ", window " << w.low << " .. " << w.high;
        else
            EXPECT_TRUE(v <= w.low + kPrinted || v >= w.high - kPrinted)
                << report::verdict_name(l.verdict) << " at " << v << ", window " << w.low << " .. "
                << w.high;
    }
    // Every form of every row was printed.
    for (size_t i = 0; i < rows().size(); ++i) {
        SCOPED_TRACE(rows()[i].name);
        for (const auto *forms : {&rows()[i].reports, &rows()[i].errors})
            for (const profile::LineForm &f : *forms)
                EXPECT_EQ(seen[i].count(f.verdict), 1u) << report::verdict_name(f.verdict);
    }
}

// The line check reads the serial text as the terminal hands it on: a line at a time, or in
// pieces when a line is longer than a piece. A line is judged alike however it arrives, its
// carriage returns dropped; a line of no form ends the run at its line feed, named in the
// message; a line the end cuts short is not judged; and the text reaches the output after the
// check unchanged.
TEST(ProfileLines, JudgedAlikeWholeOrInPieces) {
    const std::string report = "\r\r\t109.7337 Ohm\t+24.9764 dC\t+0.1097 V\t+14464 sample in "
                               "DEC\t3880 sample in HEX\n";
    const std::string odd = "no such line " + std::string(280, 'x');
    const std::string shown = "the firmware printed a line of no form the profile knows: \"";
    struct Case {
        std::string text;
        std::string message; // of the run's end, empty for none
    } cases[] = {
        {report + report, ""},
        {std::string(300, '\r') + report, ""}, // a line of the form, in pieces
        {"\r\r" + odd.substr(0, 12) + "\n" + report, shown + odd.substr(0, 12) + "\""},
        {"\r\r" + odd + "\n", shown + odd + "\""},
        {report + "\r\r" + odd, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        board::Board bd;
        bd.rules.out = nullptr;
        static std::string written;
        written.clear();
        bd.terminal.on_text = {
            [](void *, const char *text, size_t size) { written.append(text, size); }, nullptr};
        size_t ended_at = std::string::npos, at = 0;
        profile::attach(bd, [&](Time) {
            if (ended_at == std::string::npos)
                ended_at = at;
        });
        chip::Usart::Character sent;
        sent.format = bd.terminal.format();
        sent.format_serial = 1;
        for (at = 0; at < c.text.size(); ++at) {
            sent.value = static_cast<uint8_t>(c.text[at]);
            bd.terminal.receive(sent);
        }
        bd.terminal.flush_text();
        EXPECT_EQ(written, c.text);
        if (c.message.empty()) {
            EXPECT_FALSE(profile::unknown());
            continue;
        }
        ASSERT_TRUE(profile::unknown());
        EXPECT_EQ(profile::unknown()->text, c.message);
        EXPECT_EQ(ended_at, c.text.find('\n', 2)) << "the end comes with the line's line feed";
    }
}

} // namespace
