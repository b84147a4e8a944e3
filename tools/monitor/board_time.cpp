#include "board_time.h"

#include <cmath>

#include "profile.h"

namespace monitor {

namespace {

// Seconds from the cycle's start to the entry of the mode at `place`.
double entry_of(int place) {
    uint64_t ms = 0;
    for (int i = 0; i < place; ++i)
        ms += profile::kEntryWaitMs + profile::modes()[static_cast<size_t>(i)].dwell_ms;
    return static_cast<double>(ms) / 1000.0;
}

// Seconds from the mode's entry to its n-th line (from 1): the entry wait, then a line at
// every report period's last conversion.
double line_of(const profile::Mode &m, unsigned n) {
    const double conversions = static_cast<double>(n) * m.report_period - 1.0;
    return (profile::kEntryWaitMs + conversions * 1000.0 / m.samples_per_second()) / 1000.0;
}

} // namespace

double BoardClock::on_line(const report::Line &line) {
    using report::Kind;
    if (line.kind == Kind::PowerOn) {
        known_ = true;
        cycle_start_ = 0;
        place_ = -1;
        lines_ = 0;
        return last_ = 0;
    }
    const bool placed =
        (line.kind == Kind::Header || line.kind == Kind::Report || line.kind == Kind::Error) &&
        line.channel != report::kNoChannel;
    if (!placed)
        return known_ ? last_ : NAN; // a garbled line, the SPI error: where the board was
    const int place = line.channel;
    if (!known_) {
        known_ = true;
        cycle_start_ = 0;
    } else if (place < place_ || (place == 0 && line.kind == Kind::Header && place_ > 0)) {
        // A new cycle: its header, or a line of an earlier mode, when the header was lost or
        // comes late: a channel's report counter runs on from the cycle before, so a PT100
        // report can go out as the mode is entered, before the header.
        cycle_start_ += profile::cycle_seconds();
    }
    if (place != place_ || line.kind == Kind::Header) {
        place_ = place;
        lines_ = 0;
    }
    const double entry = cycle_start_ + entry_of(place);
    if (line.kind == Kind::Header)
        return last_ = entry;
    return last_ = entry + line_of(report::mode_of(line.channel), ++lines_);
}

} // namespace monitor
