// The Cortex-M0's exception rules, as both engines run them: the simulated board's host core
// (handlers called as functions) and the emulator (handlers run instruction by instruction).
// One priority level is held per active exception; PRIMASK masks every configurable one.
#pragma once

#include <algorithm>
#include <vector>

#include "board/nvic.h"

namespace board {

class Core {
  public:
    explicit Core(Nvic &nvic) : nvic_(nvic) { nvic.attach(this); }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Execution priority: the most urgent of the active exceptions, thread mode's if none.
    int running_priority() const {
        int p = kThreadPriority;
        for (int irq : active_)
            p = std::min(p, static_cast<int>(nvic_.priority(irq)));
        return p;
    }
    // The exception to take before the next instruction: the one that pre-empts, lowest
    // exception number first among equal priorities; none while PRIMASK is set.
    int next_to_take(bool primask) const {
        return primask ? kNoIrq : nvic_.next(running_priority());
    }
    // WFI wakes for an interrupt that could pre-empt, whether PRIMASK masks it or not.
    bool wfi_wakes() const { return nvic_.next(running_priority()) != kNoIrq; }

    // Exception entry: the pending bit clears and the exception becomes active.
    void enter(int irq) {
        nvic_.enter(irq);
        active_.push_back(irq);
    }
    // Exception return from the innermost active exception; returns it. A line whose request
    // is still high pends again. The next exception to take after it (if any) is tail-chained.
    int leave() {
        const int irq = active_.back();
        active_.pop_back();
        nvic_.leave(irq);
        return irq;
    }

    bool in_handler() const { return !active_.empty(); }
    int innermost() const { return active_.empty() ? kNoIrq : active_.back(); }
    // Exception number of the innermost active exception, 0 in thread mode (IPSR).
    int active_exception() const { return active_.empty() ? 0 : exception_number(active_.back()); }

  private:
    Nvic &nvic_;
    std::vector<int> active_; // innermost last
};

} // namespace board
