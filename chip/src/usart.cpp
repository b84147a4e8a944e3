// USART1: register table, then the transmitter, the receiver and the request line.
//
// - Every register takes word accesses only. RQR, ICR and TDR read 0; ISR and RDR are
//   read-only.
// - Transmit: TDR feeds the shift register; TXE while TDR is empty, TC once the last
//   character's stop bit ended with nothing waiting. A write with TDR full overwrites it.
//   Writes while UE or TE is clear are lost.
// - Receive: one character held in RDR; another arriving while RXNE is set is lost and sets
//   ORE. FE and NF come with a character the line marred (its rate or layout off, or a line
//   fault). Reading RDR clears RXNE; RQR's RXFRQ discards the character. ICR is write 1 to
//   clear for PE, FE, NF, ORE and TC. Clearing UE resets the transmitter's and receiver's
//   flags.
// - TEACK and REACK follow TE and RE while UE is set.
// - The request line is high while an enabled flag is set: RXNE or ORE with RXNEIE, FE, NF or
//   ORE with EIE, TXE with TXEIE, TC with TCIE.
#include "chip/usart.h"

#include <cstdio>

#include "chip/stm32f030_regs.h"

namespace chip {

namespace {

constexpr Register kRegisters[] = {
    {offsetof(USART_TypeDef, CR1), "CR1", 0, 0x1FFFFFFD, kWord, false, 0xE0000002},
    {offsetof(USART_TypeDef, CR2), "CR2", 0, 0xFFFFFFFF, kWord},
    {offsetof(USART_TypeDef, CR3), "CR3", 0, 0xFFFFFFFF, kWord},
    {offsetof(USART_TypeDef, BRR), "BRR", 0, 0x0000FFFF, kWord, false, 0xFFFF0000},
    {offsetof(USART_TypeDef, GTPR), "GTPR", 0, 0x0000FFFF, kWord}, // smartcard, IrDA: unused
    {offsetof(USART_TypeDef, RTOR), "RTOR", 0, 0xFFFFFFFF, kWord}, // receiver time-out: unused
    {offsetof(USART_TypeDef, RQR), "RQR", 0, usart::RQR_RXFRQ, kWord},
    {offsetof(USART_TypeDef, ISR), "ISR", 0x000000C0, 0, kWord, true},
    {offsetof(USART_TypeDef, ICR), "ICR", 0,
     usart::ICR_PECF | usart::ICR_FECF | usart::ICR_NCF | usart::ICR_ORECF | usart::ICR_TCCF,
     kWord},
    {offsetof(USART_TypeDef, RDR), "RDR", 0, 0, kWord},
    {offsetof(USART_TypeDef, TDR), "TDR", 0, 0x000001FF, kWord, false, 0xFFFFFE00},
};
constexpr const Register &kTdr = kRegisters[offsetof(USART_TypeDef, TDR) / 4];
static_assert(kTdr.offset == offsetof(USART_TypeDef, TDR));
constexpr ClockGate kGate{ClockGate::Apb2, rcc::APB2ENR_USART1EN};
constexpr uint32_t kCr2StopPos = 12;
// The frame settings that take a write only while UE is clear.
constexpr uint32_t kCr1Frame = usart::CR1_M | usart::CR1_PCE | usart::CR1_PS | usart::CR1_OVER8;
constexpr uint32_t kCr2Frame = usart::CR2_STOP;
// The enables the acknowledges and the baud check follow.
constexpr uint32_t kCr1Enables = usart::CR1_UE | usart::CR1_TE | usart::CR1_RE;

} // namespace

const Rule Usart::kRuleClockOff{"usart1.clock-off", "USART1 accessed only with its clock enabled",
                                "reads give 0 and writes are lost, as on the chip"};
const Rule Usart::kRuleConfigWhileEnabled{
    "usart1.config-while-enabled",
    "BRR and the frame settings (M, PCE, PS, OVER8, STOP) written only with UE clear",
    "they can only be written with UE clear, as the reference manual says: they keep their "
    "value"};
const Rule Usart::kRuleBaudTolerance{
    "usart1.baud-tolerance",
    "the baud rate from the kernel clock and BRR within 3.75 % of the line's (16 times "
    "oversampling, 8 data bits)",
    "the model sends and takes the characters; the other end would misread them"};
const Rule Usart::kRuleReserved{"usart1.reserved-bits", "reserved bits written as 0",
                                "the model ignores them"};

Usart::Usart(Scheduler &scheduler, const Rcc &rcc, IrqLine irq, Rules &rules)
    : scheduler_(scheduler), rcc_(rcc), rules_(rules), irq_(irq),
      frame_end_(scheduler.add_slot([](void *usart) { static_cast<Usart *>(usart)->frame_ended(); },
                                    this)) {
    settings_changed();
}

void Usart::set_kernel_clock(uint64_t hz) {
    kernel_hz_ = hz;
    settings_changed();
    check_baud();
}

void Usart::check_baud() {
    const bool on = (cr1_ & usart::CR1_UE) && (cr1_ & (usart::CR1_TE | usart::CR1_RE));
    if (!on || line_baud_milli == 0) {
        baud_reported_ = false;
        return;
    }
    const uint64_t rate = format().baud_milli;
    const uint64_t off = rate > line_baud_milli ? rate - line_baud_milli : line_baud_milli - rate;
    // Thousandths of a percent of the line's rate.
    const uint64_t deviation = off * 100000 / line_baud_milli;
    if (deviation <= kToleranceMilliPercent) {
        baud_reported_ = false;
        return;
    }
    if (baud_reported_)
        return;
    baud_reported_ = true;
    char measured[96];
    std::snprintf(measured, sizeof measured, "%c%.2f %% (%.1f baud from %llu Hz, BRR %u)",
                  rate > line_baud_milli ? '+' : '-', static_cast<double>(deviation) / 1000.0,
                  static_cast<double>(rate) / 1000.0, static_cast<unsigned long long>(kernel_hz_),
                  brr_);
    char required[64];
    std::snprintf(required, sizeof required, "within 3.75 %% of %.0f baud",
                  static_cast<double>(line_baud_milli) / 1000.0);
    rules_.report(kRuleBaudTolerance, required, measured);
}

bool Usart::moves(uint32_t offset) const {
    return offset == offsetof(USART_TypeDef, ISR);
}

// ISR and CR1 are what the driver's waits and handler read for every character: with the
// clock on, their reads need no table search.
uint32_t Usart::read_isr_word(Peripheral &usart) {
    Usart &u = static_cast<Usart &>(usart);
    if (!u.rcc_.clocked(kGate))
        return u.read_unclocked(offsetof(USART_TypeDef, ISR));
    return u.isr();
}

uint32_t Usart::read_cr1_word(Peripheral &usart) {
    Usart &u = static_cast<Usart &>(usart);
    if (!u.rcc_.clocked(kGate))
        return u.read_unclocked(offsetof(USART_TypeDef, CR1));
    return u.cr1_;
}

// Out of line, so that the readers' usual path needs no frame of its own.
__attribute__((noinline)) uint32_t Usart::read_unclocked(uint32_t offset) {
    return *read(offset, kWord);
}

WordReader Usart::word_reader(uint32_t offset) const {
    switch (offset) {
    case offsetof(USART_TypeDef, ISR):
        return read_isr_word;
    case offsetof(USART_TypeDef, CR1):
        return read_cr1_word;
    }
    return nullptr;
}

std::optional<uint32_t> Usart::read(uint32_t offset, unsigned size) {
    if (size == kWord && rcc_.clocked(kGate)) {
        if (offset == offsetof(USART_TypeDef, ISR))
            return isr();
        if (offset == offsetof(USART_TypeDef, CR1))
            return cr1_;
    }
    const Register *r = find_register(kRegisters, offset, size);
    if (!r)
        return std::nullopt;
    if (!rcc_.clocked(kGate)) {
        rcc_.clock_off_access(kRuleClockOff, "USART1", r->name, kGate, false);
        return 0u;
    }
    switch (offset) {
    case offsetof(USART_TypeDef, CR1):
        return cr1_;
    case offsetof(USART_TypeDef, CR2):
        return cr2_;
    case offsetof(USART_TypeDef, CR3):
        return cr3_;
    case offsetof(USART_TypeDef, BRR):
        return brr_;
    case offsetof(USART_TypeDef, GTPR):
        return gtpr_;
    case offsetof(USART_TypeDef, RTOR):
        return rtor_;
    case offsetof(USART_TypeDef, ISR):
        return isr();
    case offsetof(USART_TypeDef, RDR):
        isr_ &= ~usart::ISR_RXNE;
        update_irq();
        return rdr_;
    }
    return 0u; // RQR, ICR and TDR
}

std::optional<uint32_t> Usart::peek(uint32_t offset, unsigned size) {
    if (offset == offsetof(USART_TypeDef, RDR) && find_register(kRegisters, offset, size))
        return rcc_.clocked(kGate) ? rdr_ : 0u; // the character stays unread
    return read(offset, size);
}

// TDR takes every character the handler sends, CR1 its interrupt enables for every message:
// with the clock on, their writes need no table search.
RegisterWriter Usart::register_writer(uint32_t offset) const {
    switch (offset) {
    case offsetof(USART_TypeDef, TDR):
        return [](Peripheral &usart, unsigned size, uint32_t value) {
            Usart &u = static_cast<Usart &>(usart);
            if (size != kWord || !u.rcc_.clocked(kGate))
                return false;
            // Mostly a message's next character, for a busy transmitter: it waits in TDR.
            // Anything else (a reserved bit set, the transmitter off or idle) out of line.
            if (!(value & kTdr.reserved) && u.tx_ == (kShifting | kTxOn)) {
                u.hold_in_tdr(static_cast<uint8_t>(value));
                return true;
            }
            return u.write_tdr_register(value);
        };
    case offsetof(USART_TypeDef, CR1):
        return [](Peripheral &usart, unsigned size, uint32_t value) {
            Usart &u = static_cast<Usart &>(usart);
            if (size != kWord || !u.rcc_.clocked(kGate))
                return false;
            u.write_cr1_register(value);
            return true;
        };
    }
    return nullptr;
}

__attribute__((noinline)) bool Usart::write_tdr_register(uint32_t value) {
    check_reserved(rules_, kRuleReserved, kTdr.name, kTdr.reserved, value);
    write_tdr(static_cast<uint8_t>(value & kTdr.writable));
    return true;
}

void Usart::write_cr1_register(uint32_t value) {
    constexpr const Register &cr1 = kRegisters[offsetof(USART_TypeDef, CR1) / 4];
    static_assert(cr1.offset == offsetof(USART_TypeDef, CR1));
    static_assert((cr1.writable | cr1.reserved) == ~0u);
    // Mostly a message's start or end moving an interrupt enable, nothing else: only the
    // request line follows.
    if (!(value & cr1.reserved) && !((cr1_ ^ value) & (kCr1Frame | kCr1Enables))) {
        cr1_ = value;
        irq_sources_changed();
        update_irq();
        return;
    }
    check_reserved(rules_, kRuleReserved, cr1.name, cr1.reserved, value);
    value &= cr1.writable;
    // Disabling in the same write is allowed to change the frame settings.
    write_cr1((value & usart::CR1_UE) ? locked(cr1.name, cr1_, value, kCr1Frame) : value);
}

// `value` for a register whose `fields` take a write only while UE is clear: with UE set
// they keep their `old` value.
uint32_t Usart::locked(const char *name, uint32_t old, uint32_t value, uint32_t fields) {
    if (!(cr1_ & usart::CR1_UE) || !((old ^ value) & fields))
        return value;
    report_locked(name, old, value);
    return (value & ~fields) | (old & fields);
}

__attribute__((noinline)) void Usart::report_locked(const char *name, uint32_t old,
                                                    uint32_t value) {
    rules_.report(kRuleConfigWhileEnabled, "UE clear",
                  std::string(name) + " " + word_text(old) + " -> " + word_text(value) +
                      " with UE set");
}

bool Usart::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kRegisters, offset, size);
    if (!r)
        return false;
    if (!rcc_.clocked(kGate)) {
        rcc_.clock_off_access(kRuleClockOff, "USART1", r->name, kGate, true);
        return true;
    }
    if (offset == offsetof(USART_TypeDef, CR1)) {
        write_cr1_register(value);
        return true;
    }
    check_reserved(rules_, kRuleReserved, r->name, r->reserved, value);
    value &= r->writable;
    switch (offset) {
    case offsetof(USART_TypeDef, CR2):
        cr2_ = locked(r->name, cr2_, value, kCr2Frame);
        settings_changed();
        break;
    case offsetof(USART_TypeDef, CR3):
        cr3_ = value;
        irq_sources_changed();
        update_irq();
        break;
    case offsetof(USART_TypeDef, BRR):
        brr_ = locked(r->name, brr_, value, 0xFFFFu);
        settings_changed();
        break;
    case offsetof(USART_TypeDef, GTPR):
        gtpr_ = value;
        break;
    case offsetof(USART_TypeDef, RTOR):
        rtor_ = value;
        break;
    case offsetof(USART_TypeDef, RQR):
        if (value & usart::RQR_RXFRQ)
            isr_ &= ~usart::ISR_RXNE;
        update_irq();
        break;
    case offsetof(USART_TypeDef, ICR):
        write_icr(value);
        break;
    case offsetof(USART_TypeDef, TDR):
        write_tdr(static_cast<uint8_t>(value));
        break;
    }
    return true; // ISR and RDR are read-only
}

// The format and a character's time follow from the settings: worked out as they change, not
// for every character.
void Usart::settings_changed() {
    format_ = settings_format();
    ++format_serial_;
    frame_time_ = format_.frame_time();
    if (frame_time_ == kNever)
        frame_time_ = kSecond; // no baud rate programmed: the line is unusable, but time moves on
}

UartFormat Usart::settings_format() const {
    UartFormat f;
    if (brr_ >= 16 && !(cr1_ & usart::CR1_OVER8))
        f.baud_milli = kernel_hz_ * 1000 / brr_;
    else if (brr_ >= 16) // oversampling by 8: BRR[2:0] holds the fraction shifted right once
        f.baud_milli = kernel_hz_ * 2 * 1000 / (((brr_ & ~0xFu) | ((brr_ & 7u) << 1)));
    bool parity = (cr1_ & usart::CR1_PCE) != 0;
    f.data_bits = ((cr1_ & usart::CR1_M) ? 9 : 8) - (parity ? 1 : 0);
    f.parity = parity ? ((cr1_ & usart::CR1_PS) ? 'O' : 'E') : 'N';
    f.stop_bits = ((cr2_ >> kCr2StopPos) & 3u) == 2 ? 2 : 1;
    return f;
}

void Usart::write_cr1(uint32_t value) {
    // Most writes move an interrupt enable only: the format, the acknowledges and the baud
    // check are worked out again only when what they follow changes.
    const uint32_t changed = cr1_ ^ value;
    const bool was_enabled = (cr1_ & usart::CR1_UE) != 0;
    cr1_ = value;
    if (changed & kCr1Frame)
        settings_changed();
    if (changed & kCr1Enables) {
        tx_ = (tx_ & kShifting) | (transmitter_on() ? kTxOn : 0);
        acks_changed();
    }
    irq_sources_changed();
    if (!(cr1_ & usart::CR1_UE) && was_enabled) {
        // Disabling resets the transmitter and receiver state (and no enable is acknowledged).
        isr_ = usart::ISR_TXE | usart::ISR_TC;
        tdr_full_ = false;
    }
    if (changed & (kCr1Frame | kCr1Enables))
        check_baud();
    update_irq();
}

// The acknowledges follow the enables: worked out as these change, not for every read of ISR.
void Usart::acks_changed() {
    isr_ &= ~(usart::ISR_TEACK | usart::ISR_REACK);
    if ((cr1_ & usart::CR1_UE) && (cr1_ & usart::CR1_TE) && !no_ack_)
        isr_ |= usart::ISR_TEACK;
    if ((cr1_ & usart::CR1_UE) && (cr1_ & usart::CR1_RE) && !no_ack_)
        isr_ |= usart::ISR_REACK;
}

void Usart::write_icr(uint32_t value) {
    if (value & usart::ICR_PECF)
        isr_ &= ~usart::ISR_PE;
    if (value & usart::ICR_FECF)
        isr_ &= ~usart::ISR_FE;
    if (value & usart::ICR_NCF)
        isr_ &= ~usart::ISR_NF;
    if (value & usart::ICR_ORECF)
        isr_ &= ~usart::ISR_ORE;
    if (value & usart::ICR_TCCF)
        isr_ &= ~usart::ISR_TC;
    update_irq();
}

void Usart::write_tdr(uint8_t value) {
    if (!transmitter_on())
        return;
    if (!shifting()) {
        start_idle(value);
        return;
    }
    hold_in_tdr(value);
}

// Out of line: only a message's first character finds the transmitter idle.
__attribute__((noinline)) void Usart::start_idle(uint8_t value) {
    isr_ &= ~usart::ISR_TC;
    start_frame(value);
    update_irq();
}

void Usart::start_frame(uint8_t value) {
    tx_ |= kShifting;
    Character &c = shifting_character_;
    c.value = value;
    if (c.format_serial != format_serial_) { // the settings changed since the last one
        c.format = format_;
        c.format_serial = format_serial_;
    }
    c.start = scheduler_.now();
    // One character shifts at a time: its stop bit's end has a slot of its own.
    scheduler_.arm_in(frame_end_, frame_time_);
}

void Usart::frame_ended() {
    tx_ &= ~kShifting;
    line_.receive(line_.other_end, shifting_character_);
    if (tdr_full_) {
        tdr_full_ = false;
        isr_ |= usart::ISR_TXE;
        start_frame(tdr_);
    } else {
        isr_ |= usart::ISR_TC;
    }
    update_irq();
}

void Usart::receive(uint8_t value, const UartFormat &sender, LineError error) {
    if (!(cr1_ & usart::CR1_UE) || !(cr1_ & usart::CR1_RE))
        return;
    if (isr_ & usart::ISR_RXNE) {
        isr_ |= usart::ISR_ORE; // the receiver still holds the last one: this one is lost
        ++overruns_;
        update_irq();
        return;
    }
    UartFormat own = format();
    // The receiver samples in the middle of each bit; more than about 4 % apart over a
    // character, or another frame layout, and the character comes out wrong.
    bool rate_ok = own.baud_milli != 0 && sender.baud_milli * 100 < own.baud_milli * 104 &&
                   sender.baud_milli * 104 > own.baud_milli * 100;
    bool layout_ok = own.data_bits == sender.data_bits && own.parity == sender.parity;
    rdr_ = (rate_ok && layout_ok) ? value : static_cast<uint8_t>(value ^ 0xA5u);
    const bool framing =
        !rate_ok || sender.stop_bits < own.stop_bits || error == LineError::Framing;
    isr_ = (isr_ & ~(usart::ISR_FE | usart::ISR_NF)) | usart::ISR_RXNE |
           (framing ? usart::ISR_FE : 0u) | (error == LineError::Noise ? usart::ISR_NF : 0u);
    update_irq();
}

// The flags that raise the request line, as the interrupt enables give them.
void Usart::irq_sources_changed() {
    irq_sources_ = ((cr1_ & usart::CR1_RXNEIE) ? usart::ISR_RXNE | usart::ISR_ORE : 0u) |
                   ((cr3_ & usart::CR3_EIE) ? usart::ISR_FE | usart::ISR_NF | usart::ISR_ORE : 0u) |
                   ((cr1_ & usart::CR1_TXEIE) ? usart::ISR_TXE : 0u) |
                   ((cr1_ & usart::CR1_TCIE) ? usart::ISR_TC : 0u);
}

} // namespace chip
