/*
 * Runs simulated events in time order and moves the clock with them. One-off events wait in a heap
 * and point into actions_, which holds their callables; recurring sources own a fixed slot, listed
 * in a short sorted array while armed. queued_next_ and fixed_next_ cache the earliest time of
 * each store, so whatever changes a store refreshes its cache. A queued event leaves the heap
 * before its callback runs, since that may schedule more.
 */
#include "chip/time.h"

#include <algorithm>
#include <stdexcept>

namespace chip {

uint32_t Scheduler::take_slot() {
    if (!free_actions_.empty()) {
        const uint32_t slot = free_actions_.back();
        free_actions_.pop_back();
        return slot;
    }
    actions_.emplace_back();
    return static_cast<uint32_t>(actions_.size() - 1);
}

Scheduler::Id Scheduler::push(Time t, uint32_t slot) {
    const Id id = next_id_++;
    // A time already past becomes now, so the clock never has to run backwards.
    push_event(Event{std::max(t, now_), id, slot, false});
    return id;
}

// A binary heap, earliest event first. Events are never equal (ids differ), so the order in
// which they leave it is the order of (time, id) whatever the heap's shape.
void Scheduler::push_event(Event e) {
    heap_.push_back(e);
    size_t i = heap_.size() - 1;
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!earlier(e, heap_[parent]))
            break;
        heap_[i] = heap_[parent];
        i = parent;
    }
    heap_[i] = e;
    queued_next_ = heap_.front().t;
}

uint32_t Scheduler::pop_event() {
    const uint32_t slot = heap_.front().slot;
    const Event last = heap_.back();
    heap_.pop_back();
    const size_t n = heap_.size();
    if (n == 0) {
        queued_next_ = kNever;
        return slot;
    }
    size_t i = 0;
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && earlier(heap_[child + 1], heap_[child]))
            ++child;
        if (!earlier(heap_[child], last))
            break;
        heap_[i] = heap_[child];
        i = child;
    }
    heap_[i] = last;
    queued_next_ = heap_.front().t;
    return slot;
}

void Scheduler::run_and_release(uint32_t slot) {
    Action &a = actions_[slot];
    if (a.run_inline) {
        void (*run)(void *) = a.run_inline;
        // The callback may schedule events that reuse this slot or grow actions_, so it runs on a
        // copy. Inline data must therefore survive memcpy.
        alignas(8) unsigned char data[Action::kInline];
        std::memcpy(data, a.data, sizeof data);
        a.run_inline = nullptr;
        free_actions_.push_back(slot);
        run(data);
        return;
    }
    std::function<void()> fn = std::move(a.general);
    release(slot);
    fn();
}

// Only marks the event, as taking it from mid-heap would break the order; it is dropped on
// reaching the front. An unknown id changes nothing.
void Scheduler::cancel(Id id) {
    for (auto &e : heap_)
        if (e.id == id && !e.cancelled) {
            e.cancelled = true;
            ++cancelled_;
        }
    drop_cancelled();
}

void Scheduler::release(uint32_t slot) {
    actions_[slot].run_inline = nullptr;
    actions_[slot].general = nullptr;
    free_actions_.push_back(slot);
}

void Scheduler::drop_cancelled() {
    // Keeps a live event at the front, so queued_next_ is never a cancelled one's time.
    while (cancelled_ != 0 && heap_.front().cancelled) {
        release(pop_event());
        --cancelled_;
    }
}

Scheduler::Slot Scheduler::add_slot(void (*run)(void *context), void *context) {
    if (slots_ == kMaxSlots)
        throw std::length_error("event queue: more sources with a slot than it holds");
    Fixed &f = fixed_[slots_];
    f.run = run;
    f.context = context;
    return static_cast<Slot>(slots_++);
}

// A handful of slots at most: a plain search from the earliest end, where a disarmed slot
// mostly is, and a shift of the few after it.
void Scheduler::unqueue(Slot slot) {
    // The slot must be armed: the search has no lower bound.
    Armed *at = armed_end_ - 1;
    while (at->slot != slot)
        --at;
    for (; at + 1 < armed_end_; ++at)
        at[0] = at[1];
    --armed_end_;
    fixed_next_ = armed_end_[-1].t;
}

void Scheduler::rearm(Slot slot, Time t) {
    unqueue(slot);
    fixed_[slot].t = kNever;
    place(slot, t);
}

void Scheduler::insert(Slot slot, Time t) {
    Armed *at = armed_end_++;
    // Latest first, with equal times in arming order: 20 put into 30, 20, 10 lands before the old
    // 20, which runs first.
    while (at > &armed_[1] && at[-1].t <= t) {
        at[0] = at[-1];
        --at;
    }
    *at = Armed{t, slot};
    fixed_next_ = armed_end_[-1].t;
}

bool Scheduler::run_next(Time limit) {
    const Time t = next_time();
    if (t == kNever || t > limit)
        return false;
    run_due(t);
    return true;
}

void Scheduler::run_due_with_queued(Time t) {
    for (;;) {
        const bool queued = queued_next_ == t;
        // On a tie, a slot with next_queued 7 runs before event 7 but after event 6.
        if (fixed_next_ == t &&
            (!queued || fixed_[armed_end_[-1].slot].next_queued <= heap_.front().id)) {
            run_first_fixed();
            continue;
        }
        if (!queued)
            return;
        // Take the event out before running it: it may schedule others.
        const uint32_t slot = pop_event();
        if (cancelled_ != 0)
            drop_cancelled();
        run_and_release(slot);
    }
}

void Scheduler::skip_to(Time t) {
    // Events at t itself stay pending, unlike in advance_to(); t > 0 keeps t - 1 from wrapping.
    if (t > 0 && next_time() < t)
        while (run_next(t - 1)) {
        }
    if (t > now_)
        now_ = t;
}

void Scheduler::advance_to(Time t) {
    while (run_next(t)) {
    }
    if (t > now_)
        now_ = t;
}

} // namespace chip
