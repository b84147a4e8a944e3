#include "board/time.h"

#include <algorithm>

namespace board {

Scheduler::Id Scheduler::at(Time t, std::function<void()> fn) {
    Id id = next_id_++;
    uint32_t slot;
    if (!free_actions_.empty()) {
        slot = free_actions_.back();
        free_actions_.pop_back();
        actions_[slot] = std::move(fn);
    } else {
        slot = static_cast<uint32_t>(actions_.size());
        actions_.push_back(std::move(fn));
    }
    heap_.push_back(Event{std::max(t, now_), id, slot, false});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return id;
}

void Scheduler::cancel(Id id) {
    for (auto &e : heap_)
        if (e.id == id && !e.cancelled) {
            e.cancelled = true;
            ++cancelled_;
        }
    drop_cancelled();
}

void Scheduler::release(uint32_t slot) {
    actions_[slot] = nullptr;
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
    while (next_time() == t) {
        // Take the event out before running it: it may schedule others.
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        uint32_t slot = heap_.back().slot;
        heap_.pop_back();
        drop_cancelled();
        std::function<void()> fn = std::move(actions_[slot]);
        release(slot);
        fn();
    }
    return true;
}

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
