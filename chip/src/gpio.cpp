// GPIO ports, SYSCFG's EXTI routing and the EXTI edge detector: register tables, then what
// the registers do.
//
// GPIO: ODR, BSRR and BRR drive the output pins (set wins over reset in BSRR); IDR shows the
// pin: the output latch for an output, the outside driver for a driven input, the pull-up or
// low for a floating one. LCKR's lock sequence (LCKK 1, 0, 1 with the same pins) freezes the
// chosen pins' mode, type, speed, pull and alternate function until reset.
// EXTI: an edge selected in RTSR/FTSR on the line's routed port sets PR; PR is write 1 to
// clear; SWIER sets PR. The lines 0-1, 2-3 and 4-15 are one request each to the NVIC, high
// while any of their PR bits is unmasked.
#include "chip/gpio.h"

#include "chip/stm32f030_regs.h"

namespace chip {

namespace {

constexpr Register kGpioRegisters[] = {
    {offsetof(GPIO_TypeDef, MODER), "MODER", 0, 0xFFFFFFFF, kWord},
    {offsetof(GPIO_TypeDef, OTYPER), "OTYPER", 0, 0x0000FFFF, kWord, false, 0xFFFF0000},
    {offsetof(GPIO_TypeDef, OSPEEDR), "OSPEEDR", 0, 0xFFFFFFFF, kWord},
    {offsetof(GPIO_TypeDef, PUPDR), "PUPDR", 0, 0xFFFFFFFF, kWord},
    {offsetof(GPIO_TypeDef, IDR), "IDR", 0, 0, kWord, true},
    {offsetof(GPIO_TypeDef, ODR), "ODR", 0, 0x0000FFFF, kWord, false, 0xFFFF0000},
    {offsetof(GPIO_TypeDef, BSRR), "BSRR", 0, 0xFFFFFFFF, kWord}, // write-only, reads 0
    {offsetof(GPIO_TypeDef, LCKR), "LCKR", 0, 0x0001FFFF, kWord, false, 0xFFFE0000},
    {offsetof(GPIO_TypeDef, AFR[0]), "AFRL", 0, 0xFFFFFFFF, kWord},
    {offsetof(GPIO_TypeDef, AFR[1]), "AFRH", 0, 0xFFFFFFFF, kWord},
    {offsetof(GPIO_TypeDef, BRR), "BRR", 0, 0x0000FFFF, kWord, false, 0xFFFF0000}, // write-only
};
// Port A comes out of reset with PA13/PA14 as the debug port (SWDIO pulled up, SWCLK down).
constexpr uint32_t kModerResetA = 0x28000000, kOspeedrResetA = 0x0C000000,
                   kPupdrResetA = 0x24000000;
constexpr ClockGate kGpioGates[] = {{ClockGate::Ahb, rcc::AHBENR_IOPAEN},
                                    {ClockGate::Ahb, rcc::AHBENR_IOPBEN}};

constexpr Register kSyscfgRegisters[] = {
    {offsetof(SyscfgRegs, CFGR1), "CFGR1", 0, 0xFFFFFFFF, kWord},
    {offsetof(SyscfgRegs, EXTICR[0]), "EXTICR1", 0, 0x0000FFFF, kWord, false, 0xFFFF0000},
    {offsetof(SyscfgRegs, EXTICR[1]), "EXTICR2", 0, 0x0000FFFF, kWord, false, 0xFFFF0000},
    {offsetof(SyscfgRegs, EXTICR[2]), "EXTICR3", 0, 0x0000FFFF, kWord, false, 0xFFFF0000},
    {offsetof(SyscfgRegs, EXTICR[3]), "EXTICR4", 0, 0x0000FFFF, kWord, false, 0xFFFF0000},
    // The lock-up and SRAM parity locks can be set and are cleared only by a reset; SRAM_PEF
    // (write 1 to clear) never rises, as no parity error happens here.
    {offsetof(SyscfgRegs, CFGR2), "CFGR2", 0, 0x00000103, kWord, false, 0xFFFFFEFC},
};
constexpr uint32_t kCfgr2Locks = 0x00000003;
constexpr ClockGate kSyscfgGate{ClockGate::Apb2, rcc::APB2ENR_SYSCFGEN};

constexpr Register kExtiRegisters[] = {
    // The direct lines (not edge-triggered) are unmasked at reset.
    {offsetof(ExtiRegs, IMR), "IMR", 0x0F940000, 0xFFFFFFFF, kWord},
    {offsetof(ExtiRegs, EMR), "EMR", 0, 0xFFFFFFFF, kWord},
    {offsetof(ExtiRegs, RTSR), "RTSR", 0, 0xFFFFFFFF, kWord},
    {offsetof(ExtiRegs, FTSR), "FTSR", 0, 0xFFFFFFFF, kWord},
    {offsetof(ExtiRegs, SWIER), "SWIER", 0, 0x0000FFFF, kWord}, // its bits show in PR
    {offsetof(ExtiRegs, PR), "PR", 0, 0x0000FFFF, kWord, true}, // write 1 to clear
};
constexpr uint32_t kExtiLines0_1 = 0x0003, kExtiLines2_3 = 0x000C, kExtiLines4_15 = 0xFFF0;

} // namespace

// ---------------------------------------------------------------------------------------------
// GPIO

const Rule GpioPort::kRuleClockOff[2] = {
    {"gpioa.clock-off", "GPIOA accessed only with its clock enabled",
     "reads give 0 and writes are lost, as on the chip"},
    {"gpiob.clock-off", "GPIOB accessed only with its clock enabled",
     "reads give 0 and writes are lost, as on the chip"}};
const Rule GpioPort::kRuleReserved[2] = {
    {"gpioa.reserved-bits", "reserved bits written as 0", "the model ignores them"},
    {"gpiob.reserved-bits", "reserved bits written as 0", "the model ignores them"}};

GpioPort::GpioPort(int index, const Rcc &rcc, Rules &rules)
    : index_(index), rcc_(rcc), rules_(rules), moder_(index == 0 ? kModerResetA : 0), otyper_(0),
      ospeedr_(index == 0 ? kOspeedrResetA : 0), pupdr_(index == 0 ? kPupdrResetA : 0) {}

// The port's reset through RCC_AHBRSTR: every register as after power-on, the lock undone.
void GpioPort::reset() {
    const GpioPort fresh(index_, rcc_, rules_);
    moder_ = fresh.moder_;
    otyper_ = fresh.otyper_;
    ospeedr_ = fresh.ospeedr_;
    pupdr_ = fresh.pupdr_;
    afr_ = fresh.afr_;
    lck_ = 0;
    lock_step_ = 0;
    rerouted();
    const uint32_t changed = odr_;
    odr_ = 0;
    written(changed);
}

bool GpioPort::moves(uint32_t offset) const {
    return offset == offsetof(GPIO_TypeDef, IDR);
}

std::optional<uint32_t> GpioPort::read(uint32_t offset, unsigned size) {
    const Register *r = find_register(kGpioRegisters, offset, size);
    if (!r)
        return std::nullopt;
    if (!rcc_.clocked(kGpioGates[index_])) {
        rcc_.clock_off_access(kRuleClockOff[index_], index_ ? "GPIOB" : "GPIOA", r->name,
                              kGpioGates[index_], false);
        return 0u;
    }
    switch (offset) {
    case offsetof(GPIO_TypeDef, MODER):
        return moder_;
    case offsetof(GPIO_TypeDef, OTYPER):
        return otyper_;
    case offsetof(GPIO_TypeDef, OSPEEDR):
        return ospeedr_;
    case offsetof(GPIO_TypeDef, PUPDR):
        return pupdr_;
    case offsetof(GPIO_TypeDef, IDR):
        return idr();
    case offsetof(GPIO_TypeDef, ODR):
        return odr_;
    case offsetof(GPIO_TypeDef, AFR[0]):
        return afr_[0];
    case offsetof(GPIO_TypeDef, AFR[1]):
        return afr_[1];
    case offsetof(GPIO_TypeDef, LCKR):
        return lck_ | (lock_step_ == kLocked ? kLckk : 0u);
    }
    return 0u; // BSRR and BRR are write-only
}

bool GpioPort::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kGpioRegisters, offset, size);
    if (!r)
        return false;
    if (!rcc_.clocked(kGpioGates[index_])) {
        rcc_.clock_off_access(kRuleClockOff[index_], index_ ? "GPIOB" : "GPIOA", r->name,
                              kGpioGates[index_], true);
        return true; // lost
    }
    check_reserved(rules_, kRuleReserved[index_], r->name, r->reserved, value);
    value &= r->writable;
    // The locked pins' fields keep their value.
    uint32_t pairs = 0, nibbles_low = 0, nibbles_high = 0;
    for (int pin = 0; lock_step_ == kLocked && pin < 16; ++pin) {
        if (!(lck_ & (1u << pin)))
            continue;
        pairs |= 3u << (2 * pin);
        (pin < 8 ? nibbles_low : nibbles_high) |= 0xFu << (4 * (pin % 8));
    }
    auto kept = [value](uint32_t old, uint32_t frozen) {
        return (old & frozen) | (value & ~frozen);
    };
    switch (offset) {
    case offsetof(GPIO_TypeDef, LCKR):
        write_lckr(value);
        break;
    case offsetof(GPIO_TypeDef, MODER):
        moder_ = kept(moder_, pairs);
        rerouted();
        break;
    case offsetof(GPIO_TypeDef, OTYPER):
        otyper_ = kept(otyper_, lock_step_ == kLocked ? lck_ : 0u);
        break;
    case offsetof(GPIO_TypeDef, OSPEEDR):
        ospeedr_ = kept(ospeedr_, pairs);
        break;
    case offsetof(GPIO_TypeDef, PUPDR):
        pupdr_ = kept(pupdr_, pairs);
        break;
    case offsetof(GPIO_TypeDef, ODR): {
        const uint32_t changed = odr_ ^ value;
        odr_ = value;
        written(changed);
        break;
    }
    case offsetof(GPIO_TypeDef, BSRR): {
        const uint32_t set = value & 0xFFFFu;
        const uint32_t reset = (value >> 16) & ~set; // set wins when both are given
        odr_ = (odr_ | set) & ~reset;
        written(set | reset);
        break;
    }
    case offsetof(GPIO_TypeDef, BRR):
        odr_ &= ~value;
        written(value);
        break;
    case offsetof(GPIO_TypeDef, AFR[0]):
        afr_[0] = kept(afr_[0], nibbles_low);
        rerouted();
        break;
    case offsetof(GPIO_TypeDef, AFR[1]):
        afr_[1] = kept(afr_[1], nibbles_high);
        rerouted();
        break;
    }
    return true;
}

// The LEDs are set and cleared through BSRR and BRR: writers of their own, for a word with the
// port's clock on and no reserved bit (write() takes any other, with its reports). Neither
// register is held by the lock.
RegisterWriter GpioPort::register_writer(uint32_t offset) const {
    constexpr const Register &bsrr = kGpioRegisters[6];
    static_assert(bsrr.offset == offsetof(GPIO_TypeDef, BSRR) && bsrr.widths == kWord &&
                  bsrr.reserved == 0 && bsrr.writable == 0xFFFFFFFF);
    if (offset == offsetof(GPIO_TypeDef, BSRR))
        return [](Peripheral &port, unsigned size, uint32_t value) {
            GpioPort &p = static_cast<GpioPort &>(port);
            if (size != kWord || !p.rcc_.clocked(kGpioGates[p.index_]))
                return false;
            const uint32_t set = value & 0xFFFFu;
            const uint32_t reset = (value >> 16) & ~set; // set wins when both are given
            p.odr_ = (p.odr_ | set) & ~reset;
            p.written(set | reset);
            return true;
        };
    constexpr const Register &brr = kGpioRegisters[10];
    static_assert(brr.offset == offsetof(GPIO_TypeDef, BRR) && brr.widths == kWord &&
                  brr.writable == ~brr.reserved);
    if (offset == offsetof(GPIO_TypeDef, BRR))
        return [](Peripheral &port, unsigned size, uint32_t value) {
            GpioPort &p = static_cast<GpioPort &>(port);
            if (size != kWord || !p.rcc_.clocked(kGpioGates[p.index_]) || (value & brr.reserved))
                return false;
            p.odr_ &= ~value;
            p.written(value);
            return true;
        };
    return nullptr;
}

// The lock sequence: LCKK set, clear, set, each time with the same pins; anything else starts
// it again. Once locked, LCKR stays as it is until reset.
void GpioPort::write_lckr(uint32_t value) {
    if (lock_step_ == kLocked)
        return;
    const uint32_t pins = value & 0xFFFFu;
    const bool lckk = (value & kLckk) != 0;
    if (lock_step_ != 0 && pins == lck_ && lckk == (lock_step_ != 1))
        ++lock_step_;
    else
        lock_step_ = lckk ? 1 : 0;
    lck_ = pins;
}

void GpioPort::written(uint32_t mask) {
    if (!on_write)
        return;
    // The pins named, lowest first (mostly one, an LED).
    for (uint32_t pins = mask & 0xFFFFu; pins != 0; pins &= pins - 1) {
        const int pin = __builtin_ctz(pins);
        on_write(pin, output_level(pin));
    }
}

bool GpioPort::input_level(int pin) const {
    const uint32_t bit = 1u << pin;
    if (mode(pin) == kModeOutput)
        return output_level(pin);
    if (driven_ & bit)
        return (inputs_ & bit) != 0;
    return pull(pin) == 1; // floating inputs read low
}

uint32_t GpioPort::idr() const {
    uint32_t value = 0;
    for (int pin = 0; pin < 16; ++pin)
        if (input_level(pin))
            value |= 1u << pin;
    return value;
}

void GpioPort::drive_new_input(int pin, bool level) {
    const uint32_t bit = 1u << pin;
    const bool before = input_level(pin);
    driven_ |= bit;
    inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
    // An input pin reads the level now driven; only an input's edge reaches EXTI.
    if (exti && mode(pin) == kModeInput && before != level)
        input_edge(pin, level);
}

void GpioPort::input_edge(int pin, bool rising) {
    exti->pin_edge(index_, pin, rising);
}

// ---------------------------------------------------------------------------------------------
// SYSCFG

const Rule Syscfg::kRuleClockOff{"syscfg.clock-off", "SYSCFG accessed only with its clock enabled",
                                 "reads give 0 and writes are lost, as on the chip"};
const Rule Syscfg::kRuleReserved{"syscfg.reserved-bits", "reserved bits written as 0",
                                 "the model ignores them"};

void Syscfg::reset() {
    cfgr1_ = 0;
    cfgr2_ = 0;
    exticr_ = {};
}

std::optional<uint32_t> Syscfg::read(uint32_t offset, unsigned size) {
    const Register *r = find_register(kSyscfgRegisters, offset, size);
    if (!r)
        return std::nullopt;
    if (!rcc_.clocked(kSyscfgGate)) {
        rcc_.clock_off_access(kRuleClockOff, "SYSCFG", r->name, kSyscfgGate, false);
        return 0u;
    }
    if (offset == offsetof(SyscfgRegs, CFGR1))
        return cfgr1_;
    if (offset == offsetof(SyscfgRegs, CFGR2))
        return cfgr2_;
    return exticr_[(offset - offsetof(SyscfgRegs, EXTICR[0])) / 4];
}

bool Syscfg::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kSyscfgRegisters, offset, size);
    if (!r)
        return false;
    if (!rcc_.clocked(kSyscfgGate)) {
        rcc_.clock_off_access(kRuleClockOff, "SYSCFG", r->name, kSyscfgGate, true);
        return true;
    }
    check_reserved(rules_, kRuleReserved, r->name, r->reserved, value);
    if (offset == offsetof(SyscfgRegs, CFGR1))
        cfgr1_ = value & r->writable;
    else if (offset == offsetof(SyscfgRegs, CFGR2))
        cfgr2_ |= value & kCfgr2Locks;
    else
        exticr_[(offset - offsetof(SyscfgRegs, EXTICR[0])) / 4] = value & r->writable;
    return true;
}

// ---------------------------------------------------------------------------------------------
// EXTI

Exti::Exti(Nvic &nvic, const Syscfg &syscfg)
    : nvic_(nvic), syscfg_(syscfg), imr_(reset_value(kExtiRegisters, offsetof(ExtiRegs, IMR))) {}

bool Exti::moves(uint32_t offset) const {
    return offset == offsetof(ExtiRegs, PR);
}

std::optional<uint32_t> Exti::read(uint32_t offset, unsigned size) {
    if (!find_register(kExtiRegisters, offset, size))
        return std::nullopt;
    switch (offset) {
    case offsetof(ExtiRegs, IMR):
        return imr_;
    case offsetof(ExtiRegs, EMR):
        return emr_;
    case offsetof(ExtiRegs, RTSR):
        return rtsr_;
    case offsetof(ExtiRegs, FTSR):
        return ftsr_;
    case offsetof(ExtiRegs, PR):
        return pr_;
    }
    return 0u; // SWIER
}

bool Exti::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kExtiRegisters, offset, size);
    if (!r)
        return false;
    value &= r->writable;
    switch (offset) {
    case offsetof(ExtiRegs, IMR):
        imr_ = value;
        update_lines();
        break;
    case offsetof(ExtiRegs, EMR):
        emr_ = value;
        break;
    case offsetof(ExtiRegs, RTSR):
        rtsr_ = value;
        break;
    case offsetof(ExtiRegs, FTSR):
        ftsr_ = value;
        break;
    case offsetof(ExtiRegs, SWIER):
        pr_ |= value;
        update_lines();
        break;
    case offsetof(ExtiRegs, PR):
        pr_ &= ~value;
        update_lines();
        break;
    }
    return true;
}

// PR is what an interrupt handler reads and clears for every edge: plain functions, for a
// word access (the general path answers any other).
WordReader Exti::word_reader(uint32_t offset) const {
    if (offset != offsetof(ExtiRegs, PR))
        return nullptr;
    return [](Peripheral &exti) { return static_cast<Exti &>(exti).pr_; };
}

RegisterWriter Exti::register_writer(uint32_t offset) const {
    constexpr const Register &pr = kExtiRegisters[offsetof(ExtiRegs, PR) / 4];
    static_assert(pr.offset == offsetof(ExtiRegs, PR) && pr.widths == kWord);
    constexpr uint32_t writable = pr.writable;
    if (offset != offsetof(ExtiRegs, PR))
        return nullptr;
    return [](Peripheral &exti, unsigned size, uint32_t value) {
        if (size != kWord)
            return false;
        Exti &e = static_cast<Exti &>(exti);
        e.pr_ &= ~(value & writable);
        e.update_lines();
        return true;
    };
}

void Exti::pin_edge(int port, int pin, bool rising) {
    const uint32_t bit = 1u << pin;
    if (((rising ? rtsr_ : ftsr_) & bit) && syscfg_.exti_port(pin) == port) {
        pr_ |= bit;
        update_lines();
    }
}

void Exti::update_lines() {
    const uint32_t req = pr_ & imr_;
    // Mostly lines 0 and 1 alone are in play (data ready): the other groups, low and not
    // held, have nothing to do.
    if (((req & ~kExtiLines0_1) | (raised_ & ~1u)) == 0)
        return set_group(0, kIrqExti0_1, req != 0);
    set_group(0, kIrqExti0_1, (req & kExtiLines0_1) != 0);
    set_group(1, kIrqExti2_3, (req & kExtiLines2_3) != 0);
    set_group(2, kIrqExti4_15, (req & kExtiLines4_15) != 0);
}

// A line held high is set again (which pends it again, as the NVIC's level does); one low
// already is left as it is, which is all a low level would do to it.
void Exti::set_group(unsigned group, int irq, bool high) {
    const uint32_t bit = 1u << group;
    if (high) {
        nvic_.set_level(irq, true);
        raised_ |= bit;
    } else if (raised_ & bit) {
        nvic_.set_level(irq, false);
        raised_ &= ~bit;
    }
}

} // namespace chip
