// The core's SysTick timer: a 24-bit down-counter on HCLK (or HCLK/8) that pends its
// exception at every wrap when TICKINT is set.
#pragma once

#include <cstdint>

#include "board/time.h"

namespace board {

class SysTickTimer {
  public:
    static constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2,
                              kCountFlag = 1u << 16;

    // `now` is the board time of the access; `hclk_hz` the core clock at that time.
    void write_ctrl(uint32_t value, Time now, uint64_t hclk_hz);
    uint32_t read_ctrl(Time now); // reading clears COUNTFLAG
    void write_load(uint32_t value) { load_ = value & 0xFFFFFFu; }
    uint32_t load() const { return load_; }
    void write_val(Time now); // any write clears the counter and COUNTFLAG
    uint32_t read_val(Time now) const;

    // The core clock changed: the counter goes on at the new rate from where it is.
    void clock_changed(Time now, uint64_t hclk_hz);

    bool running() const { return (ctrl_ & kEnable) != 0 && load_ != 0; }
    bool interrupt_enabled() const { return (ctrl_ & kTickInt) != 0; }
    // Time of the next wrap, kNever when stopped.
    Time next_wrap() const { return next_wrap_; }
    // The wrap at next_wrap() happened: COUNTFLAG set; the caller pends the exception when
    // interrupt_enabled().
    __attribute__((always_inline)) void wrapped() {
        count_flag_ = true;
        ++wraps_since_anchor_;
        if (period_ns_ != 0) // whole nanoseconds per period: no rounding to carry
            next_wrap_ += period_ns_;
        else
            next_wrap_ = wrap_time(wraps_since_anchor_);
    }
    uint64_t period_cycles() const { return static_cast<uint64_t>(load_) + 1; }

  private:
    uint64_t counter_hz() const { return (ctrl_ & kClkSource) ? hclk_hz_ : hclk_hz_ / 8; }
    void anchor(Time now, uint64_t cycles_to_wrap);
    Time wrap_time(uint64_t wraps) const;

    uint32_t ctrl_ = 0;
    uint32_t load_ = 0;
    uint64_t hclk_hz_ = 8000000;
    bool count_flag_ = false;
    // Wraps come at anchor_time_ + cycles_to_time(first + k * period) for k = 0, 1, ...
    Time anchor_time_ = 0;
    uint64_t first_wrap_cycles_ = 0;
    uint64_t wraps_since_anchor_ = 0;
    Time next_wrap_ = kNever;
    Time period_ns_ = 0; // exact period, 0 when it is not a whole number of ns
};

} // namespace board
