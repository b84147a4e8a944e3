// The Cortex-M0's exception rules, as both engines run them: the simulated board's host core
// (handlers called as functions) and the emulator (handlers run instruction by instruction).
// One priority level is held per active exception; PRIMASK masks every configurable one.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>

#include "chip/nvic.h"

namespace chip {

class Core {
  public:
    explicit Core(Nvic &nvic) : nvic_(nvic) { nvic.attach(this); }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Execution priority: the most urgent of the active exceptions, thread mode's if none.
    int running_priority() const {
        int p = kThreadPriority;
        for (unsigned i = 0; i < depth_; ++i)
            p = std::min(p, static_cast<int>(nvic_.priority(active_[i])));
        return p;
    }
    // The exception to take before the next instruction: the one that pre-empts, lowest
    // exception number first among equal priorities; none while PRIMASK is set.
    int next_to_take(bool primask) const {
        if (primask)
            return kNoIrq;
        return depth_ == 0 ? nvic_.next_in_thread() : nvic_.next(running_priority());
    }
    // Some configurable priority is more urgent than the running one (false inside a handler
    // of the most urgent priority, where nothing pre-empts).
    bool could_preempt() const { return depth_ == 0 || running_priority() > 0; }
    // WFI wakes for an interrupt that could pre-empt, whether PRIMASK masks it or not.
    bool wfi_wakes() const {
        return (depth_ == 0 ? nvic_.next_in_thread() : nvic_.next(running_priority())) != kNoIrq;
    }

    // Exception entry: the pending bit clears and the exception becomes active.
    void enter(int irq) {
        nvic_.enter(irq);
        active_[depth_++] = irq;
    }
    // Exception return from the innermost active exception; returns it. A line whose request
    // is still high pends again. The next exception to take after it (if any) is tail-chained.
    int leave() {
        const int irq = active_[--depth_];
        nvic_.leave(irq);
        return irq;
    }
    // enter() and leave() of an exception taken from thread mode, as the caller knows it is.
    void enter_from_thread(int irq) {
        assert(depth_ == 0);
        nvic_.enter(irq);
        active_[0] = irq;
        depth_ = 1;
    }
    void leave_to_thread(int irq) {
        assert(depth_ == 1 && active_[0] == irq);
        depth_ = 0;
        nvic_.leave(irq);
    }

    // An exception taken at once as its request comes, from thread mode, without its pending
    // bit ever being set (the host core's SysTick wraps while main sleeps): `handler` runs
    // with it active.
    template <typename Handler> void take_at_once(int irq, Handler handler) {
        // Taken from thread mode: it is the only active exception while its handler runs.
        active_[0] = irq;
        depth_ = 1;
        handler();
        depth_ = 0;
        if (irq >= 0) // the core's own exceptions have no request line to pend them again
            nvic_.leave(irq);
    }

    // take_at_once() again for the exception it took last, nothing having been entered since:
    // the active exception it left is still there, and only the depth moves.
    template <typename Handler> void take_again(int irq, Handler handler) {
        assert(depth_ == 0 && active_[0] == irq);
        depth_ = 1;
        handler();
        depth_ = 0;
        if (irq >= 0)
            nvic_.leave(irq);
    }

    bool in_handler() const { return depth_ != 0; }
    int innermost() const { return depth_ == 0 ? kNoIrq : active_[depth_ - 1]; }
    // Exception number of the innermost active exception, 0 in thread mode (IPSR).
    int active_exception() const { return depth_ == 0 ? 0 : exception_number(active_[depth_ - 1]); }

  private:
    Nvic &nvic_;
    // Active exceptions, innermost last: each pre-empted the one before, so there is at most
    // one per priority level above thread mode.
    std::array<int, kThreadPriority + 1> active_{};
    uint8_t depth_ = 0;
};

} // namespace chip
