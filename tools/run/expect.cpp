/*
 * Judges a run's serial bytes and LED changes against a list of expectations while the run goes
 * on, then turns the results into messages and a JUnit report. Judge matches each byte against the
 * wanted and unwanted texts, and gathers the bytes into lines that line() checks for reports and
 * verdicts. LED levels and missing events are judged when a deadline passes. Every pass or failure
 * goes through decide(), which settles an expectation once. Events must come in time order, and
 * finish() settles what is still open before cases_of() and junit_xml() write it down.
 */
#include "expect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace expect {

namespace {

// A line longer than this is not compared for the nearest text: no report is that long.
constexpr size_t kNearestLimit = 512;

// Edits (insertions, deletions, substitutions) that make `pattern` appear somewhere in `text`.
// For a pattern of up to 64 bytes, Myers' bit-parallel search (J. ACM 46(3), 1999): one pass
// over the text, a word of the dynamic programme's column at a time; `peq` holds each byte
// value's places in the pattern.
size_t distance_within(std::string_view pattern, const std::vector<uint64_t> &peq,
                       std::string_view text) {
    // The pattern must hold 1 to 64 bytes, one bit for each; bit m - 1 stands for the bottom row,
    // the cost of the whole pattern. For "ab" in "b" the score starts at 2 and falls to 1 at the
    // 'b': only the 'a' is missing.
    const size_t m = pattern.size();
    const uint64_t high = uint64_t{1} << (m - 1);
    // A bit set in pv means that row costs one more than the row above it, in mv one less. Before
    // any text the costs count up from 0 to m, so pv has all m bits set. Shifting a 64-bit word by
    // 64 is undefined, hence the case of its own.
    uint64_t pv = m == 64 ? ~uint64_t{0} : (uint64_t{1} << m) - 1, mv = 0;
    size_t score = m, best = m;
    for (unsigned char c : text) {
        const uint64_t eq = peq[c];
        const uint64_t xv = eq | mv;
        const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        uint64_t ph = mv | ~(xh | pv);
        uint64_t mh = pv & xh;
        // ph and mh mark the rows whose cost rises or falls by one with this byte. The bottom row
        // must be read before the shifts below move each bit to the next row.
        if (ph & high)
            ++score;
        else if (mh & high)
            --score;
        // The pattern may start anywhere in the text: the top row stays 0.
        ph <<= 1;
        mh <<= 1;
        pv = mh | ~(xv | ph);
        mv = ph & xv;
        best = std::min(best, score);
    }
    return best;
}

// The same by the whole table, for a longer pattern.
size_t distance_within(std::string_view pattern, std::string_view text) {
    // row[j] is the least number of edits that fit the pattern's first i - 1 bytes to a piece of
    // text ending at j. The zeros of the first row let that piece start anywhere, and two rows are
    // enough because each depends only on the one before.
    std::vector<size_t> row(text.size() + 1, 0), next(text.size() + 1);
    for (size_t i = 1; i <= pattern.size(); ++i) {
        next[0] = i;
        for (size_t j = 1; j <= text.size(); ++j) {
            const size_t change = row[j - 1] + (pattern[i - 1] == text[j - 1] ? 0 : 1);
            next[j] = std::min({change, row[j] + 1, next[j - 1] + 1});
        }
        row.swap(next);
    }
    // The least cost of the last row lets the match end anywhere; with an empty text it is the
    // pattern's length.
    return *std::min_element(row.begin(), row.end());
}

// %g keeps six significant digits and drops trailing zeros: 2.50 gives "2.5", 10.0 gives "10".
std::string number_text(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%g", v);
    return s;
}

// Times are in nanoseconds, so the factor 1e-9 turns 2500000000 into "2.5 s".
std::string span_text(const Expectation &e) {
    return "from " + number_text(static_cast<double>(e.from) * 1e-9) + " s to " +
           number_text(static_cast<double>(e.to) * 1e-9) + " s";
}

// Makes any bytes fit for both attributes and element text. A carriage return comes out as \x0d
// and a byte 0xb0 as \xb0, so the result is plain ASCII whatever the line carried.
std::string xml_escaped(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // XML 1.0 takes no control characters but tab and line ends; bytes above ASCII
            // need not be UTF-8 on a serial line.
            if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}

} // namespace

const char *led_name(Led led) {
    return led == Led::Green ? "green" : "red";
}

const char *verdict_class_name(VerdictClass v) {
    switch (v) {
    case VerdictClass::InRange:
        return "in-range";
    case VerdictClass::OutOfRange:
        return "out-of-range";
    case VerdictClass::Error:
        break;
    }
    return "error";
}

// A report without a verdict counts as in range, so it satisfies an in-range expectation; a fault
// of the sensor or of its bus is an error, not a value out of range.
VerdictClass class_of(report::Verdict v) {
    switch (v) {
    case report::Verdict::InRange:
    case report::Verdict::None:
        return VerdictClass::InRange;
    case report::Verdict::OutOfRange:
    case report::Verdict::VeryHigh:
    case report::Verdict::VeryLow:
        return VerdictClass::OutOfRange;
    case report::Verdict::OpenOrShort:
    case report::Verdict::SpiError:
        break;
    }
    return VerdictClass::Error;
}

// Backslashes and quotes are escaped as well, so that a text put between quotes in a message stays
// on one line and can be read back without doubt.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string seconds_text(Time t) {
    char s[32];
    std::snprintf(s, sizeof s, "%.3f s", static_cast<double>(t) * 1e-9);
    return s;
}

std::string expected_text(const Expectation &e) {
    const std::string name = report::channel_name(e.channel);
    switch (e.kind) {
    case Kind::Serial:
        return "expected \"" + escaped(e.text) + "\" by " +
               number_text(static_cast<double>(e.to) * 1e-9) + " s";
    case Kind::NoSerial:
        return "expected no \"" + escaped(e.text) + "\" " +
               (e.until_end ? std::string("in the run") : span_text(e));
    case Kind::Led:
        return std::string("expected the ") + led_name(e.led) + " LED " + (e.on ? "on" : "off") +
               " at " + number_text(static_cast<double>(e.to) * 1e-9) + " s";
    case Kind::Report:
        return "expected every " + name + " report " + span_text(e) + " within " +
               number_text(e.min) + " to " + number_text(e.max) + " " + report::unit_of(e.channel) +
               ", and at least one";
    case Kind::Verdict:
        return "expected every " + name + " report " + span_text(e) + " " +
               verdict_class_name(e.verdict) + ", and at least one";
    }
    return "";
}

// The results, watches and pending count take their size from list_ after the move, so list_ must
// be declared before them in the class. The splitter's callback holds `this` and stamps each line
// with now_, which byte() sets before it feeds the splitter.
Judge::Judge(std::vector<Expectation> list)
    : list_(std::move(list)), results_(list_.size()), watches_(list_.size()),
      pending_(list_.size()),
      splitter_([this](std::string_view text, bool ended) { line(text, ended, now_); }) {
    for (size_t i = 0; i < list_.size(); ++i) {
        const Expectation &e = list_[i];
        watching_bytes_ = true;
        if (e.kind == Kind::Serial || e.kind == Kind::NoSerial) {
            texts_.push_back(i);
            // Only a wanted text needs a nearest line for its failure message. A text of more than
            // 64 bytes keeps an empty peq, by which line() knows to use the whole table.
            if (e.kind == Kind::Serial && e.text.size() <= 64) {
                std::vector<uint64_t> &peq = watches_[i].peq;
                peq.assign(256, 0);
                for (size_t k = 0; k < e.text.size(); ++k)
                    peq[static_cast<unsigned char>(e.text[k])] |= uint64_t{1} << k;
            }
            // f[k] is the length of the longest proper prefix of the text that also ends at place
            // k: "abab" gives 0, 0, 1, 2. It lets byte() go on after a mismatch without looking at
            // earlier bytes again.
            std::vector<size_t> &f = watches_[i].fail;
            f.assign(e.text.size(), 0);
            for (size_t k = 1, j = 0; k < e.text.size(); ++k) {
                while (j > 0 && e.text[k] != e.text[j])
                    j = f[j - 1];
                if (e.text[k] == e.text[j])
                    ++j;
                f[k] = j;
            }
        }
        next_deadline_ = std::min(next_deadline_, e.to);
    }
}

// The first decision stands; later calls for the same expectation do nothing. `saw` is used only
// in the message of a failure.
void Judge::decide(size_t i, State s, Time t, const std::string &saw) {
    Result &r = results_[i];
    if (r.state != State::Pending)
        return;
    r.state = s;
    r.at = t;
    --pending_;
    if (s == State::Failed)
        r.message = list_[i].where + ": " + expected_text(list_[i]) + "; saw " + saw;
    // Only the loss of an expectation that held the earliest deadline can move it. The state is
    // already set above, so the search leaves this one out but still finds another with the same
    // deadline.
    if (list_[i].to == next_deadline_) {
        next_deadline_ = chip::kNever;
        for (size_t k = 0; k < list_.size(); ++k)
            if (results_[k].state == State::Pending)
                next_deadline_ = std::min(next_deadline_, list_[k].to);
    }
    // Called last, when the result, count and deadline agree, because the callback may call
    // stop(); the loops that call decide() therefore test stopped_ on each turn.
    if (on_decided && (s == State::Failed || (s == State::Met && list_[i].ends_run)))
        on_decided(i);
}

// An event exactly at a deadline still counts: with a deadline of 5, an event at 5 settles nothing
// beforehand, while one at 6 first judges everything due up to 5.
void Judge::pass_deadlines_before(Time t) {
    if (t > next_deadline_)
        advance(t - 1);
}

// Settles every open expectation due by t, so all bytes and LED changes up to and including t must
// have been given before. Results are dated by their deadline, not by t.
void Judge::advance(Time t) {
    if (stopped_ || t < next_deadline_)
        return;
    for (size_t i = 0; i < list_.size() && !stopped_; ++i) {
        const Expectation &e = list_[i];
        if (results_[i].state != State::Pending || e.to > t)
            continue;
        Watch &w = watches_[i];
        const std::string name = report::channel_name(e.channel);
        switch (e.kind) {
        case Kind::Serial:
            if (w.nearest == SIZE_MAX)
                decide(i, State::Failed, e.to, "nothing on the line");
            else
                decide(i, State::Failed, e.to,
                       "nearest \"" + escaped(w.nearest_line) + "\" at " +
                           seconds_text(w.nearest_at));
            break;
        case Kind::NoSerial:
            decide(i, State::Met, e.to);
            break;
        case Kind::Led: {
            const int k = static_cast<int>(e.led);
            if (led_[k] == e.on)
                decide(i, State::Met, e.to);
            else
                decide(i, State::Failed, e.to,
                       std::string("it ") + (led_[k] ? "on" : "off") + " (since " +
                           seconds_text(led_since_[k]) + ")");
            break;
        }
        case Kind::Report:
        case Kind::Verdict:
            // Bad lines have already failed the expectation in line(), so one still open here
            // lacks at most a first report.
            if (w.lines > 0)
                decide(i, State::Met, e.to);
            else
                decide(i, State::Failed, e.to, "no " + name + " report in the span");
            break;
        }
    }
}

// Deadlines before t are judged first, so that this byte cannot satisfy an expectation that was
// already over.
void Judge::byte(char c, Time t) {
    pass_deadlines_before(t);
    now_ = t;
    const bool ends = c == '\n' || c == '\r';
    for (size_t k = 0; k < texts_.size() && !stopped_;) {
        const size_t i = texts_[k];
        const Expectation &e = list_[i];
        Watch &w = watches_[i];
        // Settled texts are dropped here rather than in decide(), which may be running inside this
        // loop; k stays, as the next entry has moved into its place.
        if (results_[i].state != State::Pending) {
            texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        ++k;
        while (w.matched > 0 && c != e.text[w.matched])
            w.matched = w.fail[w.matched - 1];
        if (c == e.text[w.matched])
            ++w.matched;
        if (w.matched < e.text.size())
            continue;
        // Falling back after a full match keeps overlapping matches in view. This matters for an
        // unwanted text seen before its span, which is passed over while the search goes on; what
        // counts is the time of the text's last byte.
        w.matched = w.fail[w.matched - 1];
        if (e.kind == Kind::Serial)
            decide(i, State::Met, t);
        else if (t >= e.from)
            decide(i, State::Failed, t,
                   "it at " + seconds_text(t) + " in \"" +
                       escaped(chunk_ + (ends ? "" : std::string(1, c))) + "\"");
    }
    if (stopped_)
        return;
    chunk_.push_back(c);
    // A line is handed on at its end, or at the length limit so that chunk_ cannot grow without
    // bound.
    if (ends || chunk_.size() >= report::LineSplitter::kMaxLine) {
        splitter_.feed(chunk_);
        chunk_.clear();
    }
}

// Fails reports and verdicts at once on a bad line, but leaves passing them to advance(), since a
// later line may still be bad. For a wanted text it only records the nearest line.
void Judge::line(std::string_view text, bool ended, Time t) {
    const report::Line parsed = ended ? report::parse_line(text) : report::parse_unended(text);
    const bool channel_line =
        parsed.kind == report::Kind::Report || parsed.kind == report::Kind::Error;
    for (size_t i = 0; i < list_.size() && !stopped_; ++i) {
        const Expectation &e = list_[i];
        if (results_[i].state != State::Pending)
            continue;
        Watch &w = watches_[i];
        if (e.kind == Kind::Serial) {
            if (text.size() > kNearestLimit)
                continue;
            const size_t d = w.peq.empty() ? distance_within(e.text, text)
                                           : distance_within(e.text, w.peq, text);
            // The strict comparison keeps the earliest of equally near lines.
            if (d < w.nearest) {
                w.nearest = d;
                w.nearest_line = text;
                w.nearest_at = t;
            }
            continue;
        }
        if ((e.kind != Kind::Report && e.kind != Kind::Verdict) || parsed.channel != e.channel ||
            t < e.from)
            continue;
        const std::string where = " at " + seconds_text(t);
        // A line of the channel that the reader cannot take for one the board prints (cut,
        // noisy, its values disagreeing) is no report of a value or a verdict.
        if (parsed.kind == report::Kind::Garbled) {
            decide(i, State::Failed, t, "a garbled line \"" + escaped(text) + "\"" + where);
            continue;
        }
        if (!channel_line)
            continue;
        ++w.lines;
        if (e.kind == Kind::Report) {
            const std::string_view v = report::main_value(parsed);
            const double value = report::number(v);
            // Both limits are within the range. A missing value or one that is not a number fails
            // too, quoted as the whole line.
            if (v.empty() || std::isnan(value))
                decide(i, State::Failed, t, "\"" + escaped(text) + "\"" + where);
            else if (!(value >= e.min && value <= e.max))
                decide(i, State::Failed, t,
                       std::string(v) + " " + report::unit_of(e.channel) + where);
        } else if (class_of(parsed.verdict) != e.verdict) {
            decide(i, State::Failed, t,
                   std::string(report::verdict_name(parsed.verdict)) + where + " (\"" +
                       escaped(text) + "\")");
        }
    }
}

// Earlier deadlines are judged against the old level before it changes. Repeating the same level
// leaves led_since_ alone, so a message names the real change.
void Judge::on_led(Led led, bool on, Time t) {
    if (stopped_)
        return;
    pass_deadlines_before(t);
    const int k = static_cast<int>(led);
    if (led_[k] != on)
        led_since_[k] = t;
    led_[k] = on;
}

// Expectations that last until the end get `end` as their deadline, and next_deadline_ must follow
// or advance() would return early. What is still open after that was due later than the end: a
// text expected by 10 s in a run that ended at 4 s fails with `why`.
void Judge::finish(Time end, const std::string &why) {
    if (stopped_)
        return;
    for (size_t i = 0; i < list_.size(); ++i)
        if (list_[i].until_end && results_[i].state == State::Pending) {
            list_[i].to = end;
            next_deadline_ = std::min(next_deadline_, end);
        }
    advance(end);
    for (size_t i = 0; i < list_.size() && !stopped_; ++i)
        if (results_[i].state == State::Pending)
            decide(i, State::Failed, end, why + " at " + seconds_text(end));
}

// Open expectations become not judged without calling on_decided, so this can be called from that
// callback.
void Judge::stop() {
    for (size_t i = 0; i < list_.size(); ++i)
        if (results_[i].state == State::Pending) {
            results_[i].state = State::NotJudged;
            --pending_;
        }
    stopped_ = true;
}

size_t Judge::count(State s) const {
    return static_cast<size_t>(std::count_if(results_.begin(), results_.end(),
                                             [s](const Result &r) { return r.state == s; }));
}

// Takes in settled expectations too; equal times appear once, in rising order.
std::vector<Time> Judge::deadlines() const {
    std::vector<Time> out;
    for (const Expectation &e : list_)
        out.push_back(e.to);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Gives 0 for an empty list.
Time Judge::last_deadline() const {
    Time last = 0;
    for (const Expectation &e : list_)
        last = std::max(last, e.to);
    return last;
}

// A case with a failure counts as failed even if it also has a skip text, in the totals as in its
// element. Both suite elements carry the same totals.
std::string junit_xml(const std::string &suite, const std::string &classname,
                      const std::vector<Case> &cases, double seconds) {
    size_t failures = 0, skipped = 0;
    for (const Case &c : cases) {
        failures += !c.failure.empty();
        skipped += c.failure.empty() && !c.skipped.empty();
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", seconds);
    const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                               std::to_string(skipped) + "\" time=\"" + time + "\"";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + counts +
                      ">\n  <testsuite name=\"" + xml_escaped(suite) + "\"" + counts + ">\n";
    for (const Case &c : cases) {
        std::snprintf(time, sizeof time, "%.3f", c.seconds);
        out += "    <testcase classname=\"" + xml_escaped(classname) + "\" name=\"" +
               xml_escaped(c.name) + "\" time=\"" + time + "\"";
        if (!c.failure.empty())
            out += ">\n      <failure message=\"" + xml_escaped(c.failure) + "\">" +
                   xml_escaped(c.failure) + "</failure>\n    </testcase>\n";
        else if (!c.skipped.empty())
            out +=
                ">\n      <skipped message=\"" + xml_escaped(c.skipped) + "\"/>\n    </testcase>\n";
        else
            out += "/>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

std::vector<Case> cases_of(const Judge &judge) {
    std::vector<Case> out;
    for (size_t i = 0; i < judge.list().size(); ++i) {
        const Expectation &e = judge.list()[i];
        const Result &r = judge.results()[i];
        Case c;
        // A line of the file by its place; an option's by itself.
        c.name = e.line.compare(0, e.where.size(), e.where) == 0 ? e.line : e.where + ": " + e.line;
        // A wanted text or an LED is timed from the start of the run, the others from the start of
        // their span: a verdict from 2 s that fails at 5 s took 3 s. A run that ended before the
        // span began gives 0, not a negative time.
        const Time start = e.kind == Kind::Serial || e.kind == Kind::Led ? 0 : e.from;
        c.seconds = r.state == State::NotJudged || r.at < start
                        ? 0
                        : static_cast<double>(r.at - start) * 1e-9;
        if (r.state == State::Failed)
            c.failure = r.message;
        else if (r.state == State::NotJudged || r.state == State::Pending)
            c.skipped = "not judged: the run ended at an earlier failure";
        out.push_back(c);
    }
    return out;
}

} // namespace expect
