/*
 * Builds the table of the firmware's measurement modes from the constants in adc.h, then answers
 * lookups and works out rates, cycle length and a JSON text from it. Row order is cycle order, so
 * a row's position matters: place_of returns it, and the replay queues and the counting of cycles
 * go by it. The lookups hand out pointers into the one table, which stay valid because it is not
 * changed once built. The derived figures are computed from the rows at each call, so an edited
 * row carries through to them.
 */
#include "profile.h"

#include <cstdio>

#include "adc.h"
#include "devices/ads1120_rate.h"

namespace profile {

namespace {

using V = Verdict;

// Counts to printed units: the firmware judges raw samples, the tools the printed values.
constexpr double kExtrefVolts = ADC_U_REF / ADC_PRECISION / ADC_GAIN;
// Not divided by ADC_GAIN, unlike kExtrefVolts: rows scaled by this take their counts as measured
// at a gain of 1.
constexpr double kInternalVolts = ADC_U_REF_INTER / ADC_PRECISION;
constexpr double kMonitorVolts = kInternalVolts * 4.0; // the supply and reference monitors / 4

// Code to ohms needs only the reference resistor, since the current through both resistors cancels
// out. The PT100 row brings the current back, as ADC_I_REF, for its volts.
constexpr double kOhmPerCount = ADC_R_REF / ADC_PRECISION / ADC_GAIN;
constexpr Codes kInt16 = {-32768, 32767};
constexpr Codes kTemperatureCodes = {-8192, 8191}; // 14 bits
// The firmware's resistance to temperature, with the band around 100 ohms it reads as 0.
constexpr Fit kPt100Fit = {{ADC_PT100_CONST_C0, ADC_PT100_CONST_C1, ADC_PT100_CONST_C2,
                            ADC_PT100_CONST_C3, ADC_PT100_CONST_C4, ADC_PT100_CONST_C5,
                            ADC_PT100_CONST_C6, ADC_PT100_CONST_C7},
                           99.9955,
                           100.00001};

// Turns code limits into a window in volts. Both limits lie outside the window, just as they lie
// outside `in_range`. They pass through int16_t, so a constant beyond -32768 to 32767 would change
// its value on the way in.
Window counts(int16_t low, int16_t high, double volts_per_count) {
    return {low * volts_per_count, high * volts_per_count};
}

// A mode's register image as its entry writes it: its own fields and the shared ones.
Registers image(uint8_t reg0, uint8_t reg1, uint8_t reg2) {
    // OR can only set bits: a mode's own field cannot clear one that the shared fields set. The
    // casts are needed because OR yields int, which braces refuse to narrow to uint8_t.
    return {static_cast<uint8_t>(reg0 | ADC_REG0_COMMON),
            static_cast<uint8_t>(reg1 | ADC_REG1_COMMON),
            static_cast<uint8_t>(reg2 | ADC_REG2_COMMON), ADC_REG3_COMMON};
}

// Built on first use, so that tables of other files may read it while they are built.
const std::vector<Mode> &table() {
    // The values fill Mode's members by position. `in_range` and `codes` have the same type, so
    // swapping them would still compile. `in_range` excludes its ends: in the last row code 3199
    // still gives a report, 3200 the very-high line. Each row needs an image of its own, as
    // mode_of stops at the first match.
    static const std::vector<Mode> modes = {
        {ADC_MODE_TEMP,
         image(ADC_REG0_MODE_TEMP, ADC_REG1_MODE_TEMP, ADC_REG2_MODE_TEMP),
         ADC_DWELL_TEMP,
         ADC_MESSAGE_REDUCTION1,
         "pt100",
         "PT100",
         "dC",
         "Measurement temperature:",
         {{"\t%R Ohm\t%T dC\t%V V\t%D sample in DEC\t%H sample in HEX", V::InRange}},
         {{"Sample value error: open or short circuit", V::OpenOrShort}},
         // The temperatures of the first samples outside ADC_LIMIT_MIN and ADC_LIMIT_MAX.
         {-80.0894, 292.5447},
         {ADC_LIMIT_MIN, ADC_LIMIT_MAX},
         kInt16,
         {kOhmPerCount, kOhmPerCount * ADC_I_REF, 0},
         &kPt100Fit},
        {ADC_MODE_EXTREF,
         image(ADC_REG0_MODE_EXTREF, ADC_REG1_MODE_EXTREF, ADC_REG2_MODE_EXTREF),
         ADC_DWELL_CHECK,
         ADC_MESSAGE_REDUCTION,
         "extref",
         "Extern reference",
         "V",
         "Values of voltage and temperature for control function:",
         {{"\t Extern reference 0.21 V =  %V V\t%D sample in DEC\t%H sample in HEX", V::InRange}},
         {{"Sample value error: \t EXTERN REFERENCE =  %V V\tERROR!!! HIGH OR LOW VOLTAGE",
           V::OutOfRange}},
         counts(ADC_EXTREF_MIN, ADC_EXTREF_MAX, kExtrefVolts),
         {ADC_EXTREF_MIN, ADC_EXTREF_MAX},
         kInt16,
         {0, kExtrefVolts, 0},
         nullptr},
        {ADC_MODE_AIN0,
         image(ADC_REG0_MODE_AIN0, ADC_REG1_MODE_AIN0, ADC_REG2_MODE_AIN0),
         ADC_DWELL_CHECK,
         ADC_MESSAGE_REDUCTION,
         "ain0",
         "AIN0 to AVSS",
         "V",
         nullptr,
         {{"\t AIN0 to AVSS\t\t =  %V V\t%D sample in DEC\t%H sample in HEX", V::InRange}},
         {{"Sample value error: \t AIN0 to AVSS =  %V V\tERROR!!! HIGH OR LOW VOLTAGE",
           V::OutOfRange}},
         counts(ADC_AIN0_MIN, ADC_AIN0_MAX, kInternalVolts),
         {ADC_AIN0_MIN, ADC_AIN0_MAX},
         kInt16,
         {0, kInternalVolts, 0},
         nullptr},
        {ADC_MODE_AIN1,
         image(ADC_REG0_MODE_AIN1, ADC_REG1_MODE_AIN1, ADC_REG2_MODE_AIN1),
         ADC_DWELL_CHECK,
         ADC_MESSAGE_REDUCTION,
         "ain1",
         "AIN1 to AVSS",
         "V",
         nullptr,
         {{"\t AIN1 to AVSS\t\t =  %V V\t%D sample in DEC\t%H sample in HEX", V::InRange}},
         {{"Sample value error: \t AIN1 to AVSS =  %V V\tERROR!!! HIGH OR LOW VOLTAGE",
           V::OutOfRange}},
         counts(ADC_AIN1_MIN, ADC_AIN1_MAX, kInternalVolts),
         {ADC_AIN1_MIN, ADC_AIN1_MAX},
         kInt16,
         {0, kInternalVolts, 0},
         nullptr},
        {ADC_MODE_UNAP,
         image(ADC_REG0_MODE_UNAP, ADC_REG1_MODE_UNAP, ADC_REG2_MODE_UNAP),
         ADC_DWELL_CHECK,
         ADC_MESSAGE_REDUCTION,
         "supply",
         "Supply voltage",
         "V",
         nullptr,
         {{"\t Supply voltage\t\t =  %V V\t%D sample in DEC\t%H sample in HEX", V::InRange}},
         {{"Sample value error: \t Supply voltage =  %V V\tERROR!!! HIGH OR LOW VOLTAGE",
           V::OutOfRange}},
         counts(ADC_UNAP_MIN, ADC_UNAP_MAX, kMonitorVolts),
         {ADC_UNAP_MIN, ADC_UNAP_MAX},
         kInt16,
         {0, kMonitorVolts, 0},
         nullptr},
        {ADC_MODE_UREF,
         image(ADC_REG0_MODE_UREF, ADC_REG1_MODE_UREF, ADC_REG2_MODE_UREF),
         ADC_DWELL_CHECK,
         ADC_MESSAGE_REDUCTION,
         "reference",
         "Reference voltage",
         "V",
         nullptr,
         {{"\t Reference voltage\t =  %V V\t%D  sample in DEC\t%H sample in HEX", V::InRange}},
         {{"Sample value error: \t Reference voltage =  %V V\tERROR!!! HIGH OR LOW VOLTAGE",
           V::OutOfRange}},
         counts(ADC_UREF_MIN, ADC_UREF_MAX, kMonitorVolts),
         {ADC_UREF_MIN, ADC_UREF_MAX},
         kInt16,
         {0, kMonitorVolts, 0},
         nullptr},
        {ADC_MODE_INTERNAL_TEMPERATURE,
         image(ADC_REG0_MODE_INTERNAL_TEMPERATURE, ADC_REG1_MODE_INTERNAL_TEMPERATURE,
               ADC_REG2_MODE_INTERNAL_TEMPERATURE),
         ADC_DWELL_CHECK,
         ADC_MESSAGE_REDUCTION2,
         "converter-temperature",
         "Converter temperature",
         "dC",
         nullptr,
         // A positive reading prints its code with two blanks before "sample", a negative one its
         // magnitude with one.
         {{"\t Internal temperature\t =  %T dC\t%D  sample in DEC\t%H sample in HEX", V::InRange,
           Sign::NotNegative},
          {"\t Internal temperature\t =  %T dC\t%D sample in DEC\t%H sample in HEX", V::InRange,
           Sign::Negative}},
         {{"\t Internal temperature =  %T dC\tTEMPERATURE IS VERY HIGH!!!", V::VeryHigh},
          {"\t Internal temperature =  %T dC\tTEMPERATURE IS VERY LOW!!!", V::VeryLow}},
         // -60 degC is still normal, +100 degC (code 3200) already very high.
         {-(TEMP_MINUS_SIXTY * TEMP_STEP), 3200 * TEMP_STEP},
         {-(TEMP_MINUS_SIXTY + 1), 3200},
         kTemperatureCodes,
         {0, 0, TEMP_STEP},
         nullptr},
    };
    return modes;
}

} // namespace

const char *const kPowerOnLine = "POWER ON";
// Kept outside the table because it can appear in any mode, so a walk over modes() does not meet
// it.
const LineForm kSpiErrorLine = {"SPI start receive error", V::SpiError};
const uint32_t kEntryWaitMs = ADC_START_WAIT;

const std::vector<Mode> &modes() {
    return table();
}

// Searches by the row's number, not its position. Callers must check for null: attach, for one,
// drops replay results whose mode has no row.
const Mode *mode(int number) {
    for (const Mode &m : table())
        if (m.number == number)
            return &m;
    return nullptr;
}

// All four bytes must match. An image that differs in a single bit gives null, which watch_images
// takes as an unknown mode and ends the run.
const Mode *mode_of(const Registers &registers) {
    for (const Mode &m : table())
        if (m.image == registers)
            return &m;
    return nullptr;
}

// `m` must be a row of the table itself, not a copy, because the place comes from its address: the
// third row gives 2.
size_t place_of(const Mode &m) {
    return static_cast<size_t>(&m - table().data());
}

// Returns the row's `title`, so the first row reads "PT100". Null is accepted for the time before
// the first mode entry.
const char *mode_name(const Mode *m) {
    return m ? m->title : "no mode yet";
}

std::string numbers_text() {
    int low = table().front().number, high = low;
    for (const Mode &m : table()) {
        // Rows stand in cycle order, which need not be number order, so both ends are searched for
        // rather than taken from the first and last row.
        low = m.number < low ? m.number : low;
        high = m.number > high ? m.number : high;
    }
    // The firmware numbers its modes from 1 without a gap.
    return std::to_string(low) + " to " + std::to_string(high);
}

double Mode::samples_per_second() const {
    // Divided as doubles to keep the fraction: 1000 clocks a second at 300 a conversion give 3.33,
    // not 3.
    return static_cast<double>(devices::ads1120::kClockHz) /
           static_cast<double>(devices::ads1120::conversion_clocks(image[1]));
}

uint64_t Mode::results_per_dwell() const {
    // Widened to 64 bits before multiplying: at 1 MHz a dwell of 4295 ms already exceeds 32 bits.
    // The division drops a conversion left unfinished at the dwell's end, so 8.33 counts as 8. The
    // entry wait is not included.
    return uint64_t{dwell_ms} * devices::ads1120::kClockHz /
           (1000 * devices::ads1120::conversion_clocks(image[1]));
}

std::string json() {
    // Quotes and escapes a string. It reads through the pointer at once, so a header that may be
    // null is tested before the call.
    auto text = [](const char *s) {
        std::string out = "\"";
        for (; *s; ++s) {
            // Adds only the backslash; the character itself follows in the else branch below.
            if (*s == '"' || *s == '\\')
                out += '\\';
            // Without the cast, bytes from 0x80 up would be negative where char is signed and be
            // escaped as control characters. They are copied unchanged.
            if (static_cast<unsigned char>(*s) < 0x20) {
                char e[8];
                std::snprintf(e, sizeof e, "\\u%04x", *s);
                out += e;
            } else {
                out += *s;
            }
        }
        return out + "\"";
    };
    auto number = [](double v) {
        char n[32];
        // Seventeen significant digits let a reader recover exactly the same double; 0.1 comes out
        // as 0.10000000000000001.
        std::snprintf(n, sizeof n, "%.17g", v);
        return std::string(n);
    };
    std::string out = "{\"entry_wait_ms\": " + std::to_string(kEntryWaitMs) +
                      ", \"cycle_seconds\": " + number(cycle_seconds()) +
                      ", \"numbers\": " + text(numbers_text().c_str()) + ", \"modes\": [";
    // Empty for the first row only, so no comma stands before the first object or after the last.
    const char *comma = "";
    for (const Mode &m : table()) {
        out += comma;
        comma = ",";
        out += "\n  {\"number\": " + std::to_string(m.number) + ", \"name\": " + text(m.name) +
               ", \"title\": " + text(m.title) + ", \"unit\": " + text(m.unit) +
               ", \"header\": " + (m.header ? text(m.header) : std::string("null")) +
               ", \"image\": [" + std::to_string(m.image[0]) + ", " + std::to_string(m.image[1]) +
               ", " + std::to_string(m.image[2]) + ", " + std::to_string(m.image[3]) +
               "], \"samples_per_second\": " + number(m.samples_per_second()) +
               ", \"dwell_ms\": " + std::to_string(m.dwell_ms) +
               ", \"results_per_dwell\": " + std::to_string(m.results_per_dwell()) +
               ", \"report_period\": " + std::to_string(m.report_period) + ", \"window\": [" +
               number(m.window.low) + ", " + number(m.window.high) + "]}";
    }
    return out + "\n]}\n";
}

double cycle_seconds() {
    // Summed in whole milliseconds and divided once at the end, so no rounding builds up over the
    // rows. The entry wait counts once per row: two modes of 250 ms with a wait of 50 would give
    // 0.6 s.
    uint64_t ms = 0;
    for (const Mode &m : table())
        ms += kEntryWaitMs + m.dwell_ms;
    return static_cast<double>(ms) / 1000.0;
}

} // namespace profile
