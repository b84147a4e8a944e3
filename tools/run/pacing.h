// Tying board time to the wall clock, and showing a long run's progress.
#pragma once

#include <cstdint>
#include <cstdio>

#include "chip/time.h"

namespace run {

// Wall-clock nanoseconds from a monotonic clock.
uint64_t wall_ns();

// Holds board time back so that it does not run ahead of the wall clock, or of `speed` times
// the wall clock: at 10 a board second passes in a tenth of a wall second.
class RealtimePacer {
  public:
    explicit RealtimePacer(double speed = 1.0) : speed_(speed) {}
    // Board time `board_now` corresponds to the wall clock now.
    void start(chip::Time board_now);
    // Sleeps until the wall clock has caught up with `board_now`.
    void pace(chip::Time board_now) const;

  private:
    double speed_;
    chip::Time board_start_ = 0;
    uint64_t wall_start_ = 0;
};

// A status line on a terminal: board time reached of the run's length, and wall time spent,
// rewritten in place about twice a second.
class Progress {
  public:
    // `total`: the run's length in board time, kNever when it has none; `about` when that
    // length is an estimate (a run measured in cycles).
    Progress(std::FILE *out, chip::Time total, bool about);
    void update(chip::Time board_now);
    // Ends the status line.
    void done(chip::Time board_now);

  private:
    void show(chip::Time board_now);
    std::FILE *out_;
    chip::Time total_;
    bool about_;
    uint64_t wall_start_, next_show_;
    unsigned calls_ = 0;
    bool shown_ = false;
};

} // namespace run
