// Board time and the event queue that moves it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace chip {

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

    Scheduler() = default;
    // It holds a pointer into its own slots.
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    Time now() const { return now_; }

    // Runs `fn` at board time `t` (not before now()).
    template <typename F> Id at(Time t, F &&fn) {
        const uint32_t slot = take_slot();
        store(actions_[slot], std::forward<F>(fn));
        return push(t, slot);
    }
    template <typename F> Id after(Time delay, F &&fn) {
        return at(now_ + delay, std::forward<F>(fn));
    }
    void cancel(Id id);

    // A source that never has more than one event pending (a character's stop bit ending, a
    // conversion completing) keeps it in a slot of its own: arming the slot takes no place in
    // the queue's heap and no copy of an action. Its events run among the others by time, then
    // in the order they were scheduled, as any event does.
    using Slot = uint32_t;
    Slot add_slot(void (*run)(void *context), void *context);
    // The slot's event at board time `t` (not before now()), in place of one still pending.
    void arm(Slot slot, Time t) { place(slot, t < now_ ? now_ : t); }
    // The slot's event `delay` from now, in place of one still pending: the models' arms, a
    // frame's or a conversion's length ahead, need no look at a time before now.
    void arm_in(Slot slot, Time delay) { place(slot, now_ + delay); }
    void disarm(Slot slot) {
        if (fixed_[slot].t == kNever)
            return;
        unqueue(slot);
        fixed_[slot].t = kNever;
    }
    bool armed(Slot slot) const { return fixed_[slot].t != kNever; }

    // Time of the earliest pending event, kNever if none.
    Time next_time() const { return queued_next_ < fixed_next_ ? queued_next_ : fixed_next_; }

    // Runs every event due at or before `t` in time order, then sets now() to `t`.
    void advance_to(Time t);
    // Runs every event due before `t`, then sets now() to `t` (events due at `t` wait).
    void skip_to(Time t);
    // Sets now() to `t`, not before now(), when no event is due before it (the caller knows).
    void move_to(Time t) { now_ = t; }
    // Runs only the events due at the earliest pending time, if it is not after `limit`;
    // now() becomes that time. Returns false when there was none.
    bool run_next(Time limit);
    // Runs the events due at `t`, the earliest pending time (the caller knows it); now()
    // becomes `t`. Mostly only slots' events are due: those run here, the rest out of line.
    void run_due(Time t) {
        now_ = t;
        if (__builtin_expect(queued_next_ != t, 1)) {
            // A slot's event is due, then: the first needs no look.
            do
                run_first_fixed();
            while (fixed_next_ == t && queued_next_ != t);
            if (queued_next_ != t)
                return;
        }
        run_due_with_queued(t);
    }

  private:
    // What an event runs. The models' events are small lambdas (a pointer and a counter) held
    // in place and copied out to run; anything larger goes in a std::function.
    struct Action {
        static constexpr size_t kInline = 16;
        void (*run_inline)(void *data) = nullptr; // null: `general` holds it
        alignas(8) unsigned char data[kInline];
        std::function<void()> general;
    };
    template <typename F> static void store(Action &a, F &&fn) {
        using Fn = std::decay_t<F>;
        if constexpr (sizeof(Fn) <= Action::kInline && alignof(Fn) <= 8 &&
                      std::is_trivially_copyable_v<Fn> && std::is_invocable_v<Fn &>) {
            ::new (static_cast<void *>(a.data)) Fn(std::forward<F>(fn));
            a.run_inline = [](void *data) { (*std::launder(static_cast<Fn *>(data)))(); };
        } else {
            a.general = std::function<void()>(std::forward<F>(fn));
            a.run_inline = nullptr;
        }
    }
    uint32_t take_slot();
    Id push(Time t, uint32_t slot);
    // Runs the action in `slot`, freed first: it may schedule others.
    void run_and_release(uint32_t slot);

    struct Event {
        Time t;
        Id id;
        uint32_t slot; // index of the action in actions_
        bool cancelled;
    };
    static bool earlier(const Event &a, const Event &b) {
        return a.t != b.t ? a.t < b.t : a.id < b.id;
    }
    void push_event(Event e);
    // Takes the earliest event out; returns its action's slot.
    uint32_t pop_event();
    void drop_cancelled();
    void release(uint32_t slot);

    // (The id apart from the time: an arm's two stores, side by side, were paired into vector
    // moves that cost more than they save.)
    struct Fixed {
        Time t = kNever; // kNever while nothing is pending
        void (*run)(void *context);
        void *context;
        // The id the queue's next event was to take when the slot was armed: the slot comes
        // before the queued events of its time with that id or a later one. (Slots of one time
        // keep their order by their places; an arm takes no id of its own, so that it counts
        // nothing.)
        Id next_queued = 0;
    };
    // arm() with `t` not before now(); inline even in the SPI data writer, where the compiler
    // would keep it out of line.
    __attribute__((always_inline)) void place(Slot slot, Time t) {
        Fixed &f = fixed_[slot];
        if (__builtin_expect(f.t != kNever, 0)) // mostly armed from its own event, or idle
            return rearm(slot, t);
        f.t = t;
        f.next_queued = next_id_;
        // Armed slots wait latest first, the earliest last. Mostly the slot armed is the
        // earliest, before the converter's next result: it goes last; out of line otherwise.
        Armed *end = armed_end_;
        if (__builtin_expect(end[-1].t <= t, 0))
            return insert(slot, t);
        *end = Armed{t, slot};
        armed_end_ = end + 1;
        fixed_next_ = t;
    }
    // Takes an armed slot out of armed_.
    __attribute__((noinline)) void unqueue(Slot slot);
    // place() of a slot still armed, out of line.
    __attribute__((noinline)) void rearm(Slot slot, Time t);
    // Puts a slot just given its time and id among the armed ones, after the later ones and
    // those of its time: the newest id comes after every slot of the same time.
    __attribute__((noinline)) void insert(Slot slot, Time t);
    // Runs the earliest armed slot's event, disarmed first: it may arm itself again.
    void run_first_fixed() {
        const Armed *last = --armed_end_;
        Fixed &f = fixed_[last->slot];
        fixed_next_ = last[-1].t;
        f.t = kNever;
        f.run(f.context);
    }
    // run_due() once a queued event is due at `t` too.
    void run_due_with_queued(Time t);

    Time now_ = 0;
    Id next_id_ = 1;
    // A board has a handful of such sources: the slots live in the scheduler itself, reached
    // without a vector's pointer.
    static constexpr size_t kMaxSlots = 16;
    size_t slots_ = 0;
    std::array<Fixed, kMaxSlots> fixed_{};
    // The armed slots with their times, latest first (by time, then id), in the first
    // places up to armed_end_; the first of all stands at kNever for none, so that the earliest
    // is always the last place's, and no arm passes it.
    struct Armed {
        Time t;
        Slot slot;
    };
    std::array<Armed, kMaxSlots + 1> armed_{Armed{kNever, 0}};
    Armed *armed_end_ = &armed_[1]; // past the last armed slot's place
    Time fixed_next_ = kNever;      // time of the earliest, kNever when none is armed
    std::vector<Action> actions_;
    std::vector<uint32_t> free_actions_;
    std::vector<Event> heap_;
    Time queued_next_ = kNever; // time of heap_'s earliest event, kNever when it is empty
    size_t cancelled_ = 0;      // events in heap_ marked cancelled
};

} // namespace chip
