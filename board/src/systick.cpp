/*
 * Models a down-counter without stepping it: an anchor time and the cycles to the first wrap are
 * stored, and the current value and later wrap times are computed from them. Control writes, value
 * writes and clock changes set a new anchor while the counter runs.
 */
#include "board/systick.h"

namespace board {

void SysTickTimer::anchor(Time now, uint64_t cycles_to_wrap) {
    anchor_time_ = now;
    first_wrap_cycles_ = cycles_to_wrap;
    wraps_since_anchor_ = 0;
    next_wrap_ = running() ? now + cycles_to_time(cycles_to_wrap, counter_hz()) : kNever;
    // The period in nanoseconds is kept only when it is a whole number: 48000 cycles at 48 MHz
    // give 1000000, but 8 cycles give 0.
    uint64_t hz = counter_hz();
    period_ns_ =
        (hz != 0 && (period_cycles() * kSecond) % hz == 0) ? period_cycles() * kSecond / hz : 0;
}

void SysTickTimer::write_ctrl(uint32_t value, Time now, uint64_t hclk_hz) {
    bool was_running = running();
    // Read under the old clock and control bits, since both are replaced below.
    uint32_t val = was_running ? read_val(now) : 0;
    hclk_hz_ = hclk_hz;
    ctrl_ = value & (kEnable | kTickInt | kClkSource);
    if (!running())
        next_wrap_ = kNever;
    else
        anchor(now, was_running && val != 0 ? val : period_cycles());
}

uint32_t SysTickTimer::read_ctrl(Time now) {
    (void)now;
    uint32_t value = ctrl_ | (count_flag_ ? kCountFlag : 0);
    count_flag_ = false;
    return value;
}

void SysTickTimer::write_val(Time now) {
    count_flag_ = false;
    // A cleared counter reloads on the next clock, then counts LOAD periods down to 0.
    if (running())
        anchor(now, period_cycles());
}

uint32_t SysTickTimer::read_val(Time now) const {
    if (!running() || next_wrap_ == kNever || now >= next_wrap_)
        return 0;
    // Cycles left until the next wrap, counted down to 0.
    uint64_t left_ns = next_wrap_ - now;
    uint64_t left =
        static_cast<uint64_t>((static_cast<unsigned __int128>(left_ns) * counter_hz()) / kSecond);
    return static_cast<uint32_t>(left > load_ ? load_ : left);
}

void SysTickTimer::clock_changed(Time now, uint64_t hclk_hz) {
    if (!running()) {
        hclk_hz_ = hclk_hz;
        return;
    }
    uint32_t val = read_val(now);
    hclk_hz_ = hclk_hz;
    anchor(now, val != 0 ? val : period_cycles());
}

// Counts from the anchor rather than from the previous wrap, so rounding to Time does not add up
// over many wraps.
Time SysTickTimer::wrap_time(uint64_t wraps) const {
    uint64_t cycles = first_wrap_cycles_ + wraps * period_cycles();
    return anchor_time_ + cycles_to_time(cycles, counter_hz());
}

} // namespace board
