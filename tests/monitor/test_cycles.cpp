// Which cycles the acceptance check counts as whole, and what it names in them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cycles.h"
#include "report.h"

namespace {

// One line of each kind a cycle is made of; "BREAK" and "END" stand for the line breaking
// off and the source ending. Written out as the board prints them, not built from the
// profile's forms, on purpose: the reader is checked against the firmware's own text. A new
// channel needs its line here (and in the cycles below that are meant whole).
const std::vector<std::pair<std::string, std::string>> kLines = {
    {"H", "Measurement temperature:"},
    {"P", "\t109.7337 Ohm\t+24.9764 dC\t+0.1097 V\t+14464 sample in DEC\t3880 sample in HEX"},
    {"p", "Sample value error: open or short circuit"},
    {"X", "Values of voltage and temperature for control function:"},
    {"E", "\t Extern reference 0.21 V =  +0.2112 V\t+27680 sample in DEC\t6c20 sample in HEX"},
    {"0", "\t AIN0 to AVSS\t\t =  +1.2000 V\t+19200 sample in DEC\t4b00 sample in HEX"},
    {"1", "\t AIN1 to AVSS\t\t =  +1.3097 V\t+20956 sample in DEC\t51dc sample in HEX"},
    {"S", "\t Supply voltage\t\t =  +3.3000 V\t+13200 sample in DEC\t3390 sample in HEX"},
    {"s", "Sample value error: \t Supply voltage =  +2.9000 V\tERROR!!! HIGH OR LOW VOLTAGE"},
    {"R", "\t Reference voltage\t =  +0.9945 V\t+3978  sample in DEC\t f8a sample in HEX"},
    {"T", "\t Internal temperature\t =  +25.0000 dC\t+800  sample in DEC\t 320 sample in HEX"},
    {"!", "SPI start receive error"},
    {"O", "POWER ON"},
    {"~", "\t109.73"},
    {"?", "hello"},
};

struct Row {
    std::string lines; // one letter a line, as in kLines, '.' a break, '$' the end
    size_t whole;
    std::vector<std::string> failures;
};

const std::vector<Row> kRows = {
    {"HPPXE01SRT", 0, {}},         // still open
    {"HPPXE01SRTH", 1, {}},        // closed by the next header
    {"HPPXE01SRT$", 1, {}},        // or by the end, every channel having spoken
    {"HPPXE01SR$", 0, {}},         // cut before the converter temperature
    {"PXE01SRTHPXE01SRTH", 1, {}}, // the monitor came in mid-cycle: that one does not count
    {"HPP.PXE01SRTH", 0, {}},      // the line broke off within it
    {"HPPXOHPXE01SRTH", 1, {}},    // the board restarted within it
    // A garbled line is not in range: named by its channel when it shows one.
    {"HP~PXE01S?RTH",
     1,
     {"1 garbled 1 line, first line 10: \"hello\"",
      "1 pt100: garbled 1 line, first line 3: \"\t109.73\""}},
    {"~?HPXE01SRTH", 1, {}}, // before the cycle: not judged
    {"HXH",
     1,
     {"1 pt100: no report", "1 extref: no report", "1 ain0: no report", "1 ain1: no report",
      "1 supply: no report", "1 reference: no report", "1 converter-temperature: no report"}},
    {"HPpppPXE01SsRTHpPXE01SRT!!$",
     2,
     {"1 pt100: open-or-short in 3 of 5 lines",
      "1 supply: out-of-range in 1 of 2 lines, first +2.9000 V",
      "2 pt100: open-or-short in 1 of 2 lines", "2 spi-error: 2 failed sample reads"}},
};

TEST(Cycles, WholeCyclesAndTheirFailures) {
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.lines);
        monitor::Cycles cycles;
        uint64_t number = 0;
        for (char c : row.lines) {
            if (c == '.') {
                cycles.on_break();
                continue;
            }
            if (c == '$') {
                cycles.on_end();
                continue;
            }
            for (const auto &[key, text] : kLines)
                if (key[0] == c)
                    cycles.on_line(report::parse_line(text), text, ++number);
        }
        EXPECT_EQ(cycles.whole(), row.whole);
        std::vector<std::string> failures;
        for (const monitor::Failure &f : cycles.failures(cycles.whole()))
            failures.push_back(std::to_string(f.cycle) + " " + f.text);
        EXPECT_EQ(failures, row.failures);
    }
}

} // namespace
