// The interrupt controller and the system control block as the firmware sees them: per-line
// enable, pending bits that keep a request that came while the line was disabled, two
// priority bits, and level-sensitive request lines that re-pend while they stay high.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>

#include "chip/peripheral.h"

namespace chip {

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

class Core;

// NVIC registers at 0xE000E100 (ISER, ICER, ISPR, ICPR, IPR); the SCB's registers are a
// second block of the same model (scb()), since SHPR and ICSR reach the same state.
class Nvic : public Peripheral {
  public:
    Nvic();

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    bool moves(uint32_t offset) const override;
    RegisterWriter register_writer(uint32_t offset) const override;

    class Scb : public Peripheral {
      public:
        explicit Scb(Nvic &nvic) : nvic_(nvic) {}
        std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
        bool write(uint32_t offset, unsigned size, uint32_t value) override;
        bool moves(uint32_t offset) const override;

      private:
        Nvic &nvic_;
        uint32_t scr_ = 0;
    };
    Scb &scb() { return scb_; }
    // The core whose active exception ICSR shows.
    void attach(const Core *core) { core_ = core; }

    // The core's side: request lines, exception entry and return.
    // A level-sensitive request: while high, the line is pending (again after each return).
    // Only the device interrupts (IRQ 0 and up) have request lines; the core's exceptions are
    // pended.
    void set_level(int irq, bool high) {
        assert(irq >= 0);
        set_levels(bit(irq), high);
    }
    // The same for the lines in `lines` (bits as bit() gives them), for a line that keeps its
    // bit (IrqLine).
    void set_levels(uint64_t lines, bool high) {
        if (high) {
            levels_ |= lines;
            pending_ |= lines;
        } else {
            levels_ &= ~lines;
        }
    }
    // An exception raised by the core or a timer (SysTick wrap, SVC).
    void set_pending(int irq) { pending_ |= bit(irq); }
    bool enabled(int irq) const { return (enabled_ & bit(irq)) != 0; }
    bool pending(int irq) const { return (pending_ & bit(irq)) != 0; }
    uint8_t priority(int irq) const { return priority_[static_cast<unsigned>(irq + 16)]; }

    // The line to take next when the running execution priority is `running_priority`
    // (kThreadPriority in thread mode): the enabled pending line of the most urgent priority,
    // the lowest exception number first among equals, if it is more urgent than the running
    // one; kNoIrq otherwise.
    int next(int running_priority) const;
    // next(kThreadPriority): every configurable priority pre-empts thread mode, so the one
    // line ready, as it mostly is, is the one, without looking at priorities.
    int next_in_thread() const {
        const uint64_t ready = pending_ & enabled_;
        if (__builtin_expect((ready & (ready - 1)) != 0, 0))
            return next(kThreadPriority);
        return ready == 0 ? kNoIrq : __builtin_ctzll(ready) - 16;
    }
    // Some enabled line is pending (whatever its priority).
    bool any_ready() const { return (pending_ & enabled_) != 0; }

    // Exception entry and return: entry clears the pending bit, return re-pends a line whose
    // request is still high.
    void enter(int irq) { pending_ &= ~bit(irq); }
    void leave(int irq) {
        if (levels_ & bit(irq))
            pending_ |= bit(irq);
    }

    // Bit n of the 64-bit masks is exception number n (16 + line).
    static constexpr uint64_t bit(int irq) {
        return uint64_t{1} << static_cast<unsigned>(irq + 16);
    }

  private:
    void set_priority(int irq, uint32_t field) {
        priority_[static_cast<unsigned>(irq + 16)] = static_cast<uint8_t>(field & 3u);
    }
    static constexpr uint64_t kProcessorExceptions = 0xFFFFu;
    uint64_t enabled_ = kProcessorExceptions;
    uint64_t pending_ = 0;
    uint64_t levels_ = 0;
    std::array<uint8_t, 48> priority_{};
    const Core *core_ = nullptr;
    Scb scb_{*this};
};

// A device's interrupt request line, as the board wires it.
struct IrqLine {
    IrqLine(Nvic *nvic_, int irq_) : nvic(nvic_), irq(irq_), bit(Nvic::bit(irq_)) {}
    Nvic *nvic;
    int irq;
    uint64_t bit; // the line's bit in the NVIC's masks, worked out once
    void set(bool high) const { nvic->set_levels(bit, high); }
};

} // namespace chip
