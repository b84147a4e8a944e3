// Board time and the event queue that moves it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

namespace board {

// Board time in nanoseconds since power-on.
using Time = uint64_t;
constexpr Time kNs = 1;
constexpr Time kUs = 1000;
constexpr Time kMs = 1000 * kUs;
constexpr Time kSecond = 1000 * kMs;
constexpr Time kNever = std::numeric_limits<Time>::max();

// Duration of `cycles` periods of a clock of `hz`, rounded down to the nanosecond.
constexpr Time cycles_to_time(uint64_t cycles, uint64_t hz) {
    return static_cast<Time>((static_cast<unsigned __int128>(cycles) * kSecond) / hz);
}

// Deterministic discrete-event queue. Events at the same time run in the order they were
// scheduled. Time moves only through advance_to().
class Scheduler {
  public:
    using Id = uint64_t;

    Time now() const { return now_; }

    // Runs `fn` at board time `t` (not before now()).
    Id at(Time t, std::function<void()> fn);
    Id after(Time delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
    void cancel(Id id);

    // Time of the earliest pending event, kNever if none.
    Time next_time();

    // Runs every event due at or before `t` in time order, then sets now() to `t`.
    void advance_to(Time t);
    // Runs every event due before `t`, then sets now() to `t` (events due at `t` wait).
    void skip_to(Time t);
    // Runs only the events due at the earliest pending time, if it is not after `limit`;
    // now() becomes that time. Returns false when there was none.
    bool run_next(Time limit);

  private:
    struct Event {
        Time t;
        Id id;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Event &a, const Event &b) const {
            return a.t != b.t ? a.t > b.t : a.id > b.id;
        }
    };
    void drop_cancelled();

    Time now_ = 0;
    Id next_id_ = 1;
    std::priority_queue<Event, std::vector<Event>, Later> queue_;
    std::vector<Id> cancelled_;
};

} // namespace board
