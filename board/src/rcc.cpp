/*
 * Models the clock registers and derives the bus and USART1 rates from them. Writes to cr and cfgr
 * go through update_status, which settles the ready bits, then the clock switch, and calls
 * on_clock_change when its combined value of the rates differs. The rates are computed on demand,
 * each from the one before it: sysclk, hclk, pclk.
 */
#include "board/rcc.h"

namespace board {

namespace {
constexpr uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;
} // namespace

void Rcc::update_status() {
    uint64_t before = hclk_hz() ^ (pclk_hz() << 1) ^ (usart1_hz() << 2);
    cr = (cr & kCrHsiOn) ? (cr | kCrHsiRdy) : (cr & ~kCrHsiRdy);
    cr &= ~kCrHseRdy; // no crystal on this board
    // The PLL locks when its source runs.
    bool pll_source_ready = (cfgr & kCfgrPllSrc) ? false : (cr & kCrHsiRdy) != 0;
    cr = ((cr & kCrPllOn) && pll_source_ready) ? (cr | kCrPllRdy) : (cr & ~kCrPllRdy);
    // The ready bits must be settled by now. A source that is not ready leaves SWS, and with it
    // the running clock, as it was; the request stays in SW and is tried again at the next update.
    uint32_t sw = cfgr & kCfgrSw;
    bool ready = (sw == kSwHsi && (cr & kCrHsiRdy)) || (sw == kSwHse && (cr & kCrHseRdy)) ||
                 (sw == kSwPll && (cr & kCrPllRdy));
    if (ready)
        cfgr = (cfgr & ~kCfgrSws) | (sw << kCfgrSwsShift);
    uint64_t after = hclk_hz() ^ (pclk_hz() << 1) ^ (usart1_hz() << 2);
    if (before != after && on_clock_change)
        on_clock_change();
}

// The ready bits are status: the written ones are dropped and the current ones kept until
// update_status works them out.
void Rcc::write_cr(uint32_t value) {
    // The PLL configuration cannot change the running system clock source off.
    cr =
        (cr & (kCrHsiRdy | kCrHseRdy | kCrPllRdy)) | (value & ~(kCrHsiRdy | kCrHseRdy | kCrPllRdy));
    if (((cfgr & kCfgrSws) >> kCfgrSwsShift) == kSwPll)
        cr |= kCrPllOn;
    update_status();
}

void Rcc::write_cfgr(uint32_t value) {
    cfgr = (cfgr & kCfgrSws) | (value & ~kCfgrSws);
    update_status();
}

void Rcc::write_cfgr3(uint32_t value) {
    uint64_t before = usart1_hz();
    cfgr3 = value;
    if (before != usart1_hz() && on_clock_change)
        on_clock_change();
}

void Rcc::write_flash_acr(uint32_t value) {
    // The prefetch status bit follows the enable.
    flash_acr = (value & ~(1u << 5)) | ((value & (1u << 4)) << 1);
}

uint64_t Rcc::sysclk_hz() const {
    switch ((cfgr & kCfgrSws) >> kCfgrSwsShift) {
    case kSwPll: {
        // Field 0 means times 2 and 14 means times 16; 15 would give 17 and is held at 16. The PLL
        // is fed half the HSI, so field 10 gives six times kHsiHz.
        uint32_t mul = ((cfgr >> kCfgrPllMulShift) & 0xFu) + 2;
        if (mul > 16)
            mul = 16;
        return kHsiHz / 2 * mul;
    }
    default:
        return kHsiHz;
    }
}

uint64_t Rcc::hclk_hz() const {
    uint32_t hpre = (cfgr >> kCfgrHpreShift) & 0xFu;
    // The step from 4 to 6 is intended, as there is no division by 32: hpre 0xB shifts by 4 (by
    // 16), 0xC by 6 (by 64).
    static const unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    return (hpre & 8u) ? sysclk_hz() >> kShift[hpre & 7u] : sysclk_hz();
}

uint64_t Rcc::pclk_hz() const {
    uint32_t ppre = (cfgr >> kCfgrPpreShift) & 7u;
    // With the top bit clear the clock is undivided; 4 to 7 divide by 2, 4, 8 and 16.
    return (ppre & 4u) ? hclk_hz() >> ((ppre & 3u) + 1) : hclk_hz();
}

uint64_t Rcc::usart1_hz() const {
    switch (cfgr3 & 3u) {
    case 0:
        return pclk_hz();
    case 1:
        return sysclk_hz();
    case 3:
        return kHsiHz;
    default:
        return 32768; // LSE, not fitted: the line would be unusable anyway
    }
}

} // namespace board
