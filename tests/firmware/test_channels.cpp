// The seven measurement channels on the simulated board, fed with replayed converter results:
// each row's bytes arrive on a reporting call, after the calls that bring the channel's count
// there; the printed line, the LED writes of the row's call and of the calls before it, and
// the channel's return value.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "adc.h"
#include "board_run.h"
#include "options.h"
#include "report.h"
#include "utils.h"

namespace {

using chip::kMs;
using chip::kSecond;
using chip::Time;

struct Row {
    uint16_t bytes;          // msb, lsb as the converter shifts them out
    const char *text;        // printed on the reporting call
    const char *leds;        // LED writes of the reporting call
    double result;           // what the channel returns on that call
    uint16_t filler;         // result of each call before it since the last report
    const char *filler_leds; // LED writes of each of those calls
};

using ChannelFn = double (*)(uint8_t, uint8_t);

struct Family {
    int mode;
    unsigned period; // calls per report
    ChannelFn fn;
    std::vector<Row> rows;
};

// Reads in order with the mode they were taken in and their index among that mode's reads
// since power-on (1-based), each with the serial text and LED writes up to the next read.
struct Call {
    int mode;
    unsigned index;
    std::string text, leds;
};

std::vector<Call> calls_of(const test::BoardRun &run) {
    auto entries = test::mode_entries(run);
    auto reads = test::sample_reads(run);
    std::map<int, unsigned> counts;
    std::vector<Call> out;
    size_t entry = 0, byte = 0, event = 0;
    int mode = 0;
    // Bytes queued by a call reach the terminal one character time later.
    const Time lag = 100 * chip::kUs;
    for (size_t i = 0; i < reads.size(); ++i) {
        const Time start = reads[i]->start;
        const Time end = i + 1 < reads.size() ? reads[i + 1]->start : run.end_time;
        while (entry < entries.size() && entries[entry].unmasked != 0 &&
               entries[entry].unmasked <= start)
            mode = entries[entry++].mode;
        Call call{mode, 0, {}, {}};
        while (byte < run.serial_times.size() && run.serial_times[byte].time < start + lag)
            ++byte;
        for (; byte < run.serial_times.size() && run.serial_times[byte].time < end + lag; ++byte)
            call.text.push_back(static_cast<char>(run.serial_times[byte].value));
        while (event < run.trace.size() && run.trace[event].time < start)
            ++event;
        for (; event < run.trace.size() && run.trace[event].time < end; ++event) {
            const auto &e = run.trace[event];
            if (e.signal != board::Signal::LedGreen && e.signal != board::Signal::LedRed)
                continue;
            if (!call.leds.empty())
                call.leds += ' ';
            call.leds += e.signal == board::Signal::LedGreen ? 'G' : 'R';
            call.leds += e.level ? '1' : '0';
        }
        if (!reads[i]->sent)
            continue;
        call.index = ++counts[mode];
        out.push_back(std::move(call));
    }
    return out;
}

std::string fmt(const char *format, double v) {
    char buf[80];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Runs the families on one board: each family's replay queue holds every row, preceded by its
// fillers. Checks every reporting call and every call before it.
void check_families(const std::vector<Family> &families, Time length) {
    board::BoardOptions options;
    for (const Family &f : families)
        for (const Row &row : f.rows) {
            for (unsigned i = 1; i < f.period; ++i)
                options.replay.push_back(board::ReplayResult{f.mode, row.filler});
            options.replay.push_back(board::ReplayResult{f.mode, row.bytes});
        }
    test::RunSetup setup;
    setup.options = options;
    setup.length.seconds = length;
    setup.length.cycles = 0;
    test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    auto calls = calls_of(run);
    for (const Family &f : families) {
        size_t rows_seen = 0;
        for (const Call &c : calls) {
            if (c.mode != f.mode)
                continue;
            size_t row = (c.index - 1) / f.period;
            if (row >= f.rows.size())
                break;
            const Row &r = f.rows[row];
            char name[64];
            std::snprintf(name, sizeof name, "mode %d bytes %04x call %u", f.mode, r.bytes,
                          c.index);
            SCOPED_TRACE(name);
            // The mode headers go out right after the first read of their period.
            std::string text = c.text;
            for (const char *header :
                 {"Measurement temperature:\n\r\r", "Values of voltage and temperature for control "
                                                    "function:\n\r\r"}) {
                size_t at = text.find(header);
                if (at != std::string::npos)
                    text.erase(at, std::string(header).size());
            }
            if (c.index % f.period == 0) {
                ++rows_seen;
                EXPECT_EQ(text, r.text);
                EXPECT_EQ(c.leds, r.leds);
            } else {
                EXPECT_EQ(text, "");
                EXPECT_EQ(c.leds, r.filler_leds);
            }
        }
        EXPECT_EQ(rows_seen, f.rows.size()) << "mode " << f.mode;
    }
}

// The return values, from calls made at the end of a short run (counters still at 0 there):
// the fillers, then the row on the reporting call.
void check_results(const Family &f) {
    test::RunSetup setup;
    setup.length.seconds = 40 * kMs;
    setup.length.cycles = 0;
    setup.probe = [&f](board::Board &) {
        std::string out;
        for (const Row &r : f.rows) {
            for (unsigned i = 1; i < f.period; ++i)
                f.fn(static_cast<uint8_t>(r.filler >> 8), static_cast<uint8_t>(r.filler));
            out += fmt("%.17g\n",
                       f.fn(static_cast<uint8_t>(r.bytes >> 8), static_cast<uint8_t>(r.bytes)));
        }
        return out;
    };
    test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    std::string expected;
    for (const Row &r : f.rows)
        expected += fmt("%.17g\n", r.result);
    EXPECT_EQ(run.probe, expected) << "mode " << f.mode;
}

constexpr uint16_t kPt100Good = 0xC824; // sample 14300
const char kPt100Error[] = "Sample value error: open or short circuit\n\r";

Family pt100() {
    return {1,
            20,
            adc_calculate_temp,
            {
                {0xC824,
                 "\t108.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in "
                 "HEX\n\r\r",
                 "G1", 21.770913550486398, kPt100Good, ""},
                {0xDCD7,
                 "\t68.2877 Ohm\t-80.0705 dC\t+0.0683 V\t+9001 sample in DEC\t2329 sample in "
                 "HEX\n\r\r",
                 "G1", adc_res_to_temp(9001 * ADC_R_REF / 32768 / 4), kPt100Good, ""},
                {0x9431,
                 "\t209.3847 Ohm\t+292.5235 dC\t+0.2094 V\t+27599 sample in DEC\t6bcf sample in "
                 "HEX\n\r\r",
                 "G1", adc_res_to_temp(27599 * ADC_R_REF / 32768 / 4), kPt100Good, ""},
                {0xDCD8, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""}, // 9000
                {0x9430, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""}, // 27600
                {0x0000, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""}, // sample 0
                {0xFFFF, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""}, // sample 1
                {0x8000, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""}, // -32768
                {0x7FFF, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""}, // -32767
                {0x2000, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""}, // a positive reading
                {0xCC83,
                 "\t100.0000 Ohm\t+0.0000 dC\t+0.1000 V\t+13181 sample in DEC\t337d sample in "
                 "HEX\n\r\r",
                 "G1", 0.0, kPt100Good, ""},
                {0xCC84,
                 "\t99.9924 Ohm\t-0.0357 dC\t+0.1000 V\t+13180 sample in DEC\t337c sample in "
                 "HEX\n\r\r",
                 "G1", adc_res_to_temp(13180 * ADC_R_REF / 32768 / 4), kPt100Good, ""},
                {0xCC82,
                 "\t100.0076 Ohm\t+0.0031 dC\t+0.1000 V\t+13182 sample in DEC\t337e sample in "
                 "HEX\n\r\r",
                 "G1", adc_res_to_temp(13182 * ADC_R_REF / 32768 / 4), kPt100Good, ""},
                // Rejected samples before a report switch green off and flash red on each
                // call; the report switches green on again.
                {0xC824,
                 "\t108.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in "
                 "HEX\n\r\r",
                 "G1", 21.770913550486398, 0x0000, "G0 R1 R0"},
                // Valid samples before a rejected report touch no LED.
                {0x0000, kPt100Error, "G0 R1 R0", 0.0, kPt100Good, ""},
            }};
}

TEST(Pt100Channel, WorkedExamplesAndBoundaries) {
    check_families({pt100()}, 16 * kSecond);
}

TEST(Pt100Channel, ReturnValues) {
    check_results(pt100());
}

const char kHighLow[] = "\tERROR!!! HIGH OR LOW VOLTAGE\n\r";

std::vector<Family> check_families_table() {
    static std::vector<std::string> texts; // keeps the c_str()s alive
    texts.reserve(64);
    auto keep = [](std::string t) {
        texts.push_back(std::move(t));
        return texts.back().c_str();
    };
    auto err = [&keep](const char *label, const char *value, const char *line) {
        return keep(std::string("Sample value error: \t ") + label + " =  " + value + " V" + line);
    };
    const char *E = "\tERROR!!! HIGH OR LOW VOLTAGE\n\r\r";
    const double ext = 1.0 / 32768 / 4, in = 2.048 / 32768, mon = 2.048 / 32768 * 4;
    return {
        {2,
         10,
         adc_calculate_voltage,
         {
             {0x6B85,
              "\t Extern reference 0.21 V =  +0.2100 V\t+27525 sample in DEC\t6b85 sample in "
              "HEX\n\r\r",
              "G1", 0.20999908447265625, 0x6B85, ""},
             {0x75C6, err("EXTERN REFERENCE", "+0.2300", E), "G0 R1 R0", 0.2300262451171875, 0x6B85,
              ""},
             {0x5C30, err("EXTERN REFERENCE", "+0.1801", E), "G0 R1 R0", 23600 * ext, 0x6B85, ""},
             {0x5C31,
              "\t Extern reference 0.21 V =  +0.1801 V\t+23601 sample in DEC\t5c31 sample in "
              "HEX\n\r\r",
              "G1", 23601 * ext, 0x6B85, ""},
             {0x75C5,
              "\t Extern reference 0.21 V =  +0.2300 V\t+30149 sample in DEC\t75c5 sample in "
              "HEX\n\r\r",
              "G1", 30149 * ext, 0x0000, "G0 R1 R0"},
             {0xFFFF, err("EXTERN REFERENCE", "-0.0000", E), "G0 R1 R0", -1 * ext, 0x6B85, ""},
             {0x8000, err("EXTERN REFERENCE", "-0.2500", E), "G0 R1 R0", -0.25, 0x6B85, ""},
         }},
        {4,
         10,
         adc_calculate_voltage_ain0,
         {
             {0x4E20,
              "\t AIN0 to AVSS\t\t =  +1.2500 V\t+20000 sample in DEC\t4e20 sample in HEX\n\r",
              "G1", 1.25, 0x4E20, ""},
             {0xFFFF, err("AIN0 to AVSS", "-0.0001", kHighLow), "G0 R1 R0", -0.0000625, 0x4E20, ""},
             {0x4268, err("AIN0 to AVSS", "+1.0625", kHighLow), "G0 R1 R0", 17000 * in, 0x4E20, ""},
             {0x4269,
              "\t AIN0 to AVSS\t\t =  +1.0626 V\t+17001 sample in DEC\t4269 sample in HEX\n\r",
              "G1", 17001 * in, 0x4E20, ""},
             {0x55F0, err("AIN0 to AVSS", "+1.3750", kHighLow), "G0 R1 R0", 22000 * in, 0x4E20, ""},
             {0x55EF,
              "\t AIN0 to AVSS\t\t =  +1.3749 V\t+21999 sample in DEC\t55ef sample in HEX\n\r",
              "G1", 21999 * in, 0x7FFF, "G0 R1 R0"},
         }},
        {3,
         10,
         adc_calculate_voltage_ain1,
         {
             {0x55F0,
              "\t AIN1 to AVSS\t\t =  +1.3750 V\t+22000 sample in DEC\t55f0 sample in HEX\n\r\r",
              "G1", 1.375, 0x55F0, ""},
             {0x4A38, err("AIN1 to AVSS", "+1.1875", kHighLow), "G0 R1 R0", 19000 * in, 0x55F0, ""},
             {0x61A8, err("AIN1 to AVSS", "+1.5625", kHighLow), "G0 R1 R0", 25000 * in, 0x55F0, ""},
             {0x4A39,
              "\t AIN1 to AVSS\t\t =  +1.1876 V\t+19001 sample in DEC\t4a39 sample in HEX\n\r\r",
              "G1", 19001 * in, 0x55F0, ""},
             {0x61A7,
              "\t AIN1 to AVSS\t\t =  +1.5624 V\t+24999 sample in DEC\t61a7 sample in HEX\n\r\r",
              "G1", 24999 * in, 0x55F0, ""},
             {0x8000, err("AIN1 to AVSS", "-2.0480", kHighLow), "G0 R1 R0", -2.048, 0x55F0, ""},
         }},
        {6,
         10,
         adc_calculate_unap,
         {
             {0x3390,
              "\t Supply voltage\t\t =  +3.3000 V\t+13200 sample in DEC\t3390 sample in HEX\n\r",
              "G1", 13200 * mon, 0x3390, ""},
             {0x2EE0, err("Supply voltage", "+3.0000", kHighLow), "G0 R1 R0", 3.0, 0x3390, ""},
             {0x36B0, err("Supply voltage", "+3.5000", kHighLow), "G0 R1 R0", 3.5, 0x3390, ""},
             {0x2EE2,
              "\t Supply voltage\t\t =  +3.0005 V\t+12002 sample in DEC\t2ee2 sample in HEX\n\r",
              "G1", 12002 * mon, 0x0000, "G0 R1 R0"},
             {0x7FF0, err("Supply voltage", "+8.1880", kHighLow), "G0 R1 R0", 32752 * mon, 0x3390,
              ""},
         }},
        {7,
         10,
         adc_calculate_uref,
         {
             {0x0FA0,
              "\t Reference voltage\t =  +1.0000 V\t+4000  sample in DEC\t fa0 sample in HEX\n\r",
              "G1", 1.0, 0x0FA0, ""},
             {0x0C80, err("Reference voltage", "+0.8000", kHighLow), "G0 R1 R0", 0.8, 0x0FA0, ""},
             {0x12C0, err("Reference voltage", "+1.2000", kHighLow), "G0 R1 R0", 1.2, 0x0FA0, ""},
             {0x0C82,
              "\t Reference voltage\t =  +0.8005 V\t+3202  sample in DEC\t c82 sample in HEX\n\r",
              "G1", 3202 * mon, 0x0FA0, ""},
             {0xF000, err("Reference voltage", "-1.0240", kHighLow), "G0 R1 R0", -4096 * mon,
              0x0FA0, ""},
         }},
    };
}

TEST(CheckChannels, WorkedExamplesAndBoundaries) {
    // Seven rows of the longest family at about two reports a cycle.
    check_families(check_families_table(), test::whole_cycles(4));
}

TEST(CheckChannels, ReturnValues) {
    for (const Family &f : check_families_table())
        check_results(f);
}

Family converter_temperature() {
    static std::vector<std::string> texts;
    texts.reserve(32);
    auto keep = [](std::string t) {
        texts.push_back(std::move(t));
        return texts.back().c_str();
    };
    auto limit = [&keep](double t, bool high) {
        return keep(
            fmt("\t Internal temperature =  %+4.4f dC", t) +
            (high ? "\tTEMPERATURE IS VERY HIGH!!!\n\r" : "\tTEMPERATURE IS VERY LOW!!!\n\r"));
    };
    const uint16_t normal = 0x0C80, high = 0x3E80;
    return {5,
            10,
            adc_calculate_internal_temperature,
            {
                {0x0C80,
                 "\t Internal temperature\t =  +25.0000 dC\t+800  sample in DEC\t 320 sample in "
                 "HEX\n\r",
                 "G1", 25.0, normal, ""},
                {0x0C83,
                 "\t Internal temperature\t =  +25.0000 dC\t+800  sample in DEC\t 320 sample in "
                 "HEX\n\r",
                 "G1", 25.0, normal, ""},
                {0x0000,
                 "\t Internal temperature\t =  +0.0000 dC\t  +0  sample in DEC\t   0 sample in "
                 "HEX\n\r",
                 "G1", 0.0, normal, ""},
                {0xFB00,
                 "\t Internal temperature\t =  -10.0000 dC\t+320 sample in DEC\t 140 sample in "
                 "HEX\n\r",
                 "G1", -10.0, normal, ""},
                {0x3200, "\t Internal temperature =  +100.0000 dC\tTEMPERATURE IS VERY HIGH!!!\n\r",
                 "G0 R1 R0", 100.0, normal, ""},
                {0x3E80, "\t Internal temperature =  +125.0000 dC\tTEMPERATURE IS VERY HIGH!!!\n\r",
                 "G0 R1 R0", 125.0, normal, ""},
                {0xE200,
                 "\t Internal temperature\t =  -60.0000 dC\t+1920 sample in DEC\t 780 sample in "
                 "HEX\n\r",
                 "G1", -60.0, normal, ""},
                {0xDF80, "\t Internal temperature =  -65.0000 dC\tTEMPERATURE IS VERY LOW!!!\n\r",
                 "G0 R1 R0", -65.0, normal, ""},
                {0x8000, "\t Internal temperature =  -256.0000 dC\tTEMPERATURE IS VERY LOW!!!\n\r",
                 "G0 R1 R0", -256.0, normal, ""},
                // Halfway values: the last digit is the formatting library's rounding.
                {0x31FC,
                 keep(fmt("\t Internal temperature\t =  %+4.4f dC", 99.96875) +
                      "\t+3199  sample in DEC\t c7f sample in HEX\n\r"),
                 "G1", 99.96875, normal, ""},
                {0xE1FC, limit(-60.03125, false), "G0 R1 R0", -60.03125, normal, ""},
                {0x7FFC, limit(255.96875, true), "G0 R1 R0", 255.96875, normal, ""},
                {0xFFFC,
                 keep(fmt("\t Internal temperature\t =  %+4.4f dC", -0.03125) +
                      "\t  +1 sample in DEC\t   1 sample in HEX\n\r"),
                 "G1", -0.03125, normal, ""},
                // Between reports this channel writes no LED, whatever the readings.
                {0x0C80,
                 "\t Internal temperature\t =  +25.0000 dC\t+800  sample in DEC\t 320 sample in "
                 "HEX\n\r",
                 "G1", 25.0, high, ""},
                {0x3E80, "\t Internal temperature =  +125.0000 dC\tTEMPERATURE IS VERY HIGH!!!\n\r",
                 "G0 R1 R0", 125.0, 0x8000, ""},
            }};
}

TEST(ConverterTemperatureChannel, WorkedExamplesAndBoundaries) {
    check_families({converter_temperature()}, test::whole_cycles(8));
}

TEST(ConverterTemperatureChannel, ReturnValues) {
    check_results(converter_temperature());
}

// Over three cycles of the default board each channel prints on exactly the calls that bring
// its count since power-on to a multiple of its period, across mode periods, and nowhere
// else; every report of the healthy board switches green on and no other call writes an LED.
TEST(MessageReduction, ReportsComeEveryPeriodCountedAcrossModePeriods) {
    test::BoardRun run = test::run_cycles(3);
    ASSERT_EQ(run.exit_status, 0);
    std::map<int, unsigned> reports;
    for (const Call &c : calls_of(run)) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " call " + std::to_string(c.index));
        const unsigned period = c.mode == 1 ? 20 : 10;
        // The mode headers go out right after the first read of their period.
        unsigned in_range = 0, other = 0;
        for (const std::string &line : test::text_lines(c.text)) {
            const report::Line l = report::parse_line(line);
            if (l.kind == report::Kind::Header)
                continue;
            const bool good = l.kind == report::Kind::Report &&
                              l.channel == report::channel_of_mode(c.mode) &&
                              l.verdict == report::Verdict::InRange;
            (good ? in_range : other) += 1;
            EXPECT_TRUE(good) << line;
        }
        const bool reporting = c.index % period == 0;
        reports[c.mode] += reporting;
        EXPECT_EQ(in_range, reporting ? 1u : 0u);
        EXPECT_EQ(other, 0u);
        EXPECT_EQ(c.leds, reporting ? "G1" : "");
    }
    // Each mode's results in its dwell (about 400 PT100 samples and 20 of each check a
    // cycle), a report every period of them; the PT100 channel may lose one report to the
    // results its dwells miss at their ends.
    for (const profile::Mode &m : profile::modes()) {
        const unsigned each = static_cast<unsigned>(test::results_per_dwell(m)) /
                              static_cast<unsigned>(m.report_period);
        EXPECT_GE(reports[m.number], 3 * each - (m.number == ADC_MODE_TEMP ? 1 : 0)) << m.name;
    }
}

// An open sensor from 2 s to 8 s: every PT100 sample switches green off and flashes red, every
// 20th prints the open-or-short line; once the sensor is back, the next report prints the
// values and switches green on, and the calls between print nothing and write no LED.
TEST(Pt100Channel, OpenSensorThenRecovery) {
    board::BoardOptions options;
    options.faults.push_back(run::parse_fault("open@2-8"));
    test::BoardRun run = test::run_board([&] {
        test::RunSetup setup;
        setup.options = options;
        setup.length.seconds = 15 * kSecond;
        setup.length.cycles = 0;
        return setup;
    }());
    ASSERT_EQ(run.exit_status, 0);
    auto reads = test::sample_reads(run);
    size_t errors = 0, reports_after = 0;
    size_t i = 0;
    for (const Call &c : calls_of(run)) {
        const Time t = reads[i++]->start;
        if (c.mode != 1 || t < 2100 * kMs)
            continue;
        SCOPED_TRACE("call " + std::to_string(c.index) + " at " + std::to_string(t));
        const bool reporting = c.index % 20 == 0;
        if (t < 8 * kSecond) {
            EXPECT_EQ(c.leds, "G0 R1 R0");
            EXPECT_EQ(c.text, reporting ? kPt100Error : "");
            errors += reporting;
        } else if (t > 8100 * kMs) {
            EXPECT_EQ(c.leds, reporting ? "G1" : "");
            const auto lines = test::text_lines(c.text);
            EXPECT_EQ(lines.size(), reporting ? 1u : 0u);
            for (const std::string &line : lines) {
                const report::Line l = report::parse_line(line);
                EXPECT_TRUE(l.kind == report::Kind::Report &&
                            l.channel == report::channel_of_mode(ADC_MODE_TEMP) &&
                            l.verdict == report::Verdict::InRange)
                    << line;
            }
            reports_after += reporting;
        }
    }
    EXPECT_GE(errors, 5u);
    EXPECT_GE(reports_after, 6u);
    // Green stays off from the first open sample until the first report after recovery.
    auto green = run.writes(board::Signal::LedGreen);
    Time last_off = 0, first_on_after = 0;
    for (const auto &[t, level] : green) {
        if (!level)
            last_off = t;
        if (level && t > 8 * kSecond && first_on_after == 0)
            first_on_after = t;
    }
    EXPECT_LT(last_off, 8 * kSecond);
    EXPECT_GT(first_on_after, 8 * kSecond);
    EXPECT_LT(first_on_after, 9100 * kMs);
}

// A tab and "%4x" of the value.
std::string hex4(int value) {
    char b[16];
    std::snprintf(b, sizeof b, "\t%4x", value);
    return b;
}

// What each channel prints on a reporting call for a 16-bit result, worked out from the
// channel's rules: the sample's form, its window, its scale and its texts.
std::string expected_report(int mode, uint16_t raw) {
    if (mode == 1) {
        const int16_t sample = static_cast<int16_t>(static_cast<uint16_t>(0U - raw));
        if (sample <= 9000 || sample >= 27600)
            return kPt100Error;
        const double r = static_cast<double>(sample) * 994.4010318 / 32768 / 4;
        double t = 0.0;
        if (!(r < 100.00001 && r > 99.9955)) {
            double d = -1.3601E-6 * r;
            d = (((d + 1.6883E-3) * r) + -0.025422) * r + 1.0;
            double n = -2.0697E-6 * r;
            n = (((n + 4.0422E-3) * r + -0.066046) * r + 2.5293) * r;
            t = n / d + -245.19;
        }
        return fmt("\t%4.4f Ohm", r) + fmt("\t%+4.4f dC", t) + fmt("\t%+4.4f V", r * 1.0E-3) +
               fmt("\t%+4.0f sample in DEC", sample) + hex4(sample) + " sample in HEX\n\r\r";
    }
    if (mode == 5) {
        uint16_t code = static_cast<uint16_t>(raw >> 2);
        const bool negative = code >= 8192;
        double t;
        bool limit;
        if (!negative) {
            t = code * 0.03125;
            limit = code >= 3200;
        } else {
            code = static_cast<uint16_t>(16384 - code);
            t = code * -0.03125;
            limit = code > 1920;
        }
        if (limit)
            return fmt("\t Internal temperature =  %+4.4f dC", t) +
                   (negative ? "\tTEMPERATURE IS VERY LOW!!!\n\r"
                             : "\tTEMPERATURE IS VERY HIGH!!!\n\r");
        char hex[16];
        std::snprintf(hex, sizeof hex, "%4x", code);
        return fmt("\t Internal temperature\t =  %+4.4f dC", t) +
               fmt(negative ? "\t%+4.0f sample in DEC" : "\t%+4.0f  sample in DEC", code) + "\t" +
               hex + " sample in HEX\n\r";
    }
    struct Check {
        int min, max;
        double scale;
        const char *value, *dec, *end, *error_label, *error_end;
    };
    static const std::map<int, Check> checks = {
        {2,
         {23600, 30150, 1.0 / 32768 / 4, "\t Extern reference 0.21 V =  %+4.4f V", "", "\n\r\r",
          "EXTERN REFERENCE", "\n\r\r"}},
        {3,
         {19000, 25000, 2.048 / 32768, "\t AIN1 to AVSS\t\t =  %+4.4f V", "", "\n\r\r",
          "AIN1 to AVSS", "\n\r"}},
        {4,
         {17000, 22000, 2.048 / 32768, "\t AIN0 to AVSS\t\t =  %+4.4f V", "", "\n\r",
          "AIN0 to AVSS", "\n\r"}},
        {6,
         {12000, 14000, 2.048 / 32768 * 4, "\t Supply voltage\t\t =  %+4.4f V", "", "\n\r",
          "Supply voltage", "\n\r"}},
        {7,
         {3200, 4800, 2.048 / 32768 * 4, "\t Reference voltage\t =  %+4.4f V", " ", "\n\r",
          "Reference voltage", "\n\r"}},
    };
    const Check &c = checks.at(mode);
    const int16_t sample = static_cast<int16_t>(raw);
    const double v = sample * c.scale;
    if (sample <= c.min || sample >= c.max)
        return "Sample value error: " +
               fmt((std::string("\t ") + c.error_label + " =  %+4.4f V").c_str(), v) +
               "\tERROR!!! HIGH OR LOW VOLTAGE" + c.error_end;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%4x", sample);
    return fmt(c.value, v) +
           fmt((std::string("\t%+4.0f ") + c.dec + "sample in DEC").c_str(), sample) + "\t" + hex +
           " sample in HEX" + c.end;
}

// Every 16-bit result through every channel, in eight parts of 8192 results, one board run
// each. The PT100 channel gets each result a report period's times in a row, so each is
// printed; the others get each result once, so every report period's is printed. Every call
// must print exactly the expected report or nothing, no piece may exceed 79 characters, and
// the run must not stop. The channels and their periods come from the profile; the expected
// reports (expected_report) are written out apart from it, on purpose.
class Sweep : public ::testing::TestWithParam<unsigned> {};

// How many times in a row the sweep serves each result to the mode `m`.
unsigned repeats(const profile::Mode &m) {
    return m.number == ADC_MODE_TEMP ? static_cast<unsigned>(m.report_period) : 1u;
}

TEST_P(Sweep, EveryResultThroughEveryChannel) {
    const unsigned part = GetParam();
    const uint32_t first = part * 8192, last = first + 8192;
    board::BoardOptions options;
    for (uint32_t v = first; v < last; ++v)
        for (const profile::Mode &m : profile::modes())
            for (unsigned k = 0; k < repeats(m); ++k)
                options.replay.push_back(board::ReplayResult{m.number, static_cast<uint16_t>(v)});
    test::RunSetup setup;
    setup.options = std::move(options);
    // Enough cycles for every PT100 result at the converter's rate, and two more.
    const profile::Mode &pt100 = *profile::mode(ADC_MODE_TEMP);
    const uint64_t per_cycle = test::results_per_dwell(pt100), wanted = 8192 * repeats(pt100);
    setup.length.cycles = (wanted + per_cycle - 1) / per_cycle + 2;
    test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    ASSERT_FALSE(run.halted);
    std::map<int, unsigned> printed;
    for (const Call &c : calls_of(run)) {
        const profile::Mode *m = profile::mode(c.mode);
        if (!m) // no mode entered yet
            continue;
        const unsigned period = static_cast<unsigned>(m->report_period);
        if (c.index > 8192 * repeats(*m))
            continue;
        std::string text = c.text;
        for (const char *header : {"Measurement temperature:\n\r\r",
                                   "Values of voltage and temperature for control function:\n\r\r"})
            if (text.rfind(header) != std::string::npos)
                text.erase(text.rfind(header));
        const uint16_t raw = static_cast<uint16_t>(first + (c.index - 1) / repeats(*m));
        if (c.index % period != 0) {
            ASSERT_EQ(text, "") << "mode " << c.mode << " result " << raw;
            continue;
        }
        ++printed[c.mode];
        ASSERT_EQ(text, expected_report(c.mode, raw)) << "mode " << c.mode << " result " << raw;
        size_t piece = 0;
        for (char ch : text) {
            piece = ch == '\t' ? 1 : piece + 1;
            ASSERT_LE(piece, 79u) << text;
        }
    }
    for (const profile::Mode &m : profile::modes()) {
        // Each PT100 result is printed; of the others every period's, a few of the last cycle
        // left unread.
        const unsigned each = 8192 * repeats(m) / static_cast<unsigned>(m.report_period);
        if (repeats(m) > 1)
            EXPECT_EQ(printed[m.number], each) << m.name;
        else
            EXPECT_GE(printed[m.number], each * 99 / 100) << m.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, Sweep, ::testing::Range(0u, 8u));

} // namespace
