// The board's time of each line, in seconds since power-on, worked out from the line's place
// in the measurement cycle: a mode is entered at the sum of the earlier modes' entry waits and
// dwells, and its n-th line comes n report periods of conversions after the entry wait. A
// recording read from a file then keeps its time, whatever clock reads it. What the profile
// does not hold shifts it from the board's clock: the CPU's own time on the chip (a few ms a
// mode entry, the cycle some ms off its 26.7 s), and the report counters, which run on from
// one cycle to the next, so that a channel's first report of a dwell can come up to a report
// period earlier or later than the count from its entry says.
#pragma once

#include "report.h"

namespace monitor {

class BoardClock {
  public:
    // Board seconds at `line`; NaN until a line has a place in the cycle. A source that starts
    // without the start-up line counts from the first cycle it shows, as if it were the
    // board's first.
    double on_line(const report::Line &line);

  private:
    bool known_ = false;
    double cycle_start_ = 0; // board seconds at the entry of the cycle's first mode
    int place_ = -1;         // of the mode the cycle is in; -1 after the start-up line
    unsigned lines_ = 0;     // report and error lines of that mode since its entry
    double last_ = 0;
};

} // namespace monitor
