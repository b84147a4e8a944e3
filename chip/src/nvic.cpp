// NVIC and SCB: register tables, then what they do.
//
// NVIC (0xE000E100): ISER/ICER read the enables and write 1 to set/clear them; ISPR/ICPR the
// same for pending bits (a line whose request is still high pends again at once after ICPR);
// IPR holds four lines' priorities a word, the top two bits of each byte. Word access only,
// as on ARMv6-M.
// SCB (0xE000ED00): CPUID; ICSR with VECTACTIVE from the core, VECTPENDING, ISRPENDING and
// the set/clear bits of PendSV and SysTick (NMI is not modelled: setting it is refused);
// AIRCR reads its key and takes only writes of no action (a reset request is not modelled);
// SCR keeps SEVONPEND (sleep-on-exit and deep sleep are refused); CCR is fixed; SHPR2/SHPR3
// the priorities of SVCall, PendSV and SysTick.
#include "chip/nvic.h"

#include <cassert>

#include "chip/core.h"
#include "chip/stm32f030_regs.h"

namespace chip {

namespace {

constexpr uint32_t kIpr0 = offsetof(NvicRegs, IPR);
constexpr Register kRegisters[] = {
    {offsetof(NvicRegs, ISER), "ISER", 0, 0xFFFFFFFF, kWord},
    {offsetof(NvicRegs, ICER), "ICER", 0, 0xFFFFFFFF, kWord},
    {offsetof(NvicRegs, ISPR), "ISPR", 0, 0xFFFFFFFF, kWord, true},
    {offsetof(NvicRegs, ICPR), "ICPR", 0, 0xFFFFFFFF, kWord, true},
    {offsetof(NvicRegs, IPR[0]), "IPR0", 0, 0xC0C0C0C0, kWord},
    {offsetof(NvicRegs, IPR[1]), "IPR1", 0, 0xC0C0C0C0, kWord},
    {offsetof(NvicRegs, IPR[2]), "IPR2", 0, 0xC0C0C0C0, kWord},
    {offsetof(NvicRegs, IPR[3]), "IPR3", 0, 0xC0C0C0C0, kWord},
    {offsetof(NvicRegs, IPR[4]), "IPR4", 0, 0xC0C0C0C0, kWord},
    {offsetof(NvicRegs, IPR[5]), "IPR5", 0, 0xC0C0C0C0, kWord},
    {offsetof(NvicRegs, IPR[6]), "IPR6", 0, 0xC0C0C0C0, kWord},
    {offsetof(NvicRegs, IPR[7]), "IPR7", 0, 0xC0C0C0C0, kWord},
};

constexpr uint32_t kShpr2 = offsetof(ScbRegs, SHPR[0]), kShpr3 = offsetof(ScbRegs, SHPR[1]);
constexpr Register kScbRegisters[] = {
    {offsetof(ScbRegs, CPUID), "CPUID", scb::CPUID_CORTEX_M0, 0, kWord},
    {offsetof(ScbRegs, ICSR), "ICSR", 0, 0x9E000000, kWord, true},
    {offsetof(ScbRegs, AIRCR), "AIRCR", scb::AIRCR_VECTKEYSTAT, 0xFFFF0006, kWord},
    {offsetof(ScbRegs, SCR), "SCR", 0, scb::SCR_SEVONPEND, kWord},
    {offsetof(ScbRegs, CCR), "CCR", scb::CCR_FIXED, 0, kWord},
    {kShpr2, "SHPR2", 0, 0xC0000000, kWord}, // SVCall
    {kShpr3, "SHPR3", 0, 0xC0C00000, kWord}, // PendSV, SysTick
};

constexpr unsigned kPrioShift = nvic::PRIO_SHIFT;
constexpr unsigned kShpr2SvcPos = 24, kShpr3PendSvPos = 16, kShpr3SysTickPos = 24;

template <typename Fn> void each_line(uint32_t value, Fn fn) {
    for (int irq = 0; irq < 32; ++irq)
        if (value & (1u << irq))
            fn(irq);
}

} // namespace

Nvic::Nvic() = default;

bool Nvic::moves(uint32_t offset) const {
    return offset == offsetof(NvicRegs, ISPR) || offset == offsetof(NvicRegs, ICPR);
}

std::optional<uint32_t> Nvic::read(uint32_t offset, unsigned size) {
    if (!find_register(kRegisters, offset, size))
        return std::nullopt;
    switch (offset) {
    case offsetof(NvicRegs, ISER):
    case offsetof(NvicRegs, ICER):
        return static_cast<uint32_t>(enabled_ >> 16);
    case offsetof(NvicRegs, ISPR):
    case offsetof(NvicRegs, ICPR):
        return static_cast<uint32_t>(pending_ >> 16);
    }
    const int first = static_cast<int>(offset - kIpr0); // four lines a word
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k)
        value |= static_cast<uint32_t>(priority(first + k)) << (8 * k + kPrioShift);
    return value;
}

bool Nvic::write(uint32_t offset, unsigned size, uint32_t value) {
    if (!find_register(kRegisters, offset, size))
        return false;
    switch (offset) {
    case offsetof(NvicRegs, ISER):
        each_line(value, [this](int irq) { enabled_ |= bit(irq); });
        return true;
    case offsetof(NvicRegs, ICER):
        each_line(value, [this](int irq) { enabled_ &= ~bit(irq); });
        return true;
    case offsetof(NvicRegs, ISPR):
        each_line(value, [this](int irq) { pending_ |= bit(irq); });
        return true;
    case offsetof(NvicRegs, ICPR):
        // A request line still high pends its interrupt again at once.
        each_line(value, [this](int irq) {
            pending_ &= ~bit(irq);
            leave(irq);
        });
        return true;
    }
    const int first = static_cast<int>(offset - kIpr0);
    for (int k = 0; k < 4; ++k)
        set_priority(first + k, value >> (8 * k + kPrioShift));
    return true;
}

// The firmware turns its data-ready line off and on around every sample it reads: ISER and
// ICER have writers of their own, for a word (another width goes to write(), which refuses it).
RegisterWriter Nvic::register_writer(uint32_t offset) const {
    static_assert(bit(0) == uint64_t{1} << 16, "line n's bit is bit n of the enables word");
    if (offset == offsetof(NvicRegs, ISER))
        return [](Peripheral &nvic, unsigned size, uint32_t value) {
            if (size != kWord)
                return false;
            static_cast<Nvic &>(nvic).enabled_ |= uint64_t{value} << 16;
            return true;
        };
    if (offset == offsetof(NvicRegs, ICER))
        return [](Peripheral &nvic, unsigned size, uint32_t value) {
            if (size != kWord)
                return false;
            static_cast<Nvic &>(nvic).enabled_ &= ~(uint64_t{value} << 16);
            return true;
        };
    return nullptr;
}

int Nvic::next(int running_priority) const {
    uint64_t ready = pending_ & enabled_;
    int best = kNoIrq;
    int best_priority = running_priority;
    // Lowest exception number first, so among equal priorities it wins.
    while (ready != 0) {
        const int number = __builtin_ctzll(ready);
        ready &= ready - 1;
        const int p = priority_[static_cast<unsigned>(number)];
        if (p < best_priority) {
            best = number - 16;
            best_priority = p;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// SCB

bool Nvic::Scb::moves(uint32_t offset) const {
    return offset == offsetof(ScbRegs, ICSR);
}

std::optional<uint32_t> Nvic::Scb::read(uint32_t offset, unsigned size) {
    const Register *r = find_register(kScbRegisters, offset, size);
    if (!r)
        return std::nullopt;
    Nvic &n = nvic_;
    switch (offset) {
    case offsetof(ScbRegs, ICSR): {
        const int next = n.next(kThreadPriority);
        uint32_t value =
            n.core_ ? static_cast<uint32_t>(n.core_->active_exception()) & scb::ICSR_VECTACTIVE
                    : 0u;
        if (next != kNoIrq)
            value |= static_cast<uint32_t>(exception_number(next)) << scb::ICSR_VECTPENDING_POS;
        if ((n.pending_ >> 16) != 0)
            value |= scb::ICSR_ISRPENDING;
        if (n.pending(kIrqSysTick))
            value |= scb::ICSR_PENDSTSET;
        if (n.pending(kIrqPendSv))
            value |= scb::ICSR_PENDSVSET;
        return value;
    }
    case offsetof(ScbRegs, SCR):
        return scr_;
    case kShpr2:
        return static_cast<uint32_t>(n.priority(kIrqSvc)) << (kShpr2SvcPos + kPrioShift);
    case kShpr3:
        return static_cast<uint32_t>(n.priority(kIrqPendSv)) << (kShpr3PendSvPos + kPrioShift) |
               static_cast<uint32_t>(n.priority(kIrqSysTick)) << (kShpr3SysTickPos + kPrioShift);
    }
    return r->reset; // CPUID, AIRCR, CCR
}

bool Nvic::Scb::write(uint32_t offset, unsigned size, uint32_t value) {
    if (!find_register(kScbRegisters, offset, size))
        return false;
    Nvic &n = nvic_;
    switch (offset) {
    case offsetof(ScbRegs, ICSR):
        if (value & scb::ICSR_NMIPENDSET)
            return false; // NMI is not modelled
        if (value & scb::ICSR_PENDSVSET)
            n.set_pending(kIrqPendSv);
        else if (value & scb::ICSR_PENDSVCLR)
            n.pending_ &= ~bit(kIrqPendSv);
        if (value & scb::ICSR_PENDSTSET)
            n.set_pending(kIrqSysTick);
        else if (value & scb::ICSR_PENDSTCLR)
            n.pending_ &= ~bit(kIrqSysTick);
        return true;
    case offsetof(ScbRegs, AIRCR):
        // Without the key the write is ignored; with it, only a write of no action is modelled.
        return (value & scb::AIRCR_KEY_MASK) != scb::AIRCR_VECTKEY ||
               (value & (scb::AIRCR_SYSRESETREQ | scb::AIRCR_VECTCLRACTIVE)) == 0;
    case offsetof(ScbRegs, SCR):
        if (value & (scb::SCR_SLEEPONEXIT | scb::SCR_SLEEPDEEP))
            return false; // sleep-on-exit and deep sleep are not modelled
        scr_ = value & scb::SCR_SEVONPEND;
        return true;
    case kShpr2:
        n.set_priority(kIrqSvc, value >> (kShpr2SvcPos + kPrioShift));
        return true;
    case kShpr3:
        n.set_priority(kIrqPendSv, value >> (kShpr3PendSvPos + kPrioShift));
        n.set_priority(kIrqSysTick, value >> (kShpr3SysTickPos + kPrioShift));
        return true;
    }
    return true; // CPUID and CCR are fixed
}

} // namespace chip
