// What the tools know of this firmware, and the board models do not: one row per measurement
// mode, in the order the cycle enters them, and the names of the symbols the emulator's
// statistics read. Everything else the tools need of the firmware (how many modes, how long a
// cycle lasts, which line belongs to which channel, the windows a report is judged by) is
// derived from these rows. A different firmware or converter set-up is a different profile;
// the models stay as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace profile {

using Registers = std::array<uint8_t, 4>;

// How the firmware judged a sample, as its line shows.
enum class Verdict : uint8_t {
    None, // not a measurement (headers, start-up line, noise)
    InRange,
    OutOfRange,  // a voltage check outside its window
    VeryHigh,    // converter temperature at +100 degC or above
    VeryLow,     // converter temperature below -60 degC
    OpenOrShort, // PT100 sample outside the measurable range
    SpiError,    // the sample exchange with the converter failed
};

// A line's form: literal text with fields in the firmware's formats.
//   %R  "%4.4f"   unsigned, four decimals (the PT100's ohms)
//   %T  "%+4.4f"  signed, four decimals (degC)
//   %V  "%+4.4f"  signed, four decimals (volts)
//   %D  "%+4.0f"  blanks, sign, digits (the sample in decimal)
//   %H  "%4x"     blanks, lower-case hex digits (the sample in hexadecimal)
// Which codes a form prints: the converter's temperature prints the magnitude of a negative
// code in a form of its own.
enum class Sign : uint8_t { Any, NotNegative, Negative };

struct LineForm {
    const char *pattern;
    Verdict verdict; // InRange for a report
    Sign sign = Sign::Any;
};

// The range of a channel's main value that the firmware accepts, in its printed unit, bounds
// excluded.
struct Window {
    double low, high;
};

// A range of converter codes, both ends included.
struct Codes {
    int32_t low, high;
};

// How the printed values follow from the code: each is the code times its scale, in its
// printed unit; 0 for a value the mode does not print that way.
struct Scales {
    double ohm, volt, degc;
};

// A resistance in ohms to degC as c0 + r (c1 + r (c2 + r (c3 + r c4))) / (1 + r (c5 + r (c6 +
// r c7))), each step in that order; resistances strictly between zero_low and zero_high read 0.
struct Fit {
    double c[8];
    double zero_low, zero_high;
};

struct Mode {
    int number;         // the value of the mode variable while the mode runs
    Registers image;    // the converter's four registers as the mode entry writes them
    uint32_t dwell_ms;  // how long the cycle stays in the mode after its entry
    int report_period;  // channel calls per report
    const char *name;   // as records name the channel: "pt100"
    const char *title;  // as people read it: "PT100"
    const char *unit;   // the unit of the main value the window judges: "dC" or "V"
    const char *header; // the line the entry prints, without its line end; null for none
    std::vector<LineForm> reports, errors;
    Window window;
    // The code a report's sample is: sample * (form's sign Negative ? -1 : 1). A report is
    // printed for codes strictly inside `in_range`; an error line for the others the converter
    // gives (`codes`): out-of-range below or above, very-low below, very-high above.
    Codes in_range, codes;
    Scales scales;
    const Fit *degc_of_ohm; // the PT100's temperature from its resistance; null for none

    // Results a second, read from the register image (REG1's data rate and operating mode,
    // as the converter's datasheet times them), and the results of one dwell at that rate.
    double samples_per_second() const;
    uint64_t results_per_dwell() const;
};

// The modes in cycle order: the cycle enters each once, then starts again.
const std::vector<Mode> &modes();
// The row of mode `number`, or null when the firmware has no such mode.
const Mode *mode(int number);
// The row whose register image `registers` is, or null.
const Mode *mode_of(const Registers &registers);
// Place of `m` in the cycle, from 0.
size_t place_of(const Mode &m);
// "pt100" for the mode, "no mode yet" for null; for figures and messages.
const char *mode_name(const Mode *m);
// The mode numbers as a person reads them: "1 to 7".
std::string numbers_text();

// Lines of the firmware that belong to no mode.
extern const char *const kPowerOnLine; // the start-up line
extern const LineForm kSpiErrorLine;   // a failed sample exchange, in any mode
// The digits after the point of every printed value (%R, %T, %V).
constexpr int kDecimals = 4;
// Each mode entry waits this long after starting the converter before it takes samples.
extern const uint32_t kEntryWaitMs;
// One cycle: every mode's entry wait and dwell (the CPU's time on the chip comes on top).
double cycle_seconds();
// The profile as one JSON object, for scripts and tests (`rtdprobe-sim --profile`): the entry
// wait, the cycle's length, the mode numbers, and each row in cycle order with its number,
// names, unit, header, register image, rate, dwell, results a dwell, report period and window.
std::string json();

// Symbols of the image that the emulator's statistics read: the current mode, the head of
// the console's transmit queue and the last command character received.
constexpr const char *kModeSymbol = "stav";
constexpr const char *kTxHeadSymbol = "uart_tx_head";
constexpr const char *kCommandFlagSymbol = "adc_main_loop_flag";

} // namespace profile
