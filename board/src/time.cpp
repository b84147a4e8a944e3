#include "board/time.h"

#include <algorithm>

namespace board {

Scheduler::Id Scheduler::at(Time t, std::function<void()> fn) {
    Id id = next_id_++;
    queue_.push(Event{std::max(t, now_), id, std::move(fn)});
    return id;
}

void Scheduler::cancel(Id id) {
    cancelled_.push_back(id);
}

void Scheduler::drop_cancelled() {
    while (!queue_.empty() && !cancelled_.empty()) {
        auto it = std::find(cancelled_.begin(), cancelled_.end(), queue_.top().id);
        if (it == cancelled_.end())
            return;
        cancelled_.erase(it);
        queue_.pop();
    }
}

Time Scheduler::next_time() {
    drop_cancelled();
    return queue_.empty() ? kNever : queue_.top().t;
}

bool Scheduler::run_next(Time limit) {
    Time t = next_time();
    if (t == kNever || t > limit)
        return false;
    now_ = t;
    while (next_time() == t) {
        // Move the event out before running it: it may schedule others.
        Event ev = std::move(const_cast<Event &>(queue_.top()));
        queue_.pop();
        ev.fn();
    }
    return true;
}

void Scheduler::skip_to(Time t) {
    if (t > 0)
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
