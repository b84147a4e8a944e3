/*
 * Gathers report lines into tallies per channel and turns the tallies of each whole cycle into
 * failure texts. A header of channel 0 closes the open cycle and starts the next; the lines after
 * it are counted until another such header, a power-on line or the end of the source. Whole cycles
 * are counted and judged only on closing, so on_end must come before the results are read, or the
 * last cycle is left out.
 */
#include "cycles.h"

#include "records.h"

namespace monitor {

using report::Channel;
using report::Kind;
using report::kNoChannel;
using report::Verdict;

void Cycles::on_line(const report::Line &line, std::string_view text, uint64_t number) {
    if (line.kind == Kind::Header && line.channel == 0) {
        // The next header is proof enough that the cycle ran through, so a channel with no lines
        // becomes a failure here instead of making the cycle incomplete.
        if (open_)
            close(!cycle_.broken);
        open_ = true;
        // Also clears a break noted before this header, which therefore does not spoil the new
        // cycle.
        cycle_ = Cycle{};
        cycle_.number = ++number_;
        return;
    }
    if (line.kind == Kind::PowerOn) {
        // The board restarted: the cycle in progress never completes.
        if (open_)
            close(false);
        return;
    }
    if (open_ && line.kind == Kind::Garbled) {
        // Not in range: what the board said there is not known.
        ChannelTally &t = line.channel == kNoChannel
                              ? cycle_.unplaced
                              : cycle_.channels[static_cast<size_t>(line.channel)];
        // Only the first garbled line is quoted, cut to 60 bytes before escaping, which bounds the
        // memory.
        if (t.garbled++ == 0) {
            t.first_garbled_line = number;
            t.first_garbled = escaped_text(text.substr(0, 60));
        }
        return;
    }
    if (!open_ || (line.kind != Kind::Report && line.kind != Kind::Error))
        return;
    // Counted for the cycle as a whole, ahead of the lookup below that uses the channel as an
    // index.
    if (line.verdict == Verdict::SpiError) {
        ++cycle_.spi_errors;
        return;
    }
    ChannelTally &t = cycle_.channels[static_cast<size_t>(line.channel)];
    ++t.records;
    if (line.verdict != Verdict::InRange) {
        if (t.failing++ == 0) {
            t.first_failure = line.verdict;
            std::string_view v = report::main_value(line);
            if (!v.empty())
                t.first_value = std::string(v) + " " + report::unit_of(line.channel);
        }
    }
}

void Cycles::on_break() {
    cycle_.broken = true;
}

void Cycles::on_end() {
    if (!open_)
        return;
    // No later header vouches for the last cycle, so each channel needs a report or error line;
    // garbled lines do not count.
    bool every = true;
    for (const ChannelTally &t : cycle_.channels)
        every = every && t.records > 0;
    close(every && !cycle_.broken);
}

namespace {

// "garbled 2 lines, first line 57: "\t19.7337 Ohm...""
std::string garbled_text(const ChannelTally &t) {
    std::string text =
        "garbled " + std::to_string(t.garbled) + (t.garbled == 1 ? " line" : " lines");
    if (t.first_garbled_line > 0)
        text += ", first line " + std::to_string(t.first_garbled_line);
    return text + ": \"" + t.first_garbled + "\"";
}

} // namespace

// A whole cycle leaves only what it failed.
void Cycles::close(bool whole) {
    open_ = false;
    if (!whole)
        return;
    // Counted even when not judged: with judge_first(3), indexes 0 to 2 are judged and the fourth
    // cycle only raises the count.
    const size_t index = whole_++;
    if (index >= judged_)
        return;
    std::vector<Failure> out;
    const Cycle &c = cycle_;
    if (c.unplaced.garbled > 0)
        out.push_back({c.number, kNoChannel, garbled_text(c.unplaced)});
    for (int k = 0; k < report::channel_count(); ++k) {
        const ChannelTally &t = c.channels[static_cast<size_t>(k)];
        const Channel channel = k;
        std::string text = report::channel_name(channel);
        if (t.records == 0) {
            text += ": no report";
        } else if (t.failing > 0) {
            text += ": ";
            text += report::verdict_name(t.first_failure);
            text +=
                " in " + std::to_string(t.failing) + " of " + std::to_string(t.records) + " lines";
            if (!t.first_value.empty())
                text += ", first " + t.first_value;
        }
        // The colon follows a bare channel name, the semicolon an earlier finding, as in "supply:
        // no report; garbled 2 lines".
        if (t.garbled > 0)
            text += std::string(t.records == 0 || t.failing > 0 ? "; " : ": ") + garbled_text(t);
        if (t.records > 0 && t.failing == 0 && t.garbled == 0)
            continue;
        out.push_back({c.number, channel, text});
    }
    if (c.spi_errors > 0)
        out.push_back({c.number, kNoChannel,
                       "spi-error: " + std::to_string(c.spi_errors) + " failed sample reads"});
    if (out.empty())
        return;
    // The index is kept because cycles without failures leave no entry, so a position in this list
    // does not tell which whole cycle it was.
    if (failing_.size() < kListed)
        failing_.push_back({index, std::move(out)});
    else
        ++unlisted_;
}

// With failing cycles at indexes 1 and 4, a count of 3 returns only the failures of the first.
std::vector<Failure> Cycles::failures(size_t count) const {
    std::vector<Failure> out;
    for (const Judged &j : failing_)
        if (j.index < count)
            out.insert(out.end(), j.failures.begin(), j.failures.end());
    return out;
}

} // namespace monitor
