/*
 * Turns the text of a scenario into condition changes, fault spans, typed input and expectations,
 * and plays the changes onto a board. Each line is checked as it is read, through a LineParser
 * whose errors carry the file name, line number and text. What depends on several lines,
 * overlapping changes and the pairing of fault switches, is checked once all lines are in and
 * sorted by time. The result then takes two ways: faults and inputs are appended to the board's
 * options, while the changes are queued on the scheduler of an existing board.
 */
#include "scenario.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "board/board.h"
#include "input_file.h"
#include "profile.h"
#include "report.h"

namespace run {

namespace {

// Ties the word used in a scenario to its quantity, the limits a value may have (both included)
// and the unit shown in messages.
struct QuantityInfo {
    const char *name;
    Quantity quantity;
    double min, max;
    const char *unit;
};
// The ranges are those the front-end model stands for: the PT100's IEC 60751 range, the
// converter's supply and operating temperature ranges, widened to show faults.
constexpr QuantityInfo kQuantities[] = {
    {"temperature", Quantity::Temperature, -200.0, 850.0, "degC"},
    {"supply", Quantity::Supply, 2.0, 4.0, "V"},
    {"die", Quantity::Die, -40.0, 125.0, "degC"},
};

const QuantityInfo &info(Quantity q) {
    for (const auto &i : kQuantities)
        if (i.quantity == q)
            return i;
    // A quantity missing from the table gets the first row, so the returned reference is valid in
    // every case.
    return kQuantities[0];
}

// Gives a reference into `c`, so that the scheduled events can assign to the field that belongs to
// a quantity.
double &condition(devices::BoardConditions &c, Quantity q) {
    switch (q) {
    case Quantity::Supply:
        return c.avdd_volt;
    case Quantity::Die:
        return c.die_celsius;
    case Quantity::Temperature:
        // Leaves the switch for the shared return below, which also serves a value that matches no
        // case.
        break;
    }
    return c.pt100_celsius;
}

// The value of a change at time `t` within [from, to]; exact at both ends.
double value_at(const ConditionChange &c, chip::Time t) {
    // Besides giving v1 without rounding, this keeps a change with equal ends from dividing by
    // zero below.
    if (t >= c.to)
        return c.v1;
    // For a ramp from 20 to 40 between 10 s and 20 s, t = 15 s gives f = 0.5 and so the value 30.
    double f = static_cast<double>(t - c.from) / static_cast<double>(c.to - c.from);
    return c.v0 + (c.v1 - c.v0) * f;
}

// The ramp's updates strictly between its ends, each scheduling the next, so that a long ramp
// holds one event in the queue rather than thousands.
void schedule_inner(board::Board &board, const ConditionChange &c, chip::Time t) {
    // Stops the chain before the end of the ramp; the end value is set by an event of its own,
    // queued in start().
    if (t >= c.to)
        return;
    // The change is copied into the event, because the caller's object may be gone when it runs.
    // The board is held by reference and has to outlive its queue.
    board.scheduler.at(t, [&board, c, t] {
        condition(board.conditions, c.quantity) = value_at(c, t);
        // The next time is counted from `t`, so the updates stay on a fixed grid from the start of
        // the ramp.
        schedule_inner(board, c, t + kRampStep);
    });
}

// Checks the parts of one line; whatever does not fit ends in fail(), so a value that is returned
// has passed. It keeps references to the name and the line, and must not outlive either.
class LineParser {
  public:
    LineParser(const std::string &name, int number, const std::string &line)
        : name_(name), number_(number), line_(line) {}

    [[noreturn]] void fail(const std::string &why) const {
        throw OptionError(name_ + ":" + std::to_string(number_) + ": " + why + ": '" + line_ + "'");
    }

    double number(const std::string &word, const char *what) const {
        double v = 0;
        if (!parse_decimal(word, v))
            fail(std::string(what) + " '" + word + "' is not a number");
        return v;
    }

    chip::Time seconds(const std::string &word) const {
        double s = number(word, "time");
        // The upper limit also keeps the product below at 1e16 ns or less, which fits the 64-bit
        // result of llround.
        if (s < 0 || s > 1.0e7)
            fail("time '" + word + "' must be 0 to 1e7 seconds");
        // Rounded, not truncated, since a decimal fraction times 1e9 can land just under the whole
        // nanosecond. "1.5" becomes 1500000000.
        return static_cast<chip::Time>(std::llround(s * 1e9));
    }

    const QuantityInfo &quantity(const std::string &word) const {
        for (const auto &q : kQuantities)
            if (word == q.name)
                return q;
        fail("unknown quantity '" + word + "' (temperature, supply, die)");
    }

    double value(const QuantityInfo &q, const std::string &word) const {
        double v = number(word, q.name);
        // Written as a negated range test so that a NaN, for which both comparisons are false, is
        // refused too.
        if (!(v >= q.min && v <= q.max)) {
            std::ostringstream why;
            why << q.name << " " << word << " is out of range (" << q.min << " to " << q.max << " "
                << q.unit << ")";
            fail(why.str());
        }
        return v;
    }

    // The quoted text of a `type` step or a serial expectation, with its escapes decoded.
    std::string quoted(const std::string &rest, const char *what = "type",
                       const char *empty = "no characters to type") const {
        size_t open = rest.find_first_not_of(" \t");
        if (open == std::string::npos || rest[open] != '"')
            fail(std::string(what) + " needs its text in double quotes");
        std::string text;
        size_t i = open + 1;
        // Stops at the first quote that is not part of an escape. decode_escape works from the
        // backslash at `i`, and an empty string from it means the escape was accepted.
        for (; i < rest.size() && rest[i] != '"'; ++i) {
            if (rest[i] != '\\') {
                text.push_back(rest[i]);
                continue;
            }
            const std::string why = decode_escape(rest, i, text, "\"");
            if (!why.empty())
                fail(why);
        }
        // Running off the end means no closing quote was met; otherwise `i` stands on it, and only
        // blanks may come after.
        if (i >= rest.size())
            fail("the text has no closing quote");
        if (rest.find_first_not_of(" \t", i + 1) != std::string::npos)
            fail("nothing may follow the closing quote");
        if (text.empty())
            fail(empty);
        return text;
    }

  private:
    const std::string &name_;
    int number_;
    const std::string &line_;
};

// The words of a line, and what follows the first `count` of them.
std::vector<std::string> first_words(const std::string &line, size_t count, std::string &rest) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    // The count is tested before the read, so that no word beyond `count` is taken from the stream
    // and lost to `rest`.
    while (out.size() < count && in >> word)
        out.push_back(word);
    // If the last word ended the line, getline fails without touching its string, and a caller
    // that reuses `rest` would see the text of an earlier call.
    rest.clear();
    std::getline(in, rest);
    return out;
}

// An `expect` line: what the board must show at an instant or over a span.
expect::Expectation parse_expectation(const LineParser &p, const std::string &line) {
    using expect::Kind;
    expect::Expectation e;
    // The search finds a character in any case, as parse_scenario comes here only for lines whose
    // first word is "expect".
    e.line = line.substr(line.find_first_not_of(" \t"));
    std::string rest;
    // Three words are enough to tell the forms apart. Each form then splits the line again with
    // its own count, so that `rest` begins right after its fixed words and quoted text keeps its
    // blanks.
    std::vector<std::string> w = first_words(line, 3, rest);
    const char *forms = "expected 'expect by SECONDS serial \"TEXT\"', 'expect at SECONDS led "
                        "green|red on|off' or 'expect from SECONDS to SECONDS no serial|serial|"
                        "report|verdict ...'";
    if (w.size() < 3)
        p.fail(forms);
    if (w[1] == "by") {
        std::vector<std::string> v = first_words(line, 4, rest);
        if (v.size() < 4 || v[3] != "serial")
            p.fail("expected 'expect by SECONDS serial \"TEXT\"'");
        e.kind = Kind::Serial;
        // Only the end of the span is set here; `from` keeps its default.
        e.to = p.seconds(v[2]);
        e.text = p.quoted(rest, "serial", "no text to expect");
        return e;
    }
    if (w[1] == "at") {
        std::vector<std::string> v = first_words(line, 6, rest);
        if (v.size() != 6 || v[3] != "led" || (v[4] != "green" && v[4] != "red") ||
            (v[5] != "on" && v[5] != "off") || rest.find_first_not_of(" \t") != std::string::npos)
            p.fail("expected 'expect at SECONDS led green|red on|off'");
        e.kind = Kind::Led;
        // An instant is stored as a span whose two ends are equal.
        e.from = e.to = p.seconds(v[2]);
        e.led = v[4] == "green" ? expect::Led::Green : expect::Led::Red;
        e.on = v[5] == "on";
        return e;
    }
    if (w[1] != "from")
        p.fail(forms);
    std::vector<std::string> v = first_words(line, 6, rest);
    if (v.size() < 6 || v[3] != "to")
        p.fail("expected 'expect from SECONDS to SECONDS WHAT ...'");
    e.from = p.seconds(v[2]);
    e.to = p.seconds(v[4]);
    if (e.to <= e.from)
        p.fail("the span must end after it starts");
    const std::string &what = v[5];
    // A plain "serial" is let in here only to get a message that points to the 'expect by' form.
    if (what == "serial" || what == "no") {
        if (what == "no") {
            // Splits once more at seven words, so that `rest` starts after "serial", where
            // quoted() looks for the opening quote.
            std::vector<std::string> x = first_words(line, 7, rest);
            if (x.size() < 7 || x[6] != "serial")
                p.fail("expected 'expect from SECONDS to SECONDS no serial \"TEXT\"'");
            e.kind = Kind::NoSerial;
        } else {
            p.fail("a span expects no serial text; 'expect by SECONDS serial \"TEXT\"' expects "
                   "one");
        }
        e.text = p.quoted(rest, "serial", "no text to expect");
        return e;
    }
    std::istringstream more(rest);
    std::vector<std::string> args;
    std::string word;
    while (more >> word)
        args.push_back(word);
    // The known channel names, joined with commas for the error message below.
    std::string channels;
    for (const auto &m : profile::modes())
        channels += std::string(channels.empty() ? "" : ", ") + m.name;
    auto channel = [&](const std::string &name) {
        const report::Channel c = report::channel_named(name);
        if (c == report::kNoChannel)
            p.fail("unknown channel '" + name + "' (" + channels + ")");
        return c;
    };
    if (what == "report") {
        if (args.size() != 3)
            p.fail("expected 'expect from SECONDS to SECONDS report CHANNEL MIN MAX'");
        e.kind = Kind::Report;
        e.channel = channel(args[0]);
        e.min = p.number(args[1], "minimum");
        e.max = p.number(args[2], "maximum");
        // Equal limits are allowed and ask for exactly one value.
        if (e.min > e.max)
            p.fail("the minimum " + args[1] + " is above the maximum " + args[2]);
        return e;
    }
    if (what == "verdict") {
        if (args.size() != 2)
            p.fail("expected 'expect from SECONDS to SECONDS verdict CHANNEL "
                   "in-range|out-of-range|error'");
        e.kind = Kind::Verdict;
        e.channel = channel(args[0]);
        if (args[1] == "in-range")
            e.verdict = expect::VerdictClass::InRange;
        else if (args[1] == "out-of-range")
            e.verdict = expect::VerdictClass::OutOfRange;
        else if (args[1] == "error")
            e.verdict = expect::VerdictClass::Error;
        else
            p.fail("unknown verdict '" + args[1] + "' (in-range, out-of-range, error)");
        return e;
    }
    // fail() does not return, so this path needs no return value.
    p.fail("unknown expectation '" + what + "' (no serial, report, verdict)");
}

// One 'on' or 'off' as written on its line. Switches are paired into spans only after all lines
// are read, and the line number is kept for errors found then.
struct FaultSwitch {
    chip::Time at;
    bool on;
    int line;
};

} // namespace

const char *quantity_name(Quantity quantity) {
    return info(quantity).name;
}

// Reads all lines first, then checks them against each other. Lines may therefore stand in any
// order of time; the first error found throws OptionError and nothing is returned.
Scenario parse_scenario(const std::string &contents, const std::string &name) {
    Scenario out;
    std::map<board::FaultKind, std::vector<FaultSwitch>> switches;
    std::vector<std::string> lines;
    std::istringstream in(contents);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline leaves the carriage return of a CRLF line end in place, where it would become
        // part of the last word.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines and comments are kept as well, so that line n is found at index n - 1 when a
        // later check fails.
        lines.push_back(line);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        LineParser p(name, number, line);
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word, head;
        words >> head;
        if (head == "expect") {
            expect::Expectation e = parse_expectation(p, line);
            e.where = name + ":" + std::to_string(number);
            out.expectations.push_back(std::move(e));
            continue;
        }
        if (head == "at") {
            std::string time_word, what;
            words >> time_word >> what;
            // An empty `what` also covers a line that has no time at all.
            if (what.empty())
                p.fail("expected 'at SECONDS WHAT ...'");
            chip::Time at = p.seconds(time_word);
            if (what == "type") {
                std::string rest;
                // The text is taken unsplit, since reading it word by word would lose the blanks
                // inside the quotes.
                std::getline(words, rest);
                out.inputs.push_back(board::InputSpec{p.quoted(rest), at});
                // Runs parallel to `inputs`: the entry at the same index is the line that input
                // came from.
                out.input_lines.push_back(number);
                continue;
            }
            while (words >> word)
                w.push_back(word);
            if (what == "fault") {
                if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
                    p.fail("expected 'at SECONDS fault NAME on|off'");
                if (w[0].find('@') != std::string::npos)
                    p.fail("the fault's time goes after 'at'");
                board::FaultSpec fault;
                try {
                    // Parsed only to learn the kind. Its own error knows nothing of the scenario,
                    // so it is replaced by one that names the line.
                    fault = parse_fault(w[0]);
                } catch (const OptionError &) {
                    p.fail("unknown fault '" + w[0] + "' (" + fault_names() + ")");
                }
                if (fault.kind == board::FaultKind::SpiFrame)
                    p.fail("a chosen frame fails by the option --fault, not in a scenario");
                switches[fault.kind].push_back(FaultSwitch{at, w[1] == "on", number});
                out.board_lines.emplace_back(number, line);
                continue;
            }
            const QuantityInfo &q = p.quantity(what);
            if (w.size() != 1)
                p.fail(std::string("expected 'at SECONDS ") + q.name + " VALUE'");
            double v = p.value(q, w[0]);
            // A step is a change with both ends at one instant and both values equal; the overlap
            // check and start() recognise it by its equal times.
            out.changes.push_back(ConditionChange{q.quantity, at, at, v, v, number});
            out.board_lines.emplace_back(number, line);
        } else if (head == "from") {
            std::string t0, to_word, t1, ramp, what;
            words >> t0 >> to_word >> t1 >> ramp >> what;
            while (words >> word)
                w.push_back(word);
            // Missing words leave their strings empty or `w` too short, so this one test catches a
            // line cut off anywhere before its times are read.
            if (to_word != "to" || ramp != "ramp" || w.size() != 2)
                p.fail("expected 'from SECONDS to SECONDS ramp QUANTITY FROM TO'");
            chip::Time from = p.seconds(t0), to = p.seconds(t1);
            if (to <= from)
                p.fail("the ramp must end after it starts");
            const QuantityInfo &q = p.quantity(what);
            double v0 = p.value(q, w[0]), v1 = p.value(q, w[1]);
            out.changes.push_back(ConditionChange{q.quantity, from, to, v0, v1, number});
            out.board_lines.emplace_back(number, line);
        } else {
            p.fail("a line starts with 'at', 'from', 'expect' or '#'");
        }
    }

    auto fail_at = [&](int n, const std::string &why) {
        LineParser(name, n, lines[static_cast<size_t>(n - 1)]).fail(why);
    };

    // Changes of one quantity may touch but not overlap: at a shared instant the one that
    // starts wins over the one that ends. In order of their start, the changes of a quantity
    // checked so far do not overlap, so a change can only overlap the latest of them.
    std::stable_sort(
        out.changes.begin(), out.changes.end(),
        [](const ConditionChange &a, const ConditionChange &b) { return a.from < b.from; });
    // Holds pointers into `out.changes`, which is neither sorted again nor extended while they are
    // in use.
    std::map<Quantity, const ConditionChange *> latest;
    for (const auto &b : out.changes) {
        auto it = latest.find(b.quantity);
        if (it != latest.end()) {
            // After a ramp from 10 s to 20 s, a change at 15 s is refused (15 < 20) and one at 20
            // s is accepted. Two steps at 5 s are caught by the second condition, since 5 < 5 is
            // false.
            const ConditionChange &a = *it->second;
            // b starts inside a, or both set the quantity at one instant.
            if (b.from < a.to || (a.from == a.to && b.from == a.to))
                fail_at(b.line, std::string(quantity_name(b.quantity)) +
                                    " is already set at that time by line " +
                                    std::to_string(a.line));
        }
        latest[b.quantity] = &b;
    }

    for (auto &[kind, list] : switches) {
        // The sort is stable, so switches at the same instant stay in the order of their lines.
        std::stable_sort(list.begin(), list.end(),
                         [](const FaultSwitch &a, const FaultSwitch &b) { return a.at < b.at; });
        // A fault begins off, so an 'off' that comes first is refused, as is a second 'on' or
        // 'off' in a row.
        bool on = false;
        board::FaultSpec fault{kind};
        for (const auto &s : list) {
            if (s.on == on)
                fail_at(s.line, std::string("fault ") + fault_name(kind) + " is already " +
                                    (on ? "on" : "off") + " then");
            if (s.on) {
                fault = board::FaultSpec{kind};
                fault.start = s.at;
            } else {
                // An 'off' at the very instant of its 'on' is refused too, so a finished span is
                // never empty.
                if (s.at <= fault.start)
                    fail_at(s.line, std::string("fault ") + fault_name(kind) +
                                        " must be on for some time before it goes off");
                fault.end = s.at;
                fault.has_end = true;
                out.faults.push_back(fault);
            }
            on = s.on;
        }
        // A fault still on after its last switch is added without an end. On at 2 s, off at 5 s
        // and on at 8 s gives two entries: 2 s to 5 s, and one open from 8 s.
        if (on)
            out.faults.push_back(fault);
    }
    return out;
}

Scenario read_scenario_file(const std::string &path) {
    // The path also serves as the name in front of each line's error.
    return parse_scenario(read_input_file(path, "scenario file"), path);
}

void Scenario::add_to(board::BoardOptions &options) const {
    // Appended, so that faults and inputs already in the options stay and come first.
    options.faults.insert(options.faults.end(), faults.begin(), faults.end());
    options.inputs.insert(options.inputs.end(), inputs.begin(), inputs.end());
}

void Scenario::start(board::Board &board) const {
    // Ends before starts at the same instant, so that a change starting where another ends
    // takes over; the updates between a ramp's ends are chained from its start.
    struct Edge {
        chip::Time t;
        bool start;
        // Points into `changes` and is used only within this call; the events get copies.
        const ConditionChange *change;
    };
    std::vector<Edge> edges;
    for (const auto &c : changes) {
        edges.push_back(Edge{c.from, true, &c});
        // A step has no end edge, because its start already sets the final value.
        if (c.to != c.from)
            edges.push_back(Edge{c.to, false, &c});
    }
    std::stable_sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) {
        return a.t != b.t ? a.t < b.t : (!a.start && b.start);
    });
    for (const auto &e : edges) {
        // A copy for the events to capture, so that they do not depend on this scenario still
        // existing when they run.
        ConditionChange c = *e.change;
        if (e.start)
            board.scheduler.at(e.t, [&board, c] {
                condition(board.conditions, c.quantity) = c.v0;
                // For a step, or a ramp no longer than kRampStep, this first time is already at or
                // past the end and nothing is queued.
                schedule_inner(board, c, c.from + kRampStep);
            });
        else
            board.scheduler.at(e.t,
                               [&board, c] { condition(board.conditions, c.quantity) = c.v1; });
    }
}

} // namespace run
