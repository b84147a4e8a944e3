#include "report.h"

#include <charconv>
#include <cmath>

#include "adc.h"

namespace report {

namespace {

// A line's form: literal text with fields in the firmware's formats.
//   %R  "%4.4f"   unsigned, four decimals (the PT100's ohms)
//   %T  "%+4.4f"  signed, four decimals (degC)
//   %V  "%+4.4f"  signed, four decimals (volts)
//   %D  "%+4.0f"  blanks, sign, digits (the sample in decimal)
//   %H  "%4x"     blanks, lower-case hex digits (the sample in hexadecimal)
struct Form {
    const char *pattern;
    Kind kind;
    Channel channel;
    Verdict verdict;
};

constexpr Form kForms[] = {
    {"\t%R Ohm\t%T dC\t%V V\t%D sample in DEC\t%H sample in HEX", Kind::Report, Channel::Pt100,
     Verdict::InRange},
    {"\t Extern reference 0.21 V =  %V V\t%D sample in DEC\t%H sample in HEX", Kind::Report,
     Channel::Extref, Verdict::InRange},
    {"\t AIN0 to AVSS\t\t =  %V V\t%D sample in DEC\t%H sample in HEX", Kind::Report, Channel::Ain0,
     Verdict::InRange},
    {"\t AIN1 to AVSS\t\t =  %V V\t%D sample in DEC\t%H sample in HEX", Kind::Report, Channel::Ain1,
     Verdict::InRange},
    {"\t Supply voltage\t\t =  %V V\t%D sample in DEC\t%H sample in HEX", Kind::Report,
     Channel::Supply, Verdict::InRange},
    {"\t Reference voltage\t =  %V V\t%D  sample in DEC\t%H sample in HEX", Kind::Report,
     Channel::Reference, Verdict::InRange},
    // A positive reading prints its code with two blanks before "sample", a negative one its
    // magnitude with one.
    {"\t Internal temperature\t =  %T dC\t%D  sample in DEC\t%H sample in HEX", Kind::Report,
     Channel::ConverterTemperature, Verdict::InRange},
    {"\t Internal temperature\t =  %T dC\t%D sample in DEC\t%H sample in HEX", Kind::Report,
     Channel::ConverterTemperature, Verdict::InRange},
    {"\t Internal temperature =  %T dC\tTEMPERATURE IS VERY HIGH!!!", Kind::Error,
     Channel::ConverterTemperature, Verdict::VeryHigh},
    {"\t Internal temperature =  %T dC\tTEMPERATURE IS VERY LOW!!!", Kind::Error,
     Channel::ConverterTemperature, Verdict::VeryLow},
    {"Sample value error: open or short circuit", Kind::Error, Channel::Pt100,
     Verdict::OpenOrShort},
    {"Sample value error: \t EXTERN REFERENCE =  %V V\tERROR!!! HIGH OR LOW VOLTAGE", Kind::Error,
     Channel::Extref, Verdict::OutOfRange},
    {"Sample value error: \t AIN0 to AVSS =  %V V\tERROR!!! HIGH OR LOW VOLTAGE", Kind::Error,
     Channel::Ain0, Verdict::OutOfRange},
    {"Sample value error: \t AIN1 to AVSS =  %V V\tERROR!!! HIGH OR LOW VOLTAGE", Kind::Error,
     Channel::Ain1, Verdict::OutOfRange},
    {"Sample value error: \t Supply voltage =  %V V\tERROR!!! HIGH OR LOW VOLTAGE", Kind::Error,
     Channel::Supply, Verdict::OutOfRange},
    {"Sample value error: \t Reference voltage =  %V V\tERROR!!! HIGH OR LOW VOLTAGE", Kind::Error,
     Channel::Reference, Verdict::OutOfRange},
    {"SPI start receive error", Kind::Error, Channel::None, Verdict::SpiError},
    {"Measurement temperature:", Kind::Header, Channel::Pt100, Verdict::None},
    {"Values of voltage and temperature for control function:", Kind::Header, Channel::Extref,
     Verdict::None},
    {"POWER ON", Kind::PowerOn, Channel::None, Verdict::None},
};

// A cut line is one that follows a form for at least this many characters.
constexpr size_t kPartialMatch = 4;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

size_t run_of(std::string_view s, size_t at, bool (*pred)(char)) {
    size_t i = at;
    while (i < s.size() && pred(s[i]))
        ++i;
    return i;
}

enum class Match { Whole, Prefix, Fail };

struct Outcome {
    Match match;
    size_t reached; // characters of the text that followed the form
};

// Reads one field at `at`; returns its end, or npos if the text breaks it. Then `stop` is
// where it broke, and `ended` is set when the text ran out inside the field.
size_t field(char type, std::string_view s, size_t at, size_t &stop, bool &ended) {
    constexpr size_t npos = std::string_view::npos;
    size_t i = at;
    auto out = [&](size_t j) {
        stop = j;
        ended = j >= s.size();
        return npos;
    };
    switch (type) {
    case 'D':
    case 'H':
        i = run_of(s, i, [](char c) { return c == ' '; });
        if (type == 'D') {
            if (i >= s.size() || (s[i] != '+' && s[i] != '-'))
                return out(i);
            ++i;
        }
        {
            size_t end = run_of(s, i, type == 'D' ? is_digit : is_hex);
            if (end == i)
                return out(end);
            return end;
        }
    case 'T':
    case 'V':
        if (i >= s.size() || (s[i] != '+' && s[i] != '-'))
            return out(i);
        ++i;
        [[fallthrough]];
    case 'R': {
        size_t end = run_of(s, i, is_digit);
        if (end == i || end >= s.size() || s[end] != '.')
            return out(end);
        size_t frac = run_of(s, end + 1, is_digit);
        if (frac - end - 1 != 4)
            return out(frac < end + 5 ? frac : end + 5);
        return frac;
    }
    }
    return npos;
}

Outcome match(const Form &form, std::string_view s, Line *line) {
    size_t i = 0;
    for (const char *p = form.pattern; *p; ++p) {
        if (*p == '%') {
            const char type = *++p;
            bool ended = false;
            size_t stop = i;
            size_t end = field(type, s, i, stop, ended);
            if (end == std::string_view::npos)
                return {ended ? Match::Prefix : Match::Fail, stop};
            if (line) {
                std::string_view v = s.substr(i, end - i);
                size_t lead = v.find_first_not_of(' ');
                v.remove_prefix(lead);
                switch (type) {
                case 'R':
                    line->ohm = v;
                    break;
                case 'T':
                    line->degc = v;
                    break;
                case 'V':
                    line->volt = v;
                    break;
                case 'D': {
                    line->has_sample = true;
                    auto [last, ec] =
                        std::from_chars(v.data() + 1, v.data() + v.size(), line->sample);
                    // Digits too many for any sample: a garbled line, not sample 0.
                    if (ec != std::errc() || last != v.data() + v.size())
                        return {Match::Fail, i};
                    if (v[0] == '-')
                        line->sample = -line->sample;
                    break;
                }
                case 'H':
                    line->sample_hex = v;
                    break;
                }
            }
            i = end;
            continue;
        }
        if (i >= s.size())
            return {Match::Prefix, i};
        if (s[i] != *p)
            return {Match::Fail, i};
        ++i;
    }
    if (i != s.size())
        return {Match::Fail, i};
    return {Match::Whole, i};
}

bool printable(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c >= 0x7f)
            return false;
    return true;
}

} // namespace

Line parse_line(std::string_view text) {
    Line line;
    if (!printable(text)) {
        line.kind = Kind::Noise;
        return line;
    }
    // The longest partial match names the channel of a cut line, when only one form has it.
    size_t best = 0;
    Channel best_channel = Channel::None;
    bool prefix = false;
    for (const Form &form : kForms) {
        Outcome o = match(form, text, nullptr);
        if (o.match == Match::Whole) {
            line.kind = form.kind;
            line.channel = form.channel;
            line.verdict = form.verdict;
            bool garbled = match(form, text, &line).match != Match::Whole;
            if (!garbled && line.has_sample) {
                uint32_t hex = 0;
                auto [end, ec] =
                    std::from_chars(line.sample_hex.data(),
                                    line.sample_hex.data() + line.sample_hex.size(), hex, 16);
                // A digit changed on the line shows as a sample that disagrees with itself.
                garbled = ec != std::errc() || static_cast<int64_t>(hex) != line.sample;
            }
            if (garbled) {
                Line noise;
                noise.kind = Kind::Noise;
                return noise;
            }
            return line;
        }
        const bool is_prefix = o.match == Match::Prefix;
        if (is_prefix && !prefix) {
            prefix = true;
            best = 0;
        }
        if (is_prefix != prefix)
            continue;
        if (o.reached > best) {
            best = o.reached;
            best_channel = form.channel;
        } else if (o.reached == best && best_channel != form.channel) {
            best_channel = Channel::None;
        }
    }
    if (prefix || best >= kPartialMatch) {
        line.kind = Kind::Partial;
        line.channel = best_channel;
    }
    return line;
}

Line parse_unended(std::string_view text) {
    Line line = parse_line(text);
    if (line.kind == Kind::Noise || line.kind == Kind::Unknown)
        return line;
    Line cut;
    cut.kind = Kind::Partial;
    cut.channel = line.channel;
    return cut;
}

void LineSplitter::feed(std::string_view bytes) {
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r')
            continue;
        // Only a line feed after a lost one, or a carriage return, can end a line here:
        // the firmware never prints either inside a line.
        const std::string_view tail = bytes.substr(start, i - start);
        if (pending_.empty() && tail.size() < kMaxLine) {
            if (!tail.empty())
                sink_(tail, true);
        } else {
            pending_.append(tail);
            cut_long();
            emit(true);
        }
        start = i + 1;
    }
    pending_.append(bytes.substr(start));
    cut_long();
}

void LineSplitter::cut_long() {
    while (pending_.size() >= kMaxLine) {
        std::string rest = pending_.substr(kMaxLine);
        pending_.resize(kMaxLine);
        emit(false);
        pending_ = std::move(rest);
    }
}

void LineSplitter::finish() {
    if (!pending_.empty())
        emit(false);
}

void LineSplitter::emit(bool ended) {
    std::string text;
    text.swap(pending_);
    if (!text.empty())
        sink_(text, ended);
}

Channel channel_of_mode(int mode) {
    switch (mode) {
    case ADC_MODE_TEMP:
        return Channel::Pt100;
    case ADC_MODE_EXTREF:
        return Channel::Extref;
    case ADC_MODE_AIN1:
        return Channel::Ain1;
    case ADC_MODE_AIN0:
        return Channel::Ain0;
    case ADC_MODE_INTERNAL_TEMPERATURE:
        return Channel::ConverterTemperature;
    case ADC_MODE_UNAP:
        return Channel::Supply;
    case ADC_MODE_UREF:
        return Channel::Reference;
    }
    return Channel::None;
}

const char *channel_name(Channel c) {
    switch (c) {
    case Channel::None:
        return "";
    case Channel::Pt100:
        return "pt100";
    case Channel::Extref:
        return "extref";
    case Channel::Ain0:
        return "ain0";
    case Channel::Ain1:
        return "ain1";
    case Channel::Supply:
        return "supply";
    case Channel::Reference:
        return "reference";
    case Channel::ConverterTemperature:
        return "converter-temperature";
    }
    return "";
}

const char *channel_title(Channel c) {
    switch (c) {
    case Channel::None:
        return "";
    case Channel::Pt100:
        return "PT100";
    case Channel::Extref:
        return "Extern reference";
    case Channel::Ain0:
        return "AIN0 to AVSS";
    case Channel::Ain1:
        return "AIN1 to AVSS";
    case Channel::Supply:
        return "Supply voltage";
    case Channel::Reference:
        return "Reference voltage";
    case Channel::ConverterTemperature:
        return "Converter temperature";
    }
    return "";
}

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::Report:
        return "report";
    case Kind::Error:
        return "error";
    case Kind::Header:
        return "header";
    case Kind::PowerOn:
        return "power-on";
    case Kind::Partial:
        return "partial";
    case Kind::Noise:
        return "noise";
    case Kind::Unknown:
        return "unknown";
    }
    return "";
}

const char *verdict_name(Verdict v) {
    switch (v) {
    case Verdict::None:
        return "";
    case Verdict::InRange:
        return "in-range";
    case Verdict::OutOfRange:
        return "out-of-range";
    case Verdict::VeryHigh:
        return "very-high";
    case Verdict::VeryLow:
        return "very-low";
    case Verdict::OpenOrShort:
        return "open-or-short";
    case Verdict::SpiError:
        return "spi-error";
    }
    return "";
}

const char *unit_of(Channel c) {
    return c == Channel::Pt100 || c == Channel::ConverterTemperature ? "dC" : "V";
}

std::string_view main_value(const Line &line) {
    return line.channel == Channel::Pt100 || line.channel == Channel::ConverterTemperature
               ? line.degc
               : line.volt;
}

Window window_of(Channel c) {
    // The firmware judges raw samples; these are the same bounds in the printed units.
    constexpr double extref = ADC_U_REF / ADC_PRECISION / ADC_GAIN;
    constexpr double internal = ADC_U_REF_INTER / ADC_PRECISION;
    constexpr double monitor = internal * 4.0; // the supply and reference monitors divide by 4
    switch (c) {
    case Channel::Pt100:
        // The temperatures of the first samples outside ADC_LIMIT_MIN and ADC_LIMIT_MAX.
        return {-80.0894, 292.5447};
    case Channel::Extref:
        return {ADC_EXTREF_MIN * extref, ADC_EXTREF_MAX * extref};
    case Channel::Ain0:
        return {ADC_AIN0_MIN * internal, ADC_AIN0_MAX * internal};
    case Channel::Ain1:
        return {ADC_AIN1_MIN * internal, ADC_AIN1_MAX * internal};
    case Channel::Supply:
        return {ADC_UNAP_MIN * monitor, ADC_UNAP_MAX * monitor};
    case Channel::Reference:
        return {ADC_UREF_MIN * monitor, ADC_UREF_MAX * monitor};
    case Channel::ConverterTemperature:
        // -60 degC is still normal, +100 degC already very high.
        return {-(TEMP_MINUS_SIXTY * TEMP_STEP), 3200 * TEMP_STEP};
    case Channel::None:
        break;
    }
    return {NAN, NAN};
}

double number(std::string_view printed) {
    while (!printed.empty() && printed.front() == ' ')
        printed.remove_prefix(1);
    bool negative = false;
    if (!printed.empty() && (printed.front() == '+' || printed.front() == '-')) {
        negative = printed.front() == '-';
        printed.remove_prefix(1);
    }
    double v = NAN;
    auto [end, ec] = std::from_chars(printed.data(), printed.data() + printed.size(), v);
    if (ec != std::errc() || end != printed.data() + printed.size() || printed.empty())
        return NAN;
    return negative ? -v : v;
}

} // namespace report
