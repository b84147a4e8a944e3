/*
 * Gathers running counts and latest values from parsed lines and turns them into a text screen.
 * on_line feeds the state, one call a line; render only reads it and returns the frame as a
 * string, leaving the output to its caller. Both use the same clock, so the age of the last line
 * is right whenever a frame is drawn, even if no line has come since the previous one.
 */
#include "view.h"

#include <cstdarg>
#include <cstdio>

namespace monitor {

using report::Channel;
using report::Kind;
using report::kNoChannel;
using report::Verdict;

namespace {

// The longest quiet stretch of a healthy board is about 1.2 s (a mode entry and its first
// samples); three seconds without a line means the board or the line has stopped.
constexpr double kStalledSeconds = 3.0;

// The attribute has the compiler check the arguments against fmt. Results are cut at 255
// characters, so longer rows have to be joined from several calls.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

} // namespace

// last_line_ copies started_, so started_ must be declared before it in the class. Until a line
// arrives, the quiet time therefore counts from the start.
View::View() : started_(Clock::now()), last_line_(started_) {}

void View::on_line(const report::Line &line, uint64_t cycle) {
    ++lines_;
    any_line_ = true;
    last_line_ = Clock::now();
    cycle_ = cycle;
    ++kinds_[static_cast<size_t>(line.kind)];
    // The last slot of garbled_ is kept for lines whose channel could not be told; the slots
    // before it are indexed by channel.
    if (line.kind == Kind::Garbled)
        ++garbled_[line.channel == kNoChannel ? garbled_.size() - 1
                                              : static_cast<size_t>(line.channel)];
    if (line.kind != Kind::Report && line.kind != Kind::Error)
        return;
    ++verdicts_[static_cast<size_t>(line.verdict)];
    if (line.channel == kNoChannel)
        return;
    // An error overwrites the previous reading too, so value, verdict and cycle always belong to
    // the same line.
    Latest &l = latest_[static_cast<size_t>(line.channel)];
    std::string_view v = report::main_value(line);
    l.value = v.empty() ? "-" : std::string(v) + " " + report::unit_of(line.channel);
    l.verdict = line.verdict;
    l.cycle = cycle;
    // Only in-range readings of channel 0 enter the statistics, so a fault cannot distort them.
    // The first sets both ends: 20.5 gives min and max 20.5, then 19 lowers only the min.
    if (line.channel == 0 && line.verdict == Verdict::InRange) {
        const double t = report::number(line.degc);
        if (t_count_ == 0 || t < t_min_)
            t_min_ = t;
        if (t_count_ == 0 || t > t_max_)
            t_max_ = t;
        t_sum_ += t;
        ++t_count_;
    }
}

std::string View::render(const std::string &source, const std::string &state) const {
    const auto now = Clock::now();
    const double up = std::chrono::duration<double>(now - started_).count();
    const double quiet = std::chrono::duration<double>(now - last_line_).count();
    std::string out;
    // The escape erases from the cursor to the end of the line, so a shorter row drawn over a
    // longer one leaves no old characters behind.
    auto row = [&out](const std::string &s) { out += s + "\x1b[K\n"; };
    row(format("rtdprobe-monitor  %s  %s", source.c_str(), state.c_str()));
    row(format("up %.0f s   lines %llu   cycle %llu   whole cycles %llu", up,
               static_cast<unsigned long long>(lines_), static_cast<unsigned long long>(cycle_),
               static_cast<unsigned long long>(whole_)));
    // Each branch here, and in the since-start block below, adds exactly one row, which keeps the
    // rows below in place between frames. A board silent from the start stays at "no line yet",
    // even after three seconds.
    if (!any_line_)
        row(format("no line yet (%.1f s)", quiet));
    else if (quiet > kStalledSeconds)
        row(format("STALLED: last line %.1f s ago", quiet));
    else
        row(format("last line %.1f s ago", quiet));
    row("");
    const Latest &pt = latest_[0];
    row(format("%s temperature  %-14s %s", report::channel_title(0),
               pt.value.empty() ? "-" : pt.value.c_str(), report::verdict_name(pt.verdict)));
    if (t_count_ > 0)
        row(format("  since start      min %+.4f  max %+.4f  mean %+.4f dC  (%llu reports)", t_min_,
                   t_max_, t_sum_ / static_cast<double>(t_count_),
                   static_cast<unsigned long long>(t_count_)));
    else
        row("  since start      no report in range yet");
    row("");
    for (int k = 1; k < report::channel_count(); ++k) {
        const Channel c = k;
        const Latest &l = latest_[static_cast<size_t>(k)];
        const report::Window w = report::window_of(c);
        row(format("%-22s %-14s %-13s window %g .. %g %s  (cycle %llu)", report::channel_title(c),
                   l.value.empty() ? "-" : l.value.c_str(), report::verdict_name(l.verdict), w.low,
                   w.high, report::unit_of(c), static_cast<unsigned long long>(l.cycle)));
    }
    row("");
    auto v = [this](Verdict x) {
        return static_cast<unsigned long long>(verdicts_[static_cast<size_t>(x)]);
    };
    auto k = [this](Kind x) {
        return static_cast<unsigned long long>(kinds_[static_cast<size_t>(x)]);
    };
    row(format("errors: open-or-short %llu  out-of-range %llu  very-high %llu  very-low %llu  "
               "spi-error %llu",
               v(Verdict::OpenOrShort), v(Verdict::OutOfRange), v(Verdict::VeryHigh),
               v(Verdict::VeryLow), v(Verdict::SpiError)));
    std::string garbled = format("line:   garbled %llu", k(Kind::Garbled));
    // The breakdown appears only when there is something to split: two on one channel and one
    // without give "garbled 3 (NAME 2, no channel 1)".
    if (k(Kind::Garbled) > 0) {
        std::string by;
        for (size_t i = 0; i < garbled_.size(); ++i)
            if (garbled_[i] > 0)
                by += format("%s%s %llu", by.empty() ? "" : ", ",
                             i + 1 == garbled_.size() ? "no channel"
                                                      : report::channel_name(static_cast<int>(i)),
                             static_cast<unsigned long long>(garbled_[i]));
        garbled += " (" + by + ")";
    }
    row(garbled + format("  power-on %llu", k(Kind::PowerOn)));
    return out;
}

} // namespace monitor
