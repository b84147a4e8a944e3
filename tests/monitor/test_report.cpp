// The reader of the board's reports: every form the firmware prints, the lines a noisy or
// cut line turns them into, and the cutting of a byte stream into lines.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"

namespace {

using report::Channel;
using report::Kind;
using report::kNoChannel;
using report::Verdict;

// The channels by the names records give them.
namespace ch {
const Channel Pt100 = report::channel_named("pt100");
const Channel Extref = report::channel_named("extref");
const Channel Ain0 = report::channel_named("ain0");
const Channel Ain1 = report::channel_named("ain1");
const Channel Supply = report::channel_named("supply");
const Channel Reference = report::channel_named("reference");
const Channel ConverterTemperature = report::channel_named("converter-temperature");
} // namespace ch

struct Row {
    std::string text;
    Kind kind;
    Channel channel;
    Verdict verdict;
    std::string ohm, degc, volt;
    std::string sample; // "" when the line has none, else "DEC HEX"
};

const std::vector<Row> kRows = {
    // Value reports, as the firmware prints them (the worked examples and window edges).
    {"\t108.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in HEX",
     Kind::Report, ch::Pt100, Verdict::InRange, "108.4895", "+21.7709", "+0.1085", "14300 37dc"},
    {"\t68.2877 Ohm\t-80.0705 dC\t+0.0683 V\t+9001 sample in DEC\t2329 sample in HEX", Kind::Report,
     ch::Pt100, Verdict::InRange, "68.2877", "-80.0705", "+0.0683", "9001 2329"},
    {"\t Extern reference 0.21 V =  +0.2100 V\t+27525 sample in DEC\t6b85 sample in HEX",
     Kind::Report, ch::Extref, Verdict::InRange, "", "", "+0.2100", "27525 6b85"},
    {"\t AIN0 to AVSS\t\t =  +1.2500 V\t+20000 sample in DEC\t4e20 sample in HEX", Kind::Report,
     ch::Ain0, Verdict::InRange, "", "", "+1.2500", "20000 4e20"},
    {"\t AIN1 to AVSS\t\t =  +1.3750 V\t+22000 sample in DEC\t55f0 sample in HEX", Kind::Report,
     ch::Ain1, Verdict::InRange, "", "", "+1.3750", "22000 55f0"},
    {"\t Supply voltage\t\t =  +3.3000 V\t+13200 sample in DEC\t3390 sample in HEX", Kind::Report,
     ch::Supply, Verdict::InRange, "", "", "+3.3000", "13200 3390"},
    {"\t Reference voltage\t =  +1.0000 V\t+4000  sample in DEC\t fa0 sample in HEX", Kind::Report,
     ch::Reference, Verdict::InRange, "", "", "+1.0000", "4000 fa0"},
    {"\t Internal temperature\t =  +25.0000 dC\t+800  sample in DEC\t 320 sample in HEX",
     Kind::Report, ch::ConverterTemperature, Verdict::InRange, "", "+25.0000", "", "800 320"},
    {"\t Internal temperature\t =  +0.0000 dC\t  +0  sample in DEC\t   0 sample in HEX",
     Kind::Report, ch::ConverterTemperature, Verdict::InRange, "", "+0.0000", "", "0 0"},
    // A negative reading prints its magnitude, with one blank before "sample".
    {"\t Internal temperature\t =  -10.0000 dC\t+320 sample in DEC\t 140 sample in HEX",
     Kind::Report, ch::ConverterTemperature, Verdict::InRange, "", "-10.0000", "", "320 140"},
    // Error lines.
    {"Sample value error: open or short circuit", Kind::Error, ch::Pt100, Verdict::OpenOrShort, "",
     "", "", ""},
    {"Sample value error: \t EXTERN REFERENCE =  +0.2300 V\tERROR!!! HIGH OR LOW VOLTAGE",
     Kind::Error, ch::Extref, Verdict::OutOfRange, "", "", "+0.2300", ""},
    {"Sample value error: \t AIN0 to AVSS =  -0.0001 V\tERROR!!! HIGH OR LOW VOLTAGE", Kind::Error,
     ch::Ain0, Verdict::OutOfRange, "", "", "-0.0001", ""},
    {"Sample value error: \t AIN1 to AVSS =  +1.5625 V\tERROR!!! HIGH OR LOW VOLTAGE", Kind::Error,
     ch::Ain1, Verdict::OutOfRange, "", "", "+1.5625", ""},
    {"Sample value error: \t Supply voltage =  +3.0000 V\tERROR!!! HIGH OR LOW VOLTAGE",
     Kind::Error, ch::Supply, Verdict::OutOfRange, "", "", "+3.0000", ""},
    {"Sample value error: \t Reference voltage =  +1.2000 V\tERROR!!! HIGH OR LOW VOLTAGE",
     Kind::Error, ch::Reference, Verdict::OutOfRange, "", "", "+1.2000", ""},
    {"\t Internal temperature =  +100.0000 dC\tTEMPERATURE IS VERY HIGH!!!", Kind::Error,
     ch::ConverterTemperature, Verdict::VeryHigh, "", "+100.0000", "", ""},
    {"\t Internal temperature =  -65.0000 dC\tTEMPERATURE IS VERY LOW!!!", Kind::Error,
     ch::ConverterTemperature, Verdict::VeryLow, "", "-65.0000", "", ""},
    {"SPI start receive error", Kind::Error, kNoChannel, Verdict::SpiError, "", "", "", ""},
    // Start-up line and headers.
    {"POWER ON", Kind::PowerOn, kNoChannel, Verdict::None, "", "", "", ""},
    {"Measurement temperature:", Kind::Header, ch::Pt100, Verdict::None, "", "", "", ""},
    {"Values of voltage and temperature for control function:", Kind::Header, ch::Extref,
     Verdict::None, "", "", "", ""},
    // Garbled lines: cut, run together, in no form, or with values that disagree. The channel
    // is named when the line still shows it.
    {"\t108.4895 Ohm\t+21.77", Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    {"\t AIN0 to AVSS\t\t =  +1.25", Kind::Garbled, ch::Ain0, Verdict::None, "", "", "", ""},
    {"Sample value error: ", Kind::Garbled, kNoChannel, Verdict::None, "", "", "", ""},
    {"\t Supply voltage\t\t =  +3.3000 V\t+13200 sample in DEC\t33", Kind::Garbled, ch::Supply,
     Verdict::None, "", "", "", ""},
    {"Measurement temp", Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    // The tail of a report glued to the head of another, its line feed lost on the way.
    {"\t108.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+1\t108.4895 Ohm", Kind::Garbled, ch::Pt100,
     Verdict::None, "", "", "", ""},
    {"\t108.489 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    // A digit dropped, doubled or changed: the form still holds, the values do not agree.
    {"\t18.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    {"\t1008.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    {"\t108.4895 Ohm\t+21.7719 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    {"\t108.4895 Ohm\t+21.7709 dC\t+0.1086 V\t+14300 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    {"\t108.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dd sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    {"\t AIN0 to AVSS\t\t =  +1.2510 V\t+20000 sample in DEC\t4e20 sample in HEX", Kind::Garbled,
     ch::Ain0, Verdict::None, "", "", "", ""},
    {"\t AIN0 to AVSS\t\t =  -1.2500 V\t+20000 sample in DEC\t4e20 sample in HEX", Kind::Garbled,
     ch::Ain0, Verdict::None, "", "", "", ""},
    // Numbers as printf never writes them: a leading zero, a blank too many or too few.
    // (Damage this early leaves the channel unknown.)
    {"\t08.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14300 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, kNoChannel, Verdict::None, "", "", "", ""},
    {"\t108.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+014300 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    {"\t Reference voltage\t =  +1.0000 V\t+4000  sample in DEC\tfa0 sample in HEX", Kind::Garbled,
     ch::Reference, Verdict::None, "", "", "", ""},
    {"\t Internal temperature\t =  +0.0000 dC\t +0  sample in DEC\t   0 sample in HEX",
     Kind::Garbled, ch::ConverterTemperature, Verdict::None, "", "", "", ""},
    // A sample outside the range its report is printed for, a value of the wrong sign for its
    // form, an error whose value the firmware would have reported.
    {"\t Supply voltage\t\t =  +3.5000 V\t+14000 sample in DEC\t36b0 sample in HEX", Kind::Garbled,
     ch::Supply, Verdict::None, "", "", "", ""},
    {"\t Internal temperature\t =  +10.0000 dC\t+320 sample in DEC\t 140 sample in HEX",
     Kind::Garbled, ch::ConverterTemperature, Verdict::None, "", "", "", ""},
    {"Sample value error: \t Supply voltage =  +3.3000 V\tERROR!!! HIGH OR LOW VOLTAGE",
     Kind::Garbled, ch::Supply, Verdict::None, "", "", "", ""},
    {"\t Internal temperature =  +99.0000 dC\tTEMPERATURE IS VERY HIGH!!!", Kind::Garbled,
     ch::ConverterTemperature, Verdict::None, "", "", "", ""},
    {"\t Internal temperature =  +100.0100 dC\tTEMPERATURE IS VERY HIGH!!!", Kind::Garbled,
     ch::ConverterTemperature, Verdict::None, "", "", "", ""},
    // Line noise: bytes no report has.
    {"\t108.4895 Ohm\t+21.7709 dC\t+0.1085 V\t+14\xff"
     "00 sample in DEC\t37dc sample in HEX",
     Kind::Garbled, ch::Pt100, Verdict::None, "", "", "", ""},
    // A sample too long for 32 bits must not wrap round to agree with its hex digits.
    {"\t AIN0 to AVSS\t\t =  +1.2000 V\t+4294967296 sample in DEC\t   0 sample in HEX",
     Kind::Garbled, ch::Ain0, Verdict::None, "", "", "", ""},
    {std::string("\0\0\x80", 3), Kind::Garbled, kNoChannel, Verdict::None, "", "", "", ""},
    // Text of no known form.
    {"hello", Kind::Garbled, kNoChannel, Verdict::None, "", "", "", ""},
    {"\tx", Kind::Garbled, kNoChannel, Verdict::None, "", "", "", ""},
};

TEST(ReportLine, EveryFormAndWhatNoiseAndCutsMakeOfIt) {
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.text);
        report::Line l = report::parse_line(r.text);
        EXPECT_EQ(report::kind_name(l.kind), std::string(report::kind_name(r.kind)));
        EXPECT_EQ(report::channel_name(l.channel), std::string(report::channel_name(r.channel)));
        EXPECT_EQ(report::verdict_name(l.verdict), std::string(report::verdict_name(r.verdict)));
        EXPECT_EQ(l.ohm, r.ohm);
        EXPECT_EQ(l.degc, r.degc);
        EXPECT_EQ(l.volt, r.volt);
        EXPECT_EQ(l.has_sample ? std::to_string(l.sample) + " " + std::string(l.sample_hex) : "",
                  r.sample);
    }
}

TEST(ReportLine, ALineWithoutItsLineFeedIsGarbled) {
    EXPECT_EQ(report::parse_unended("POWER ON").kind, Kind::Garbled);
    report::Line l = report::parse_unended(
        "\t Supply voltage\t\t =  +3.3000 V\t+13200 sample in DEC\t3390 sample in HEX");
    EXPECT_EQ(l.kind, Kind::Garbled);
    EXPECT_EQ(l.channel, ch::Supply);
    EXPECT_TRUE(l.volt.empty() && !l.has_sample);
    EXPECT_EQ(report::parse_unended("hello").channel, kNoChannel);
}

struct Piece {
    std::string text;
    bool ended;
    bool operator==(const Piece &o) const { return text == o.text && ended == o.ended; }
};

std::vector<Piece> split(const std::vector<std::string> &chunks, bool finish) {
    std::vector<Piece> out;
    report::LineSplitter s([&](std::string_view t, bool ended) {
        out.push_back({std::string(t), ended});
    });
    for (const auto &c : chunks)
        s.feed(c);
    if (finish)
        s.finish();
    return out;
}

TEST(LineSplitter, LinesEndInLineFeedsAndCarriageReturnsWhereverTheBytesBreak) {
    const std::string stream = "POWER ON\nMeasurement temperature:\n\r\r\t1 Ohm\n\r\rSPI start "
                               "receive error\n\r\t AIN0";
    const std::vector<Piece> want = {{"POWER ON", true},
                                     {"Measurement temperature:", true},
                                     {"\t1 Ohm", true},
                                     {"SPI start receive error", true},
                                     {"\t AIN0", false}};
    EXPECT_EQ(split({stream}, true), want);
    std::vector<std::string> bytes;
    for (char c : stream)
        bytes.emplace_back(1, c);
    EXPECT_EQ(split(bytes, true), want);
    // Until the stream breaks off, the last line waits for its ending.
    EXPECT_EQ(split({stream}, false).size(), want.size() - 1);
    // A line feed lost on the line: the carriage returns still end the line.
    EXPECT_EQ(split({"\tA HEX\r\r\tB HEX\n\r\r"}, true),
              (std::vector<Piece>{{"\tA HEX", true}, {"\tB HEX", true}}));
}

TEST(LineSplitter, EndlessGarbageIsCutIntoBoundedPieces) {
    auto pieces = split({std::string(1300, 'x')}, true);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].text.size(), report::LineSplitter::kMaxLine);
    EXPECT_FALSE(pieces[0].ended);
    EXPECT_EQ(pieces[2].text.size(), 1300 - 2 * report::LineSplitter::kMaxLine);
    // A long line that does end is cut at the same place however its bytes arrive.
    const std::string line(600, 'x');
    const std::vector<Piece> want = {{line.substr(0, report::LineSplitter::kMaxLine), false},
                                     {line.substr(report::LineSplitter::kMaxLine), true}};
    EXPECT_EQ(split({line + "\n"}, true), want);
    EXPECT_EQ(split({line.substr(0, 500), line.substr(500) + "\n"}, true), want);
    std::vector<std::string> bytes(line.size(), "x");
    bytes.push_back("\n");
    EXPECT_EQ(split(bytes, true), want);
}

// The windows in printed units are the firmware's raw windows scaled as the channels scale
// their samples. Written out here, not taken from the profile: an independent check of the
// profile's scaling.
TEST(ReportWindow, ChecksInTheUnitsTheyPrint) {
    struct W {
        Channel c;
        double low, high;
    };
    for (const W &w : std::vector<W>{{ch::Extref, 23600 / 131072.0, 30150 / 131072.0},
                                     {ch::Ain0, 1.0625, 1.375},
                                     {ch::Ain1, 1.1875, 1.5625},
                                     {ch::Supply, 3.0, 3.5},
                                     {ch::Reference, 0.8, 1.2},
                                     {ch::ConverterTemperature, -60.0, 100.0}}) {
        SCOPED_TRACE(report::channel_name(w.c));
        EXPECT_NEAR(report::window_of(w.c).low, w.low, 1e-12);
        EXPECT_NEAR(report::window_of(w.c).high, w.high, 1e-12);
    }
}

TEST(ReportNumber, PrintedNumbers) {
    EXPECT_EQ(report::number("+24.9764"), 24.9764);
    EXPECT_EQ(report::number("-0.0001"), -0.0001);
    EXPECT_EQ(report::number("  +0"), 0.0);
    EXPECT_EQ(report::number("109.7337"), 109.7337);
    EXPECT_TRUE(std::isnan(report::number("")));
    EXPECT_TRUE(std::isnan(report::number("+")));
    EXPECT_TRUE(std::isnan(report::number("1.2x")));
}

} // namespace
