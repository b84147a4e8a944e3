/*
 * Matches text printed by the firmware against the forms of its profile and returns kind, channel,
 * verdict and printed values. LineSplitter cuts incoming bytes into lines and gives them to its
 * sink; parse_line is for a line that had its end, parse_unended for one that broke off. Both rest
 * on the list from forms(), which match() follows character by character and field by field. The
 * lookups below translate between channels, mode numbers and names through the profile's rows.
 * Parsed values stay views into the caller's text, which must outlive the Line.
 */
#include "report.h"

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
};

// Every line the firmware prints: each channel's reports, then the error lines, the SPI error,
// the headers and the start-up line.
std::vector<Form> build_forms() {
    // parse_line takes the first form that matches whole, so this order decides if two forms could
    // match the same line.
    const auto &modes = profile::modes();
    std::vector<Form> forms;
    for (size_t i = 0; i < modes.size(); ++i)
        for (const auto &f : modes[i].reports)
            forms.push_back({f.pattern, Kind::Report, channel_at(static_cast<int>(i)), f.verdict});
    for (size_t i = 0; i < modes.size(); ++i)
        for (const auto &f : modes[i].errors)
            forms.push_back({f.pattern, Kind::Error, channel_at(static_cast<int>(i)), f.verdict});
    forms.push_back({profile::kSpiErrorLine.pattern, Kind::Error, Channel::None,
                     profile::kSpiErrorLine.verdict});
    for (size_t i = 0; i < modes.size(); ++i)
        if (modes[i].header)
            forms.push_back(
                {modes[i].header, Kind::Header, channel_at(static_cast<int>(i)), Verdict::None});
    forms.push_back({profile::kPowerOnLine, Kind::PowerOn, Channel::None, Verdict::None});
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

// Reads one field at `at`; returns its end, or npos if the text breaks it. Then `stop` is
// where it broke, and `ended` is set when the text ran out inside the field.
size_t field(char type, std::string_view s, size_t at, size_t &stop, bool &ended) {
    constexpr size_t npos = std::string_view::npos;
    size_t i = at;
    // Running out of text at `j` later becomes a Prefix in match(), a wrong character there a
    // Fail.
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
        // Exactly four decimals are required. "+24.97" breaks at index 6, its end, and so counts
        // as cut short; "+24.97641" breaks at index 8, the fifth decimal, and fails.
        if (frac - end - 1 != 4)
            return out(frac < end + 5 ? frac : end + 5);
        return frac;
    }
    }
    // An unknown field letter leaves `stop` and `ended` as match() set them, which makes it a Fail
    // at the field's start. A pattern therefore cannot contain a literal percent sign.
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

// Tab passes; DEL and every byte from 0x80 up do not, so a line with such a byte is noise even if
// the rest is readable.
bool printable(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c >= 0x7f)
            return false;
    return true;
}

} // namespace

// Tries the forms until one matches whole, and only then fills in values. Failing that, the
// furthest match decides between Partial and Unknown.
Line parse_line(std::string_view text) {
    Line line;
    if (!printable(text)) {
        line.kind = Kind::Noise;
        return line;
    }
    // The longest partial match names the channel of a cut line, when only one form has it.
    size_t best = 0;
    Channel best_channel = Channel::None;
    // Set once a form has matched right to the end of the text; from then on only such forms
    // compete.
    bool prefix = false;
    for (const Form &form : forms()) {
        Outcome o = match(form, text, nullptr);
        if (o.match == Match::Whole) {
            line.kind = form.kind;
            line.channel = form.channel;
            line.verdict = form.verdict;
            // The first pass stored nothing, so forms that did not match leave no views behind in
            // `line`. This pass stores the fields and can still fail on a sample that is too
            // large.
            bool garbled = match(form, text, &line).match != Match::Whole;
            if (!garbled && line.has_sample) {
                // Decimal +123 agrees with hex 7b (7 * 16 + 11), while 7c would be 124 and make
                // the line noise. A form with %D needs %H as well: an empty sample_hex fails the
                // conversion.
                uint32_t hex = 0;
                auto [end, ec] =
                    std::from_chars(line.sample_hex.data(),
                                    line.sample_hex.data() + line.sample_hex.size(), hex, 16);
                // A digit changed on the line shows as a sample that disagrees with itself.
                garbled = ec != std::errc() || static_cast<int64_t>(hex) != line.sample;
            }
            if (garbled) {
                // A fresh Line, because `line` already carries the kind, channel and values of the
                // garbled text.
                Line noise;
                noise.kind = Kind::Noise;
                return noise;
            }
            return line;
        }
        const bool is_prefix = o.match == Match::Prefix;
        // Text that ends inside a form outranks a longer match that broke, so the first prefix
        // discards the best of the failed forms.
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
            // Forms of different channels got equally far, so the channel is open. Further ties
            // keep it None; only a longer match names one again.
            best_channel = Channel::None;
        }
    }
    // A prefix counts at any length, a failed match only from four characters. A known line of
    // that length with extra text behind it is thus Partial, not Unknown.
    if (prefix || best >= kPartialMatch) {
        line.kind = Kind::Partial;
        line.channel = best_channel;
    }
    return line;
}

// Even a whole match is demoted, since its last number may have lost digits: a sample ending in 12
// could have been 123. Only the channel is kept, not the values.
Line parse_unended(std::string_view text) {
    Line line = parse_line(text);
    if (line.kind == Kind::Noise || line.kind == Kind::Unknown)
        return line;
    Line cut;
    cut.kind = Kind::Partial;
    cut.channel = line.channel;
    return cut;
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
    return m ? channel_at(static_cast<int>(profile::place_of(*m))) : Channel::None;
}

Channel channel_named(std::string_view name) {
    const auto &modes = profile::modes();
    for (size_t i = 0; i < modes.size(); ++i)
        if (name == modes[i].name)
            return channel_at(static_cast<int>(i));
    return Channel::None;
}

// None would become index -1 and, after the cast, a huge subscript, so the callers below test for
// it first.
const profile::Mode &mode_of(Channel c) {
    return profile::modes()[static_cast<size_t>(index_of(c))];
}

const char *channel_name(Channel c) {
    return c == Channel::None ? "" : mode_of(c).name;
}

const char *channel_title(Channel c) {
    return c == Channel::None ? "" : mode_of(c).title;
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
    return c == Channel::None ? "" : mode_of(c).unit;
}

std::string_view main_value(const Line &line) {
    if (line.channel == Channel::None)
        return line.volt;
    // Compared as string_view because == on two char pointers would compare addresses, not text.
    return std::string_view(unit_of(line.channel)) == "dC" ? line.degc : line.volt;
}

Window window_of(Channel c) {
    // Comparisons with NaN are false, so no value lies inside this window.
    if (c == Channel::None)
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
