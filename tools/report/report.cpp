#include "report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace report {

namespace {

// A form of the profile as the reader matches it, with what a whole match means.
struct Form {
    const char *pattern;
    Kind kind;
    Channel channel;
    Verdict verdict;
    profile::Sign sign = profile::Sign::Any;
};

// Every line the firmware prints: each channel's reports, then the error lines, the SPI error,
// the headers and the start-up line.
std::vector<Form> build_forms() {
    const auto &modes = profile::modes();
    std::vector<Form> forms;
    for (size_t i = 0; i < modes.size(); ++i)
        for (const auto &f : modes[i].reports)
            forms.push_back({f.pattern, Kind::Report, static_cast<int>(i), f.verdict, f.sign});
    for (size_t i = 0; i < modes.size(); ++i)
        for (const auto &f : modes[i].errors)
            forms.push_back({f.pattern, Kind::Error, static_cast<int>(i), f.verdict, f.sign});
    forms.push_back(
        {profile::kSpiErrorLine.pattern, Kind::Error, kNoChannel, profile::kSpiErrorLine.verdict});
    for (size_t i = 0; i < modes.size(); ++i)
        if (modes[i].header)
            forms.push_back({modes[i].header, Kind::Header, static_cast<int>(i), Verdict::None});
    forms.push_back({profile::kPowerOnLine, Kind::PowerOn, kNoChannel, Verdict::None});
    return forms;
}

// Built once, on the first call. The patterns are the profile's own pointers, so its rows must
// stay in place.
const std::vector<Form> &forms() {
    static const std::vector<Form> all = build_forms();
    return all;
}

// A cut line is one that follows a form for at least this many characters.
constexpr size_t kPartialMatch = 4;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Upper-case digits end the run, as the firmware prints lower case: of "7B" only the 7 is taken.
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Index of the first character from `at` on that fails `pred`. It equals `at` for an empty run,
// which is how field() notices missing digits.
size_t run_of(std::string_view s, size_t at, bool (*pred)(char)) {
    size_t i = at;
    while (i < s.size() && pred(s[i]))
        ++i;
    return i;
}

// Prefix: the text ran out while it still followed the form. Fail: a character contradicted the
// form, or text was left over behind it.
enum class Match { Whole, Prefix, Fail };

struct Outcome {
    Match match;
    size_t reached; // characters of the text that followed the form
};

// Reads one field at `at` in the exact form printf gives it; returns its end, or npos if the
// text breaks it. Then `stop` is where it broke, and `ended` is set when the text ran out
// inside the field.
size_t field(char type, std::string_view s, size_t at, size_t &stop, bool &ended) {
    constexpr size_t npos = std::string_view::npos;
    size_t i = at;
    auto out = [&](size_t j) {
        stop = j;
        ended = j >= s.size();
        return npos;
    };
    // Digits as printf writes a number: no leading zero but for zero itself.
    auto digits = [&](size_t from, bool (*pred)(char)) {
        size_t end = run_of(s, from, pred);
        if (end - from > 1 && s[from] == '0')
            return from + 1; // breaks after the zero
        return end;
    };
    switch (type) {
    case 'D':
    case 'H': {
        // "%+4.0f" and "%4x": padded with blanks on the left to four characters.
        i = run_of(s, i, [](char c) { return c == ' '; });
        const size_t blanks = i - at;
        const size_t value = i;
        if (type == 'D') {
            if (i >= s.size() || (s[i] != '+' && s[i] != '-'))
                return out(i);
            ++i;
        }
        size_t end = digits(i, type == 'D' ? is_digit : is_hex);
        if (end == i || (end < s.size() && (type == 'D' ? is_digit : is_hex)(s[end])))
            return out(end);
        const size_t width = end - value;
        if (blanks != (width < 4 ? 4 - width : 0))
            return out(end >= s.size() ? end : at);
        return end;
    }
    case 'T':
    case 'V':
        if (i >= s.size() || (s[i] != '+' && s[i] != '-'))
            return out(i);
        ++i;
        [[fallthrough]];
    case 'R': {
        // "%4.4f" and "%+4.4f": never shorter than four characters, so never padded.
        size_t end = digits(i, is_digit);
        if (end == i || end >= s.size() || s[end] != '.')
            return out(end);
        size_t frac = run_of(s, end + 1, is_digit);
        if (frac - end - 1 != static_cast<size_t>(profile::kDecimals))
            return out(std::min(frac, end + 1 + profile::kDecimals));
        return frac;
    }
    }
    return npos;
}

// Walks pattern and text side by side. With a null `line` it only tells how far the text follows
// the form; otherwise it stores the fields too, and these may be half filled when the result is
// not Whole.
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
                    // from_chars accepts no leading '+', so reading starts behind the sign and a
                    // minus is applied afterwards. A magnitude above 2147483647 does not fit and
                    // fails the match.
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

// How far a printed value may lie from the exact one: half its last digit, and a little for
// the host's arithmetic, which may round differently from the firmware's in the last bit.
const double kRounding = 0.5 * std::pow(10.0, -profile::kDecimals) + 1e-9;

// `printed` is what printf makes of `exact`: the value within its rounding, and the sign
// printf gives it ("-0.0000" is a small negative value, zero prints "+0.0000").
bool prints(std::string_view printed, double exact) {
    const double p = number(printed);
    if (std::isnan(p) || std::fabs(p - exact) > kRounding)
        return false;
    return (printed.front() == '-') == (exact < 0);
}

double degc_of(const profile::Fit &f, double r) {
    if (r > f.zero_low && r < f.zero_high)
        return 0.0;
    double den = f.c[7] * r;
    den = den + f.c[6];
    den = den * r;
    den = den + f.c[5];
    den = den * r;
    den = den + 1.0;
    double num = f.c[4] * r;
    num = num + f.c[3];
    num = num * r;
    num = num + f.c[2];
    num = num * r;
    num = num + f.c[1];
    num = num * r;
    return num / den + f.c[0];
}

// Every value the line prints is what the firmware prints for converter code `code`.
bool prints_code(const profile::Mode &m, const Line &l, int64_t code) {
    const double c = static_cast<double>(code);
    const double ohm = c * m.scales.ohm;
    if (!l.ohm.empty() && !(m.scales.ohm != 0 && prints(l.ohm, ohm)))
        return false;
    if (!l.volt.empty() && !(m.scales.volt != 0 && prints(l.volt, c * m.scales.volt)))
        return false;
    if (!l.degc.empty()) {
        double t = 0;
        if (m.scales.degc != 0)
            t = c * m.scales.degc;
        else if (m.degc_of_ohm && m.scales.ohm != 0)
            t = degc_of(*m.degc_of_ohm, ohm);
        else
            return false;
        if (!prints(l.degc, t))
            return false;
    }
    return true;
}

// The codes a form stands for: the verdict's side of the mode's range and the form's sign.
struct Span {
    int64_t low, high; // both included; empty when low > high
};
std::vector<Span> spans_of(const Form &f, const profile::Mode &m) {
    int64_t low = m.codes.low, high = m.codes.high;
    if (f.sign == profile::Sign::NotNegative)
        low = std::max<int64_t>(low, 0);
    if (f.sign == profile::Sign::Negative)
        high = std::min<int64_t>(high, -1);
    const int64_t in_low = m.in_range.low + 1, in_high = m.in_range.high - 1;
    switch (f.verdict) {
    case Verdict::InRange:
        return {{std::max(low, in_low), std::min(high, in_high)}};
    case Verdict::OutOfRange:
        return {{low, std::min(high, in_low - 1)}, {std::max(low, in_high + 1), high}};
    case Verdict::VeryHigh:
        return {{std::max(low, in_high + 1), high}};
    case Verdict::VeryLow:
        return {{low, std::min(high, in_low - 1)}};
    default:
        return {{low, high}};
    }
}

// The line's fields agree with each other and with a code the firmware prints in this form.
bool agrees(const Form &f, const Line &l) {
    if (f.channel == kNoChannel)
        return true;
    const profile::Mode &m = mode_of(f.channel);
    const std::vector<Span> spans = spans_of(f, m);
    auto allowed = [&](int64_t code) {
        for (const Span &s : spans)
            if (code >= s.low && code <= s.high)
                return true;
        return false;
    };
    if (l.has_sample) {
        // The printed sample is the code's magnitude; the form tells its sign.
        const int64_t code = f.sign == profile::Sign::Negative ? -int64_t{l.sample} : l.sample;
        return allowed(code) && prints_code(m, l, code);
    }
    // An error line prints its value alone: some code of its side must print it.
    const std::string_view v = !l.volt.empty() ? l.volt : l.degc;
    if (v.empty())
        return l.ohm.empty();
    const double scale = !l.volt.empty() ? m.scales.volt : m.scales.degc;
    const double value = number(v);
    if (scale <= 0 || std::isnan(value) || !l.ohm.empty())
        return false;
    for (const Span &s : spans) {
        double low = std::ceil((value - kRounding) / scale);
        double high = std::floor((value + kRounding) / scale);
        low = std::max(low, static_cast<double>(s.low));
        high = std::min(high, static_cast<double>(s.high));
        for (double c = low; c <= high; ++c) {
            if (prints_code(m, l, static_cast<int64_t>(c)))
                return true;
            if (c - low > 2 && high - c > 2)
                c = high - 2; // the ends tell it; codes between them print it too
        }
    }
    return false;
}

Line garbled(Channel c) {
    Line line;
    line.kind = Kind::Garbled;
    line.channel = c;
    return line;
}

} // namespace

Line parse_line(std::string_view text) {
    // The longest partial match names the channel of a garbled line, when only one form has
    // it; a line in a form whose values disagree is that form's channel.
    size_t best = 0;
    Channel best_channel = kNoChannel;
    bool prefix = false, disagrees = false;
    for (const Form &form : forms()) {
        Outcome o = match(form, text, nullptr);
        if (o.match == Match::Whole) {
            Line line;
            line.kind = form.kind;
            line.channel = form.channel;
            line.verdict = form.verdict;
            bool good = match(form, text, &line).match == Match::Whole;
            if (good && line.has_sample) {
                uint32_t hex = 0;
                auto [end, ec] =
                    std::from_chars(line.sample_hex.data(),
                                    line.sample_hex.data() + line.sample_hex.size(), hex, 16);
                // A digit changed on the line shows as a sample that disagrees with itself.
                good = ec == std::errc() &&
                       end == line.sample_hex.data() + line.sample_hex.size() &&
                       static_cast<int64_t>(hex) == line.sample;
            }
            if (good && agrees(form, line))
                return line;
            if (!disagrees)
                best_channel = form.channel;
            disagrees = true;
            continue;
        }
        if (disagrees)
            continue;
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
            best_channel = kNoChannel;
        }
    }
    return garbled(disagrees || prefix || best >= kPartialMatch ? best_channel : kNoChannel);
}

Line parse_unended(std::string_view text) {
    return garbled(parse_line(text).channel);
}

// A line may span calls: whatever follows the last line end waits in pending_. LF and CR both end
// a line and empty ones are dropped, so LF CR CR yields one line.
void LineSplitter::feed(std::string_view bytes) {
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r')
            continue;
        // Only a line feed after a lost one, or a carriage return, can end a line here:
        // the firmware never prints either inside a line.
        const std::string_view tail = bytes.substr(start, i - start);
        // A short line lying wholly inside `bytes` goes to the sink uncopied, so the view is good
        // only while the caller's buffer is.
        if (pending_.empty() && tail.size() < kMaxLine) {
            if (!tail.empty())
                sink_(tail, true);
        } else {
            pending_.append(tail);
            // Of 600 characters, 512 are handed on unended here and 88 follow as ended. Exactly
            // 512 leave nothing for emit(true).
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
        // Set aside first, because emit() empties pending_.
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
    // The text moves to a local, so pending_ is already empty when the sink runs and the view dies
    // when emit returns.
    text.swap(pending_);
    if (!text.empty())
        sink_(text, ended);
}

int channel_count() {
    return static_cast<int>(profile::modes().size());
}

Channel channel_of_mode(int mode) {
    const profile::Mode *m = profile::mode(mode);
    return m ? static_cast<int>(profile::place_of(*m)) : kNoChannel;
}

Channel channel_named(std::string_view name) {
    const auto &modes = profile::modes();
    for (size_t i = 0; i < modes.size(); ++i)
        if (name == modes[i].name)
            return static_cast<int>(i);
    return kNoChannel;
}

const profile::Mode &mode_of(Channel c) {
    return profile::modes()[static_cast<size_t>(c)];
}

const char *channel_name(Channel c) {
    return c == kNoChannel ? "" : mode_of(c).name;
}

const char *channel_title(Channel c) {
    return c == kNoChannel ? "" : mode_of(c).title;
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
    case Kind::Garbled:
        return "garbled";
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
    return c == kNoChannel ? "" : mode_of(c).unit;
}

std::string_view main_value(const Line &line) {
    if (line.channel == kNoChannel)
        return line.volt;
    return std::string_view(unit_of(line.channel)) == "dC" ? line.degc : line.volt;
}

Window window_of(Channel c) {
    if (c == kNoChannel)
        return {NAN, NAN};
    return mode_of(c).window;
}

// The sign is taken off by hand because from_chars rejects '+'. The rest must be used up to the
// last character: "  +0" gives 0, "24.9x" gives NaN.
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
