// The interrupt controller as the firmware sees it: per-line enable, pending bits that keep a
// request that came while the line was disabled, two priority bits, and level-sensitive
// request lines that re-pend while they stay high.
#pragma once

#include <array>
#include <cstdint>

namespace board {

// Line numbers as the firmware names them: processor exceptions negative, device lines 0..31.
enum Irq : int {
    kIrqSvc = -5,
    kIrqPendSv = -2,
    kIrqSysTick = -1,
    kIrqExti0_1 = 5,
    kIrqExti2_3 = 6,
    kIrqExti4_15 = 7,
    kIrqSpi1 = 25,
    kIrqUsart1 = 27,
};
constexpr int kNoIrq = -100;
// Execution priority of thread mode: below every configurable priority.
constexpr int kThreadPriority = 4;

constexpr int exception_number(int irq) {
    return 16 + irq;
}

class Nvic {
  public:
    // Device lines only: processor exceptions are always enabled.
    void enable(int irq);
    void disable(int irq);
    bool enabled(int irq) const;

    void set_pending(int irq);
    void clear_pending(int irq);
    bool pending(int irq) const;

    // Priority 0..3 (the two implemented bits), 0 most urgent.
    void set_priority(int irq, uint8_t priority);
    uint8_t priority(int irq) const;

    // A level-sensitive request: while high, the line is pending (again after each return).
    void set_level(int irq, bool high);
    bool level(int irq) const;

    // The line to take next when the running execution priority is `running_priority`
    // (kThreadPriority in thread mode): the enabled pending line of the most urgent priority,
    // the lowest exception number first among equals, if it is more urgent than the running
    // one; kNoIrq otherwise.
    int next(int running_priority) const;
    // Some enabled line is pending (whatever its priority).
    bool any_ready() const { return (pending_ & enabled_) != 0; }

    // Exception entry and return: entry clears the pending bit, return re-pends a line whose
    // request is still high.
    void enter(int irq);
    void leave(int irq);

    // Register views for the emulator (bit n is device line n).
    uint32_t enabled_mask() const { return static_cast<uint32_t>(enabled_ >> 16); }
    uint32_t pending_mask() const { return static_cast<uint32_t>(pending_ >> 16); }
    bool systick_pending() const { return pending(kIrqSysTick); }

  private:
    // Bit n of the 64-bit masks is exception number n (16 + line).
    static uint64_t bit(int irq) { return uint64_t{1} << static_cast<unsigned>(irq + 16); }
    static constexpr uint64_t kProcessorExceptions = 0xFFFFu;
    uint64_t enabled_ = kProcessorExceptions;
    uint64_t pending_ = 0;
    uint64_t levels_ = 0;
    std::array<uint8_t, 48> priority_{};
};

} // namespace board
