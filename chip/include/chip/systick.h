// The core's SysTick timer: a 24-bit down-counter on HCLK (or HCLK/8) that pends its
// exception at every wrap when TICKINT is set.
#pragma once

#include <cstdint>

#include "chip/peripheral.h"
#include "chip/rcc.h"
#include "chip/rules.h"
#include "chip/time.h"
#include "chip/stm32f030_regs.h"

namespace chip {

class SysTickTimer : public Peripheral {
  public:
    SysTickTimer(const Scheduler &scheduler, const Rcc &rcc, Rules &rules);
    static const Rule kRuleReserved;

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    bool moves(uint32_t offset) const override;
    WordReader word_reader(uint32_t offset) const override;

    // The core clock changed: the counter goes on at the new rate from where it is.
    void clock_changed();

    bool running() const { return (ctrl_ & systick::CTRL_ENABLE) != 0 && load_ != 0; }
    bool interrupt_enabled() const { return (ctrl_ & systick::CTRL_TICKINT) != 0; }
    // Time of the next wrap, kNever when stopped.
    Time next_wrap() const { return next_wrap_; }
    // The time from one wrap to the next when it is a whole number of nanoseconds, else 0.
    Time whole_period() const { return period_ns_; }
    // The wrap at next_wrap() happened: COUNTFLAG set; the caller pends the exception when
    // interrupt_enabled().
    __attribute__((always_inline)) void wrapped() {
        count_flag_ = true;
        if (period_ns_ != 0) // whole nanoseconds per period: no rounding to carry
            next_wrap_ += period_ns_;
        else
            count_next_wrap();
    }

    // `wraps` wraps at next_wrap() and after, for a timer whose whole_period() is not 0.
    void wraps_taken(uint64_t wraps) {
        count_flag_ = true;
        next_wrap_ += wraps * period_ns_;
    }

    // CTRL and LOAD as a word read of them gives them (for the host's direct reads).
    uint32_t read_ctrl() { // COUNTFLAG clears on the read
        const uint32_t value = ctrl_ | (count_flag_ ? systick::CTRL_COUNTFLAG : 0u);
        count_flag_ = false;
        return value;
    }
    uint32_t load() const { return load_; }

  private:
    void write_ctrl(uint32_t value);
    uint32_t val() const;
    uint64_t period_cycles() const { return static_cast<uint64_t>(load_) + 1; }
    uint64_t counter_hz() const {
        return (ctrl_ & systick::CTRL_CLKSOURCE) ? hclk_hz_ : hclk_hz_ / 8;
    }
    void anchor(Time now, uint64_t cycles_to_wrap);
    Time wrap_time(uint64_t wraps) const;
    // The next wrap of a period that is not a whole number of nanoseconds: out of line, so
    // that the usual wrap's few instructions stay apart from it.
    __attribute__((noinline)) void count_next_wrap() {
        next_wrap_ = wrap_time(++wraps_since_anchor_);
    }

    const Scheduler &scheduler_;
    const Rcc &rcc_;
    Rules &rules_;
    uint32_t ctrl_ = 0;
    uint32_t load_ = 0;
    uint64_t hclk_hz_ = 8000000;
    bool count_flag_ = false;
    // Wraps come at anchor_time_ + cycles_to_time(first + k * period) for k = 0, 1, ...
    Time anchor_time_ = 0;
    uint64_t first_wrap_cycles_ = 0;
    uint64_t wraps_since_anchor_ = 0; // counted only while period_ns_ is 0
    Time next_wrap_ = kNever;
    Time period_ns_ = 0; // exact period, 0 when it is not a whole number of ns
};

} // namespace chip
