// What the STM32F030's drivers share: the interrupt mask guard, read-modify-write, the tick
// and the bounded waits on status flags, the handle lock.
//
// Every wait on a status flag is bounded by a time-out that also runs out inside an interrupt
// handler, where the tick counter stands still: it counts SysTick wraps (COUNTFLAG) as well as
// tick increments. Read-modify-writes of registers that an interrupt may also touch run with
// interrupts masked.
#pragma once

#include "stm32f0xx_hal.h"

#include "chip/stm32f030_regs.h"

namespace hal_stm32f030 {

// Masks interrupts for its lifetime and restores the previous mask, so it nests.
class CriticalSection {
  public:
    CriticalSection() : saved_(__get_PRIMASK()) { __disable_irq(); }
    ~CriticalSection() { __set_PRIMASK(saved_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

  private:
    uint32_t saved_;
};

// A read whose only purpose is its side effect on the peripheral.
void touch(const reg32 &reg);
void modify(reg32 &reg, uint32_t clear, uint32_t set);

extern volatile uint32_t tick_count;
extern uint32_t tick_priority; // invalid until HAL_InitTick has run

bool systick_running();

// A time-out of at least `ms` milliseconds. Elapsed time is the larger of the tick increments
// and the SysTick wraps seen while polling; the latter keeps counting where the tick interrupt
// cannot run. With SysTick stopped, a poll budget from the core clock stands in (each poll costs
// well over the assumed cycles, so the budget never runs out early).
class MsTimeout {
  public:
    explicit MsTimeout(uint32_t ms) : ms_(ms), start_tick_(tick_count) {}
    bool expired();

  private:
    uint32_t ms_;
    uint32_t start_tick_;
    uint32_t wraps_ = 0;
    uint32_t polls_ = 0;
};

// Waits until (reg & mask) == want; false on time-out.
bool wait_bits(const reg32 &reg, uint32_t mask, uint32_t want, MsTimeout &timeout);
bool wait_bits(const reg32 &reg, uint32_t mask, uint32_t want, uint32_t ms);

// Oscillator start-up and clock switch bounds, as generous as the reference manual's figures
// allow (HSI and PLL lock take microseconds).
constexpr uint32_t OSC_TIMEOUT_MS = 100U;
constexpr uint32_t CLOCKSWITCH_TIMEOUT_MS = 5000U;

// Takes the handle's lock; false if it is held already.
template <typename Handle> bool try_lock(Handle *h) {
    CriticalSection cs;
    if (h->Lock == HAL_LOCKED) {
        return false;
    }
    h->Lock = HAL_LOCKED;
    return true;
}

template <typename Handle> void unlock(Handle *h) {
    h->Lock = HAL_UNLOCKED;
}

} // namespace hal_stm32f030
