/*
 * Runs callbacks in simulated time from a heap of events, each naming a slot in a reusable pool of
 * actions. Cancelling only marks an event, and marked ones are removed once they reach the front,
 * so the front is a live event whenever the next time is looked up.
 */
#include "board/time.h"

#include <algorithm>

namespace board {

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
    // A time already past is raised to now, so the clock does not run backwards.
    heap_.push_back(Event{std::max(t, now_), id, slot, false});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return id;
}

// The action is moved out and its slot freed before the call, because the callback may schedule an
// event that takes this slot.
void Scheduler::run_and_release(uint32_t slot) {
    Action &a = actions_[slot];
    if (a.run_inline) {
        void (*run)(void *) = a.run_inline;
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

// The id of an event that already ran matches nothing, so cancelling it has no effect.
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
    while (cancelled_ != 0 && heap_.front().cancelled) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        release(heap_.back().slot);
        heap_.pop_back();
        --cancelled_;
    }
}

bool Scheduler::run_next(Time limit) {
    Time t = next_time();
    if (t == kNever || t > limit)
        return false;
    now_ = t;
    // Events that callbacks add for this same instant also run in this pass.
    while (next_time() == t) {
        // Take the event out before running it: it may schedule others.
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        uint32_t slot = heap_.back().slot;
        heap_.pop_back();
        if (cancelled_ != 0)
            drop_cancelled();
        run_and_release(slot);
    }
    return true;
}

// Runs only what is due before t: an event at 100 stays pending after skip_to(100), whereas
// advance_to(100) runs it.
void Scheduler::skip_to(Time t) {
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

} // namespace board
