// SysTick: register table, then the counter.
//
// CTRL's COUNTFLAG is set by every wrap and cleared by a read of CTRL or any write to VAL;
// VAL counts down from LOAD to 0 and reads what is left; a write to VAL clears it, and the
// counter reloads on the next clock. Word access only. CALIB is not modelled.
#include "chip/systick.h"

#include "chip/stm32f030_regs.h"

namespace chip {

namespace {

constexpr Register kRegisters[] = {
    // COUNTFLAG clear on read.
    {offsetof(SysTickRegs, CTRL), "CTRL", 0, 0x00000007, kWord, true,
     ~(0x00000007 | systick::CTRL_COUNTFLAG)},
    {offsetof(SysTickRegs, LOAD), "LOAD", 0, systick::LOAD_MAX, kWord, false, ~systick::LOAD_MAX},
    {offsetof(SysTickRegs, VAL), "VAL", 0, 0, kWord, true, ~systick::LOAD_MAX}, // a write clears it
    // Read-only: a reference clock (HCLK / 8) exists, and 6000 of its 6 MHz periods make 1 ms.
    {offsetof(SysTickRegs, CALIB), "CALIB", 0x00001770, 0, kWord},
};

} // namespace

const Rule SysTickTimer::kRuleReserved{"systick.reserved-bits", "reserved bits written as 0",
                                       "the model ignores them"};

SysTickTimer::SysTickTimer(const Scheduler &scheduler, const Rcc &rcc, Rules &rules)
    : scheduler_(scheduler), rcc_(rcc), rules_(rules), hclk_hz_(rcc.hclk_hz()) {}

bool SysTickTimer::moves(uint32_t offset) const {
    return offset == offsetof(SysTickRegs, CTRL) || offset == offsetof(SysTickRegs, VAL);
}

// CTRL and LOAD are what the driver's time-outs poll: their reads need no table search.
WordReader SysTickTimer::word_reader(uint32_t offset) const {
    switch (offset) {
    case offsetof(SysTickRegs, CTRL):
        return [](Peripheral &systick) { return static_cast<SysTickTimer &>(systick).read_ctrl(); };
    case offsetof(SysTickRegs, LOAD):
        return [](Peripheral &systick) { return static_cast<SysTickTimer &>(systick).load_; };
    }
    return nullptr;
}

std::optional<uint32_t> SysTickTimer::read(uint32_t offset, unsigned size) {
    if (!find_register(kRegisters, offset, size))
        return std::nullopt;
    switch (offset) {
    case offsetof(SysTickRegs, CTRL):
        return read_ctrl();
    case offsetof(SysTickRegs, LOAD):
        return load_;
    case offsetof(SysTickRegs, CALIB):
        return reset_value(kRegisters, offsetof(SysTickRegs, CALIB));
    }
    return val();
}

std::optional<uint32_t> SysTickTimer::peek(uint32_t offset, unsigned size) {
    const bool count_flag = count_flag_; // reading CTRL clears COUNTFLAG
    const std::optional<uint32_t> value = read(offset, size);
    count_flag_ = count_flag;
    return value;
}

bool SysTickTimer::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kRegisters, offset, size);
    if (!r)
        return false;
    check_reserved(rules_, kRuleReserved, r->name, r->reserved, value);
    switch (offset) {
    case offsetof(SysTickRegs, CTRL):
        write_ctrl(value & r->writable);
        break;
    case offsetof(SysTickRegs, LOAD):
        load_ = value & r->writable;
        break;
    case offsetof(SysTickRegs, VAL):
        count_flag_ = false;
        // A cleared counter reloads on the next clock, then counts LOAD periods down to 0.
        if (running())
            anchor(scheduler_.now(), period_cycles());
        break;
    }
    return true;
}

void SysTickTimer::anchor(Time now, uint64_t cycles_to_wrap) {
    anchor_time_ = now;
    first_wrap_cycles_ = cycles_to_wrap;
    wraps_since_anchor_ = 0;
    next_wrap_ = running() ? now + cycles_to_time(cycles_to_wrap, counter_hz()) : kNever;
    const uint64_t hz = counter_hz();
    period_ns_ =
        (hz != 0 && (period_cycles() * kSecond) % hz == 0) ? period_cycles() * kSecond / hz : 0;
}

void SysTickTimer::write_ctrl(uint32_t value) {
    const Time now = scheduler_.now();
    const bool was_running = running();
    const uint32_t left = was_running ? val() : 0;
    const bool same_clock = ((ctrl_ ^ value) & systick::CTRL_CLKSOURCE) == 0;
    ctrl_ = value;
    if (!running()) {
        next_wrap_ = kNever;
    } else if (!was_running || !same_clock) {
        // Started, or counting on another clock from where it is.
        hclk_hz_ = rcc_.hclk_hz();
        anchor(now, was_running && left != 0 ? left : period_cycles());
    }
}

uint32_t SysTickTimer::val() const {
    const Time now = scheduler_.now();
    if (!running() || next_wrap_ == kNever || now >= next_wrap_)
        return 0;
    // Cycles left until the next wrap, counted down to 0.
    const uint64_t left_ns = next_wrap_ - now;
    const uint64_t left =
        static_cast<uint64_t>((static_cast<unsigned __int128>(left_ns) * counter_hz()) / kSecond);
    return static_cast<uint32_t>(left > load_ ? load_ : left);
}

void SysTickTimer::clock_changed() {
    if (!running()) {
        hclk_hz_ = rcc_.hclk_hz();
        return;
    }
    const uint32_t left = val();
    hclk_hz_ = rcc_.hclk_hz();
    anchor(scheduler_.now(), left != 0 ? left : period_cycles());
}

Time SysTickTimer::wrap_time(uint64_t wraps) const {
    const uint64_t cycles = first_wrap_cycles_ + wraps * period_cycles();
    return anchor_time_ + cycles_to_time(cycles, counter_hz());
}

} // namespace chip
