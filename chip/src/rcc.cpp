// Reset and clock control: register table, then the clock tree it describes.
//
// Ready flags follow their enables at once (HSE is not fitted on this board and never becomes
// ready); the switch status follows the switch when the chosen source is ready. The PLL cannot
// be switched off while it clocks the core. Word access only. A reset bit set or cleared in
// APB2RSTR, APB1RSTR or AHBRSTR resets the model of that block (those that cannot be reset
// refuse the write). BDCR is written through the RTC domain's write protection, which only PWR (not
// modelled) lifts: writes leave it as it is. CSR shows a power-on reset until RMVF clears
// the flags; LSIRDY follows LSION.
//
// The flash interface: ACR's wait states and prefetch buffer; KEYR's key sequence unlocks CR
// and OPTKEYR's sets OPTWRE (a wrong key locks the interface until reset, with a bus error);
// programming, erasing and reloading the option bytes are not modelled and refused. OBR shows
// option bytes as delivered, WRPR no write protection.
#include "chip/rcc.h"

#include "chip/stm32f030_regs.h"

namespace chip {

namespace {

// The blocks of each bus as its enable and reset registers list them (the GPIO ports for AHB).
constexpr uint32_t kApb2Blocks = 0x00475A01, kApb1Blocks = 0x10624933, kAhbPorts = 0x005E0000;
constexpr uint32_t kCsrLsion = 1u << 0, kCsrLsirdy = 1u << 1, kCsrRmvf = 1u << 24,
                   kCsrFlags = 0xFE000000;

constexpr Register kRegisters[] = {
    // HSION, HSIRDY and HSITRIM at 16 after reset.
    {offsetof(RccRegs, CR), "CR", 0x00000083, 0x010D00F9, kWord, false, 0xFCF00004},
    {offsetof(RccRegs, CFGR), "CFGR", 0x00000000, 0xFF3F47F3, kWord, false, 0x00C0B800},
    // Ready interrupt enables; the flag-clear bits act only on the flags and read as zero.
    {offsetof(RccRegs, CIR), "CIR", 0x00000000, rcc::CIR_READY_IE, kWord},
    {offsetof(RccRegs, APB2RSTR), "APB2RSTR", 0, kApb2Blocks, kWord, false, ~kApb2Blocks},
    {offsetof(RccRegs, APB1RSTR), "APB1RSTR", 0, kApb1Blocks, kWord, false, ~kApb1Blocks},
    // SRAM and flash interface clocked from reset.
    {offsetof(RccRegs, AHBENR), "AHBENR", 0x00000014, 0x005E0055, kWord, false, 0xFFA1FFAA},
    {offsetof(RccRegs, APB2ENR), "APB2ENR", 0x00000000, kApb2Blocks, kWord, false, ~kApb2Blocks},
    {offsetof(RccRegs, APB1ENR), "APB1ENR", 0x00000000, kApb1Blocks, kWord, false, ~kApb1Blocks},
    // LSEDRV at its reset value; the RTC domain is write-protected, so no bit is writable.
    {offsetof(RccRegs, BDCR), "BDCR", 0x00000018, 0, kWord, false, 0xFFFE7CE0},
    // PINRSTF and PORRSTF after power-on; LSION and RMVF writable.
    {offsetof(RccRegs, CSR), "CSR", 0x0C000000, 0x01000001, kWord, false, 0x00FFFFFC},
    {offsetof(RccRegs, AHBRSTR), "AHBRSTR", 0, kAhbPorts, kWord, false, ~kAhbPorts},
    {offsetof(RccRegs, CFGR2), "CFGR2", 0x00000000, rcc::CFGR2_PREDIV, kWord, false,
     ~rcc::CFGR2_PREDIV},
    {offsetof(RccRegs, CFGR3), "CFGR3", 0x00000000, 0x00000013, kWord, false, 0xFFFFFFEC},
    // HSI14 (the ADC's clock) with HSI14TRIM at 16; its ready flag follows the enable.
    {offsetof(RccRegs, CR2), "CR2", 0x00000080, 0x000000F9, kWord, false, 0xFFFF0000},
};

constexpr uint32_t kFlashCrLock = 1u << 7;
constexpr Register kFlashRegisters[] = {
    // Prefetch enabled and on, no wait state.
    {offsetof(FlashRegs, ACR), "ACR", 0x00000030, flash::ACR_LATENCY | flash::ACR_PRFTBE, kWord,
     false, ~(flash::ACR_LATENCY | flash::ACR_PRFTBE | flash::ACR_PRFTBS)},
    {offsetof(FlashRegs, KEYR), "KEYR", 0, 0xFFFFFFFF, kWord},       // write-only, reads 0
    {offsetof(FlashRegs, OPTKEYR), "OPTKEYR", 0, 0xFFFFFFFF, kWord}, // write-only, reads 0
    // EOP, WRPRTERR and PGERR are write 1 to clear; nothing here sets them or BSY.
    {offsetof(FlashRegs, SR), "SR", 0, 0x00000034, kWord, false, 0xFFFFFFCA},
    {offsetof(FlashRegs, CR), "CR", kFlashCrLock, 0x000036F7, kWord, false, 0xFFFFC908},
    {offsetof(FlashRegs, AR), "AR", 0, 0xFFFFFFFF, kWord},
    // Read protection level 0, the user bits 1, the data bytes 0xFF: as delivered.
    {offsetof(FlashRegs, OBR), "OBR", 0xFFFF7700, 0, kWord},
    {offsetof(FlashRegs, WRPR), "WRPR", 0xFFFFFFFF, 0, kWord},
};
constexpr uint32_t kFlashKey1 = 0x45670123, kFlashKey2 = 0xCDEF89AB;
constexpr uint32_t kFlashCrOperations = 0x00000077; // PG, PER, MER, OPTPG, OPTER, STRT
constexpr uint32_t kFlashCrOptwre = 1u << 9, kFlashCrOblLaunch = 1u << 13;

constexpr uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;
constexpr uint32_t kReadyFlags = rcc::CR_HSIRDY | rcc::CR_HSERDY | rcc::CR_PLLRDY;
constexpr uint32_t kFlashTooSlowHz = 24000000; // above this one wait state is needed

uint32_t reset(uint32_t offset) {
    return reset_value(kRegisters, offset);
}

// PLL settings the reference manual allows to change only while the PLL is off.
constexpr uint32_t kPllFields = rcc::CFGR_PLLMUL | rcc::CFGR_PLLSRC | rcc::CFGR_PLLXTPRE;

} // namespace

const Rule Rcc::kRuleFlashWaitStates{
    "rcc.flash-wait-states",
    "one flash wait state (FLASH_ACR LATENCY) before HCLK goes above 24 MHz",
    "the model runs on; the chip would fetch wrong instructions and data"};
const Rule Rcc::kRulePllWhileOn{
    "rcc.pll-config-while-on", "PLLMUL, PLLSRC, PLLXTPRE and PREDIV written only with PLLON clear",
    "the reference manual does not say what the PLL does; the model takes the new setting"};
const Rule Rcc::kRuleReserved{"rcc.reserved-bits", "reserved bits written as 0",
                              "the model ignores them"};

Rcc::Rcc(Rules &rules)
    : rules_(rules), cr_(reset(offsetof(RccRegs, CR))), cfgr_(reset(offsetof(RccRegs, CFGR))),
      cir_(reset(offsetof(RccRegs, CIR))), ahbenr_(reset(offsetof(RccRegs, AHBENR))),
      apb2enr_(reset(offsetof(RccRegs, APB2ENR))), apb1enr_(reset(offsetof(RccRegs, APB1ENR))),
      cfgr2_(reset(offsetof(RccRegs, CFGR2))), cfgr3_(reset(offsetof(RccRegs, CFGR3))),
      cr2_(reset(offsetof(RccRegs, CR2))), csr_(reset(offsetof(RccRegs, CSR))),
      acr_(kFlashRegisters[0].reset) {}

std::optional<uint32_t> Rcc::read(uint32_t offset, unsigned size) {
    if (!find_register(kRegisters, offset, size))
        return std::nullopt;
    switch (offset) {
    case offsetof(RccRegs, CR):
        return cr_;
    case offsetof(RccRegs, CFGR):
        return cfgr_;
    case offsetof(RccRegs, CIR):
        return cir_;
    case offsetof(RccRegs, AHBENR):
        return ahbenr_;
    case offsetof(RccRegs, APB2ENR):
        return apb2enr_;
    case offsetof(RccRegs, APB1ENR):
        return apb1enr_;
    case offsetof(RccRegs, CFGR2):
        return cfgr2_;
    case offsetof(RccRegs, CFGR3):
        return cfgr3_;
    case offsetof(RccRegs, APB2RSTR):
        return apb2rstr_;
    case offsetof(RccRegs, APB1RSTR):
        return apb1rstr_;
    case offsetof(RccRegs, AHBRSTR):
        return ahbrstr_;
    case offsetof(RccRegs, BDCR):
        return reset(offsetof(RccRegs, BDCR));
    case offsetof(RccRegs, CSR):
        return csr_ | ((csr_ & kCsrLsion) ? kCsrLsirdy : 0u);
    }
    return cr2_ | ((cr2_ & rcc::CR2_HSI14ON) ? rcc::CR2_HSI14RDY : 0u);
}

bool Rcc::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kRegisters, offset, size);
    if (!r)
        return false;
    check_reserved(rules_, kRuleReserved, r->name, r->reserved, value);
    auto merged = [r, value](uint32_t old) { return (old & ~r->writable) | (value & r->writable); };
    const uint64_t before = clock_signature();
    const bool was_too_slow = flash_too_slow();
    const bool pll_fields = offset == offsetof(RccRegs, CFGR) ? (cfgr_ ^ merged(cfgr_)) & kPllFields
                            : offset == offsetof(RccRegs, CFGR2) ? (cfgr2_ ^ merged(cfgr2_))
                                                                 : 0u;
    if ((cr_ & rcc::CR_PLLON) && pll_fields) {
        const uint32_t old = offset == offsetof(RccRegs, CFGR) ? cfgr_ : cfgr2_;
        rules_.report(kRulePllWhileOn, "PLLON clear",
                      std::string(r->name) + " " + word_text(old) + " -> " +
                          word_text(merged(old)) + " with PLLON set");
    }
    switch (offset) {
    case offsetof(RccRegs, APB2RSTR):
    case offsetof(RccRegs, APB1RSTR):
    case offsetof(RccRegs, AHBRSTR): {
        uint32_t &rstr = offset == offsetof(RccRegs, APB2RSTR)   ? apb2rstr_
                         : offset == offsetof(RccRegs, APB1RSTR) ? apb1rstr_
                                                                 : ahbrstr_;
        // A block's model is reset as its bit rises and again as it falls: what was written to
        // the block while it was held in reset is lost, as on the chip.
        const uint32_t changed = merged(rstr) ^ rstr;
        const ClockGate::Enable bus = offset == offsetof(RccRegs, APB2RSTR)   ? ClockGate::Apb2
                                      : offset == offsetof(RccRegs, APB1RSTR) ? ClockGate::Apb1
                                                                              : ClockGate::Ahb;
        if (changed && on_block_reset)
            if (const char *why = on_block_reset(bus, changed))
                return refuse(why);
        rstr = merged(rstr);
        break;
    }
    case offsetof(RccRegs, BDCR):
        break; // the RTC domain's write protection holds
    case offsetof(RccRegs, CSR):
        csr_ = (value & kCsrRmvf) ? (csr_ & ~kCsrFlags) : csr_;
        csr_ = (csr_ & ~kCsrLsion) | (value & kCsrLsion);
        break;
    case offsetof(RccRegs, CR):
        write_cr(merged(cr_));
        break;
    case offsetof(RccRegs, CFGR):
        write_cfgr(merged(cfgr_));
        break;
    case offsetof(RccRegs, CIR):
        cir_ = merged(cir_);
        break;
    case offsetof(RccRegs, AHBENR):
        ahbenr_ = merged(ahbenr_);
        break;
    case offsetof(RccRegs, APB2ENR):
        apb2enr_ = merged(apb2enr_);
        break;
    case offsetof(RccRegs, APB1ENR):
        apb1enr_ = merged(apb1enr_);
        break;
    case offsetof(RccRegs, CFGR2):
        cfgr2_ = merged(cfgr2_);
        break;
    case offsetof(RccRegs, CFGR3):
        cfgr3_ = merged(cfgr3_);
        break;
    case offsetof(RccRegs, CR2):
        cr2_ = merged(cr2_);
        break;
    }
    check_flash(was_too_slow);
    if (before != clock_signature() && on_clock_change)
        on_clock_change();
    return true;
}

void Rcc::check_flash(bool was_too_slow) {
    if (!flash_too_slow() || was_too_slow)
        return;
    rules_.report(kRuleFlashWaitStates, ">= 1 wait state above 24 MHz",
                  std::to_string(acr_ & flash::ACR_LATENCY) + " wait states at HCLK " +
                      std::to_string(hclk_hz() / 1000000) + " MHz");
}

void Rcc::clock_off_access(const Rule &rule, const char *block, const char *reg,
                           const ClockGate &gate, bool write) const {
    static const char *const kEnables[] = {"RCC_AHBENR", "RCC_APB2ENR", "RCC_APB1ENR"};
    rules_.report(rule, std::string(kEnables[gate.reg]) + " " + word_text(gate.bit) + " set",
                  std::string(write ? "write of " : "read of ") + block + " " + reg +
                      " with its clock off");
}

void Rcc::write_cr(uint32_t value) {
    cr_ = (cr_ & kReadyFlags) | (value & ~kReadyFlags);
    if (((cfgr_ & rcc::CFGR_SWS) >> rcc::CFGR_SWS_POS) == kSwPll)
        cr_ |= rcc::CR_PLLON;
    update_status();
}

void Rcc::write_cfgr(uint32_t value) {
    cfgr_ = (cfgr_ & rcc::CFGR_SWS) | (value & ~rcc::CFGR_SWS);
    update_status();
}

void Rcc::set_pll_dead(bool dead) {
    pll_dead_ = dead;
    update_status();
}

void Rcc::update_status() {
    cr_ = (cr_ & rcc::CR_HSION) ? (cr_ | rcc::CR_HSIRDY) : (cr_ & ~rcc::CR_HSIRDY);
    cr_ &= ~rcc::CR_HSERDY; // no crystal on this board
    // The PLL locks when its source runs.
    const bool pll_source_ready = (cfgr_ & rcc::CFGR_PLLSRC) ? false : (cr_ & rcc::CR_HSIRDY) != 0;
    cr_ = ((cr_ & rcc::CR_PLLON) && pll_source_ready && !pll_dead_) ? (cr_ | rcc::CR_PLLRDY)
                                                                    : (cr_ & ~rcc::CR_PLLRDY);
    const uint32_t sw = cfgr_ & rcc::CFGR_SW;
    const bool ready = (sw == kSwHsi && (cr_ & rcc::CR_HSIRDY)) ||
                       (sw == kSwHse && (cr_ & rcc::CR_HSERDY)) ||
                       (sw == kSwPll && (cr_ & rcc::CR_PLLRDY));
    if (ready)
        cfgr_ = (cfgr_ & ~rcc::CFGR_SWS) | (sw << rcc::CFGR_SWS_POS);
}

uint64_t Rcc::clock_signature() const {
    return hclk_hz() ^ (pclk_hz() << 1) ^ (usart1_hz() << 2);
}

uint64_t Rcc::sysclk_hz() const {
    switch ((cfgr_ & rcc::CFGR_SWS) >> rcc::CFGR_SWS_POS) {
    case kSwPll: {
        uint32_t mul = ((cfgr_ & rcc::CFGR_PLLMUL) >> rcc::CFGR_PLLMUL_POS) + 2;
        if (mul > 16)
            mul = 16;
        return kHsiHz / 2 * mul;
    }
    default:
        return kHsiHz;
    }
}

uint64_t Rcc::hclk_hz() const {
    const uint32_t hpre = (cfgr_ & rcc::CFGR_HPRE) >> rcc::CFGR_HPRE_POS;
    static const unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    return (hpre & 8u) ? sysclk_hz() >> kShift[hpre & 7u] : sysclk_hz();
}

uint64_t Rcc::pclk_hz() const {
    const uint32_t ppre = (cfgr_ & rcc::CFGR_PPRE) >> rcc::CFGR_PPRE_POS;
    return (ppre & 4u) ? hclk_hz() >> ((ppre & 3u) + 1) : hclk_hz();
}

uint64_t Rcc::usart1_hz() const {
    switch (cfgr3_ & rcc::CFGR3_USART1SW) {
    case 0:
        return pclk_hz();
    case 1:
        return sysclk_hz();
    case 3:
        return kHsiHz;
    default:
        return rcc::LSE_VALUE; // LSE, not fitted: the line would be unusable anyway
    }
}

bool Rcc::flash_too_slow() const {
    return hclk_hz() > kFlashTooSlowHz && (acr_ & flash::ACR_LATENCY) == 0;
}

Rcc::FlashInterface::FlashInterface(Rcc &rcc)
    : rcc_(rcc), cr_(reset_value(kFlashRegisters, offsetof(FlashRegs, CR))) {}

std::optional<uint32_t> Rcc::FlashInterface::read(uint32_t offset, unsigned size) {
    const Register *r = find_register(kFlashRegisters, offset, size);
    if (!r)
        return std::nullopt;
    switch (offset) {
    case offsetof(FlashRegs, ACR):
        return rcc_.acr_;
    case offsetof(FlashRegs, CR):
        return cr_;
    case offsetof(FlashRegs, AR):
        return ar_;
    case offsetof(FlashRegs, KEYR):
    case offsetof(FlashRegs, OPTKEYR):
    case offsetof(FlashRegs, SR):
        return 0u;
    }
    return r->reset; // OBR, WRPR
}

bool Rcc::FlashInterface::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kFlashRegisters, offset, size);
    if (!r)
        return false;
    check_reserved(rcc_.rules_, kRuleReserved, r->name, r->reserved, value);
    switch (offset) {
    case offsetof(FlashRegs, ACR):
        break;
    case offsetof(FlashRegs, KEYR):
    case offsetof(FlashRegs, OPTKEYR): {
        // KEY1 then KEY2: KEYR unlocks CR; OPTKEYR, with CR unlocked, allows option byte writes.
        const bool option = offset == offsetof(FlashRegs, OPTKEYR);
        int &step = option ? option_key_step_ : key_step_;
        if (!keys_broken_ && step == 0 && value == kFlashKey1) {
            step = 1;
        } else if (!keys_broken_ && step == 1 && value == kFlashKey2) {
            step = 0;
            if (!option)
                cr_ &= ~kFlashCrLock;
            else if (!(cr_ & kFlashCrLock))
                cr_ |= kFlashCrOptwre;
        } else {
            keys_broken_ = true;
            cr_ = (cr_ | kFlashCrLock) & ~kFlashCrOptwre;
            return refuse(option ? "FLASH OPTKEYR: a wrong key sequence, which locks the flash "
                                   "interface until reset with a bus error"
                                 : "FLASH KEYR: a wrong key sequence, which locks the flash "
                                   "interface until reset with a bus error");
        }
        return true;
    }
    case offsetof(FlashRegs, SR):
        return true; // its flags are all clear
    case offsetof(FlashRegs, CR):
        if (cr_ & kFlashCrLock)
            return true; // locked: the write is lost
        if (value & kFlashCrOperations)
            return refuse("FLASH CR: programming and erasing the flash are not modelled");
        if (value & kFlashCrOblLaunch)
            return refuse("FLASH CR: OBL_LAUNCH, reloading the option bytes with a system reset, "
                          "is not modelled");
        // OPTWRE is cleared by writing 0 and set only by OPTKEYR's sequence; LOCK set locks.
        cr_ = (cr_ & kFlashCrOptwre & value) | (value & r->writable & ~kFlashCrOptwre);
        return true;
    case offsetof(FlashRegs, AR):
        ar_ = value;
        return true;
    default:
        return true; // OBR and WRPR are read-only
    }
    const bool was_too_slow = rcc_.flash_too_slow();
    // The prefetch status bit follows the enable.
    const uint32_t acr = (rcc_.acr_ & ~r->writable) | (value & r->writable);
    rcc_.acr_ = (acr & ~flash::ACR_PRFTBS) | ((acr & flash::ACR_PRFTBE) ? flash::ACR_PRFTBS : 0u);
    rcc_.check_flash(was_too_slow);
    return true;
}

} // namespace chip
