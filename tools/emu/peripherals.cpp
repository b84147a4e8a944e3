/*
 * Turns a load or store at a peripheral address into calls on the board's register models and
 * reports whether a register answers there. read and write settle the access width, then read_word
 * and write_word find the block by its base address. RCC, flash, SYSCFG and EXTI are answered
 * there; GPIO, SPI, USART and the system control space have routines of their own that go by
 * offset. Register state lives mainly in the board, so the firmware and the models work on the
 * same values. With its clock off, a GPIO, SYSCFG, SPI or USART register reads as zero and loses
 * writes, yet the access still succeeds.
 */
#include "peripherals.h"

namespace emu {

namespace {

using board::Rcc;

constexpr uint32_t kSyscfg = 0x40010000, kExti = 0x40010400;
constexpr uint32_t kSpi1 = 0x40013000, kUsart1 = 0x40013800;
constexpr uint32_t kRcc = 0x40021000, kFlash = 0x40022000;
constexpr uint32_t kGpioA = 0x48000000, kGpioB = 0x48000400;
constexpr uint32_t kScs = 0xE000E000;
// Blocks are 1 KiB while the mapped pages are 4 KiB, so one page can hold two blocks and gaps.
// SYSCFG and EXTI share a page, and 0x40010800 in that page belongs to neither and is refused.
constexpr uint32_t kBlock = 0x400;

constexpr uint32_t kCpuIdCortexM0 = 0x410CC200;
// AIRCR reads back the bitwise complement of the key a write must carry: ~0x05FA is 0xFA05 in the
// upper half.
constexpr uint32_t kAircrReadKey = 0xFA050000, kAircrWriteKey = 0x05FA0000;
constexpr uint32_t kCcrFixed = 0x208; // STKALIGN and UNALIGN_TRP are fixed on v6-M
constexpr uint32_t kIcsrNmiPendSet = 1u << 31, kIcsrPendSvSet = 1u << 28, kIcsrPendSvClr = 1u << 27,
                   kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrIsrPending = 1u << 22;
// Priority 2 therefore stands as 0x80 in its byte, while the Nvic model takes and returns the
// plain 0 to 3.
constexpr unsigned kPriorityShift = 6; // two implemented bits, the top ones of each byte

// One unsigned comparison checks both ends: an address below the base wraps to a huge number.
// 0x40012FFC less 0x40013000 gives 0xFFFFFFFC, which is not below 0x400.
bool in_block(uint32_t address, uint32_t base) {
    return address - base < kBlock;
}

} // namespace

// On false, `value` is left as it was, so the caller must not use it. Reads can change state:
// reading DR takes a frame and SR can clear an overrun, so call this once per firmware access.
bool Peripherals::read(uint32_t address, unsigned size, uint32_t &value) {
    if (in_block(address, kSpi1) && (address & ~3u) == kSpi1 + 0x0C)
        return spi_read(address - kSpi1, size, value); // DR: the access width is the frame count
    // DR has to be tested before this check, or its byte and half-word accesses would be refused.
    // The check also means the word routines see only offsets that are multiples of four.
    if (size != 4 || (address & 3u) != 0)
        return false; // the firmware accesses every other register as a whole word
    return read_word(address, value);
}

// Takes the same route as read: DR first with its width, then whole aligned words only. False
// means that the access is not modelled; a write that is ignored, such as one to a read-only IDR,
// returns true.
bool Peripherals::write(uint32_t address, unsigned size, uint32_t value) {
    if (in_block(address, kSpi1) && (address & ~3u) == kSpi1 + 0x0C)
        return spi_write(address - kSpi1, size, value);
    if (size != 4 || (address & 3u) != 0)
        return false;
    return write_word(address, value);
}

// The blocks do not overlap, so the order of the tests does not matter. An address that matches
// none of them falls through to the final false.
bool Peripherals::read_word(uint32_t address, uint32_t &value) {
    Rcc &rcc = b_.rcc;
    if (in_block(address, kRcc)) {
        switch (address - kRcc) {
        case 0x00:
            value = rcc.cr;
            return true;
        case 0x04:
            value = rcc.cfgr;
            return true;
        case 0x08:
            value = rcc_cir_;
            return true;
        case 0x14:
            value = rcc.ahbenr;
            return true;
        case 0x18:
            value = rcc.apb2enr;
            return true;
        case 0x1C:
            value = rcc.apb1enr;
            return true;
        case 0x2C:
            value = rcc.cfgr2;
            return true;
        case 0x30:
            value = rcc.cfgr3;
            // Bit 0 switches the oscillator on and bit 1 reports it ready. The ready bit is never
            // stored but copied from bit 0 here, so after a write of 0x81 the register reads 0x83
            // at once, with no start-up delay.
            return true;
        case 0x34:
            value = rcc_cr2_ | ((rcc_cr2_ & 1u) << 1);
            return true; // HSI14RDY follows
        }
        // Offsets without a case, such as the APB reset registers at 0x0C and 0x10, are refused
        // rather than read as zero.
        return false;
    }
    // An exact match, not a block test: ACR is the only flash register decoded, so the ones for
    // erasing and programming end in the final false.
    if (address == kFlash) { // ACR
        value = rcc.flash_acr;
        return true;
    }
    if (in_block(address, kGpioA))
        return gpio_read(b_.gpioa, rcc.gpioa_on(), address - kGpioA, value);
    if (in_block(address, kGpioB))
        return gpio_read(b_.gpiob, rcc.gpiob_on(), address - kGpioB, value);
    if (in_block(address, kSyscfg)) {
        const uint32_t off = address - kSyscfg;
        if (!rcc.syscfg_on() && off <= 0x18) {
            value = 0; // an unclocked block reads as zero
            return true;
        }
        if (off == 0x00) {
            value = syscfg_cfgr1_;
            return true;
        }
        // The four EXTICR words sit at 0x08 to 0x14, so offset 0x10 is index (0x10 - 0x08) / 4 =
        // 2. The division is exact because read has already refused unaligned addresses.
        if (off >= 0x08 && off <= 0x14) {
            value = b_.exti.exticr[(off - 0x08) / 4];
            return true;
        }
        return false;
    }
    if (in_block(address, kExti)) {
        switch (address - kExti) {
        case 0x00:
            value = b_.exti.imr;
            return true;
        case 0x04:
            value = b_.exti.emr;
            return true;
        case 0x08:
            value = b_.exti.rtsr;
            return true;
        case 0x0C:
            value = b_.exti.ftsr;
            return true;
        case 0x10:
            value = 0;
            return true; // SWIER: its bits show in PR
        case 0x14:
            value = b_.exti.pr;
            return true;
        }
        return false;
    }
    if (in_block(address, kSpi1))
        return spi_read(address - kSpi1, 4, value);
    if (in_block(address, kUsart1))
        return usart_read(address - kUsart1, value);
    // The system control space fills a whole 4 KiB page, so the 1 KiB in_block test would cut off
    // the SCB registers at 0xD00 and above.
    if (address - kScs < 0x1000)
        return scs_read(address - kScs, value);
    return false;
}

// Registers whose model has a write method go through it, so that the model can act on the change;
// the others are plain stores. Keep to the method where there is one, as a direct store would
// bypass it.
bool Peripherals::write_word(uint32_t address, uint32_t value) {
    Rcc &rcc = b_.rcc;
    if (in_block(address, kRcc)) {
        switch (address - kRcc) {
        case 0x00:
            rcc.write_cr(value);
            return true;
        case 0x04:
            rcc.write_cfgr(value);
            return true;
        case 0x08:
            rcc_cir_ = value & 0x1F00u;
            return true; // flag-clear bits read as zero
        case 0x14:
            rcc.ahbenr = value;
            return true;
        case 0x18:
            rcc.apb2enr = value;
            return true;
        case 0x1C:
            rcc.apb1enr = value;
            return true;
        case 0x2C:
            rcc.cfgr2 = value & 0xFu;
            return true;
        case 0x30:
            rcc.write_cfgr3(value);
            return true;
        // The mask drops bits 1 and 2. Were bit 1 stored, the firmware could set the ready flag
        // itself, and it would stay set after the oscillator was switched off.
        case 0x34:
            rcc_cr2_ = value & 0xF9u;
            return true;
        }
        return false;
    }
    if (address == kFlash) {
        rcc.write_flash_acr(value);
        return true;
    }
    if (in_block(address, kGpioA))
        return gpio_write(b_.gpioa, rcc.gpioa_on(), address - kGpioA, value);
    if (in_block(address, kGpioB))
        return gpio_write(b_.gpiob, rcc.gpiob_on(), address - kGpioB, value);
    if (in_block(address, kSyscfg)) {
        const uint32_t off = address - kSyscfg;
        // The offset is checked before the clock, so a write to an offset that is not decoded is
        // refused whether SYSCFG is clocked or not.
        if (off != 0x00 && !(off >= 0x08 && off <= 0x14))
            return false;
        if (!rcc.syscfg_on())
            return true; // unclocked: the write is lost
        if (off == 0x00)
            syscfg_cfgr1_ = value;
        else
            b_.exti.exticr[(off - 0x08) / 4] = value & 0xFFFFu;
        return true;
    }
    if (in_block(address, kExti)) {
        switch (address - kExti) {
        case 0x00:
            b_.exti.write_imr(value);
            return true;
        case 0x04:
            b_.exti.emr = value;
            return true;
        case 0x08:
            b_.exti.rtsr = value;
            return true;
        case 0x0C:
            b_.exti.ftsr = value;
            return true;
        case 0x10:
            b_.exti.write_swier(value);
            return true;
        case 0x14:
            b_.exti.write_pr(value);
            return true;
        }
        return false;
    }
    if (in_block(address, kSpi1))
        return spi_write(address - kSpi1, 4, value);
    if (in_block(address, kUsart1))
        return usart_write(address - kUsart1, value);
    if (address - kScs < 0x1000)
        return scs_write(address - kScs, value);
    return false;
}

// Both ports share this routine; the caller passes the port with its own clock state. Offsets are
// checked first, so an access to LCKR is refused even on an unclocked port.
bool Peripherals::gpio_read(board::GpioPort &port, bool clocked, uint32_t offset, uint32_t &value) {
    if (offset > 0x28 || offset == 0x1C)
        return false; // LCKR is not modelled
    if (!clocked) {
        value = 0;
        return true;
    }
    switch (offset) {
    case 0x00:
        value = port.moder;
        break;
    case 0x04:
        value = port.otyper;
        break;
    case 0x08:
        value = port.ospeedr;
        break;
    case 0x0C:
        value = port.pupdr;
        break;
    // IDR is worked out by the port on request, whereas ODR just below is the stored output latch;
    // the two can differ, for instance on an input pin.
    case 0x10:
        value = port.idr();
        break;
    case 0x14:
        value = port.odr;
        break;
    case 0x20:
        value = port.afr[0];
        break;
    case 0x24:
        value = port.afr[1];
        break;
    default:
        value = 0;
        break; // BSRR and BRR are write-only
    }
    return true;
}

bool Peripherals::gpio_write(board::GpioPort &port, bool clocked, uint32_t offset, uint32_t value) {
    if (offset > 0x28 || offset == 0x1C)
        return false;
    if (!clocked)
        return true;
    switch (offset) {
    case 0x00:
        port.moder = value;
        break;
    // OTYPER has one bit for each of the 16 pins, so the upper half is reserved and reads back as
    // zero. MODER, OSPEEDR and PUPDR use two bits a pin and keep all 32.
    case 0x04:
        port.otyper = value & 0xFFFFu;
        break;
    case 0x08:
        port.ospeedr = value;
        break;
    case 0x0C:
        port.pupdr = value;
        break;
    case 0x10:
        break; // IDR is read-only
    case 0x14:
        port.write_odr(value);
        break;
    case 0x18:
        port.write_bsrr(value);
        break;
    case 0x20:
        port.afr[0] = value;
        break;
    case 0x24:
        port.afr[1] = value;
        break;
    case 0x28:
        port.write_brr(value);
        break;
    }
    return true;
}

// `size` matters only for DR, where it decides how many frames are taken. An access while SPI1 is
// unclocked returns before spi_dr_read_last_ is touched, so it does not break a DR-then-SR
// sequence.
bool Peripherals::spi_read(uint32_t offset, unsigned size, uint32_t &value) {
    if (offset > 0x18)
        return false;
    if (!b_.rcc.spi1_on()) {
        value = 0;
        return true;
    }
    board::Spi &spi = b_.spi1;
    const bool dr_read = offset >= 0x0C && offset < 0x10;
    switch (offset) {
    case 0x00:
        value = spi.cr1();
        break;
    case 0x04:
        value = spi.cr2();
        break;
    case 0x08:
        // `value` is fetched before the overrun is cleared, so this read still shows the flag and
        // the clear shows from the next one. An SR read that does not directly follow a DR read
        // leaves the flag alone.
        value = spi.read_sr();
        if (spi_dr_read_last_ && (value & board::Spi::kSrOvr))
            spi.clear_overrun();
        break;
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
        // A byte access takes one frame, and so does a wider access when frames are longer than 8
        // bits.
        if (size == 1 || spi.format().bits > 8) {
            value = spi.read_dr();
        } else { // 16-bit access to 8-bit frames takes two frames, the first in the low byte
            // The two reads must stay separate statements: within one expression C++ would not fix
            // which runs first, and the bytes could swap. Frames 0x12 then 0x34 give 0x3412.
            const uint32_t lo = spi.read_dr() & 0xFFu;
            value = lo | (static_cast<uint32_t>(spi.read_dr() & 0xFFu) << 8);
        }
        break;
    case 0x10:
        value = spi_crcpr_;
        break;
    case 0x14:
    case 0x18:
        value = 0;
        break; // CRC results: CRC is never enabled
    default:
        return false;
    }
    // Set after the switch, since the SR case needs to know what the previous access was. A read
    // of any other register resets it.
    spi_dr_read_last_ = dr_read;
    return true;
}

bool Peripherals::spi_write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset > 0x18)
        return false;
    if (!b_.rcc.spi1_on())
        return true;
    board::Spi &spi = b_.spi1;
    // A write between the DR read and the SR read breaks the clearing sequence, so the overrun
    // stays.
    spi_dr_read_last_ = false;
    switch (offset) {
    case 0x00:
        spi.write_cr1(value);
        break;
    case 0x04:
        spi.write_cr2(value);
        break;
    case 0x08:
        spi.write_sr(); // only CRCERR is writable, and CRC is off; the access counts for MODF
        break;
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
        // The counterpart of the DR read: a half-word write of 0x3412 with 8-bit frames sends
        // 0x12, then 0x34, while with longer frames it is sent once as 0x3412.
        if (size == 1 || spi.format().bits > 8) {
            spi.write_dr(static_cast<uint16_t>(size == 1 ? value & 0xFFu : value & 0xFFFFu));
        } else { // data packing: two 8-bit frames, low byte first
            spi.write_dr(static_cast<uint16_t>(value & 0xFFu));
            spi.write_dr(static_cast<uint16_t>((value >> 8) & 0xFFu));
        }
        break;
    case 0x10:
        spi_crcpr_ = value & 0xFFFFu;
        break;
    default:
        return false; // CRC results are read-only
    }
    return true;
}

// Reads of ISR and RDR go through model methods rather than plain getters, as the model may act on
// them. GTPR and RTOR come from this class.
bool Peripherals::usart_read(uint32_t offset, uint32_t &value) {
    if (offset > 0x28)
        return false;
    if (!b_.rcc.usart1_on()) {
        value = 0;
        return true;
    }
    board::Usart &u = b_.usart1;
    switch (offset) {
    case 0x00:
        value = u.cr1();
        break;
    case 0x04:
        value = u.cr2();
        break;
    case 0x08:
        value = u.cr3();
        break;
    case 0x0C:
        value = u.brr();
        break;
    case 0x10:
        value = usart_gtpr_;
        break;
    case 0x14:
        value = usart_rtor_;
        break;
    case 0x1C:
        value = u.read_isr();
        break;
    case 0x24:
        value = u.read_rdr();
        break;
    default:
        value = 0;
        break; // RQR, ICR and TDR read as zero
    }
    return true;
}

// Writes to the read-only ISR and RDR are accepted and dropped. Flags are cleared through ICR
// instead, and RQR carries requests, so neither is stored here.
bool Peripherals::usart_write(uint32_t offset, uint32_t value) {
    if (offset > 0x28)
        return false;
    if (!b_.rcc.usart1_on())
        return true;
    board::Usart &u = b_.usart1;
    switch (offset) {
    case 0x00:
        u.write_cr1(value);
        break;
    case 0x04:
        u.write_cr2(value);
        break;
    case 0x08:
        u.write_cr3(value);
        break;
    case 0x0C:
        u.write_brr(value);
        break;
    case 0x10:
        usart_gtpr_ = value & 0xFFFFu;
        break;
    case 0x14:
        usart_rtor_ = value;
        break;
    case 0x18:
        u.write_rqr(value);
        break;
    case 0x1C:
        break; // ISR is read-only
    case 0x20:
        u.write_icr(value);
        break;
    case 0x24:
        break; // RDR is read-only
    // Only the low 8 bits are sent; a ninth data bit would be lost in the cast.
    case 0x28:
        u.write_tdr(static_cast<uint8_t>(value));
        break;
    }
    return true;
}

// Board time is taken once per access and handed to SysTick, whose control and current-value reads
// depend on it. With a stale board time the firmware would see an old count.
bool Peripherals::scs_read(uint32_t offset, uint32_t &value) {
    board::Nvic &nvic = b_.nvic;
    const board::Time now = b_.now();
    switch (offset) {
    case 0x010:
        value = b_.systick.read_ctrl(now);
        return true;
    case 0x014:
        value = b_.systick.load();
        return true;
    case 0x018:
        value = b_.systick.read_val(now);
        return true;
    // The set and clear registers of a pair read the same, each giving the full current mask.
    case 0x100:
    case 0x180:
        value = nvic.enabled_mask();
        return true;
    case 0x200:
    case 0x280:
        value = nvic.pending_mask();
        return true;
    case 0xD00:
        value = kCpuIdCortexM0;
        return true;
    // ICSR is put together afresh from active_exception and the Nvic on each read. VECTACTIVE
    // takes the low six bits, enough for the highest Cortex-M0 exception, 16 + 31 = 47.
    case 0xD04: {
        const int next = nvic.next(board::kThreadPriority);
        value = static_cast<uint32_t>(active_exception) & 0x3Fu;
        if (next != board::kNoIrq)
            value |= static_cast<uint32_t>(board::exception_number(next)) << 12;
        if (nvic.pending_mask() != 0)
            value |= kIcsrIsrPending;
        if (nvic.pending(board::kIrqSysTick))
            value |= kIcsrPendStSet;
        if (nvic.pending(board::kIrqPendSv))
            value |= kIcsrPendSvSet;
        return true;
    }
    case 0xD0C:
        value = kAircrReadKey;
        return true;
    case 0xD10:
        value = scb_scr_;
        return true;
    case 0xD14:
        value = kCcrFixed;
        return true;
    case 0xD1C:
        value = static_cast<uint32_t>(nvic.priority(board::kIrqSvc)) << (24 + kPriorityShift);
        return true;
    // PendSV has byte 2 and SysTick byte 3: priorities 1 and 3 read as 0xC0400000.
    case 0xD20:
        value = static_cast<uint32_t>(nvic.priority(board::kIrqPendSv)) << (16 + kPriorityShift) |
                static_cast<uint32_t>(nvic.priority(board::kIrqSysTick)) << (24 + kPriorityShift);
        return true;
    }
    if (offset >= 0x400 && offset < 0x420) {
        const int first = static_cast<int>(offset - 0x400); // four lines per word
        value = 0;
        for (int k = 0; k < 4; ++k)
            value |= static_cast<uint32_t>(nvic.priority(first + k)) << (8 * k + kPriorityShift);
        return true;
    }
    return false;
}

bool Peripherals::scs_write(uint32_t offset, uint32_t value) {
    board::Nvic &nvic = b_.nvic;
    const board::Time now = b_.now();
    auto each_line = [value](auto fn) {
        for (int irq = 0; irq < 32; ++irq)
            if (value & (1u << irq))
                fn(irq);
    };
    switch (offset) {
    case 0x010:
        b_.systick.write_ctrl(value, now, b_.rcc.hclk_hz());
        return true;
    case 0x014:
        b_.systick.write_load(value);
        return true;
    // The written value is not passed on, since on SysTick any write to the current value clears
    // the counter.
    case 0x018:
        b_.systick.write_val(now);
        return true;
    case 0x100:
        each_line([&](int irq) { nvic.enable(irq); });
        return true;
    case 0x180:
        each_line([&](int irq) { nvic.disable(irq); });
        return true;
    case 0x200:
        each_line([&](int irq) { nvic.set_pending(irq); });
        return true;
    case 0x280:
        // A request line still high pends its interrupt again at once.
        each_line([&](int irq) {
            nvic.clear_pending(irq);
            if (nvic.level(irq))
                nvic.set_pending(irq);
        });
        return true;
    // The NMI test comes first, so a refused write has changed nothing. Writing 0 to a set or
    // clear bit has no effect, and if both bits of an exception are 1, set wins.
    case 0xD04:
        if (value & kIcsrNmiPendSet)
            return false; // NMI is not modelled
        if (value & kIcsrPendSvSet)
            nvic.set_pending(board::kIrqPendSv);
        else if (value & kIcsrPendSvClr)
            nvic.clear_pending(board::kIrqPendSv);
        if (value & kIcsrPendStSet)
            nvic.set_pending(board::kIrqSysTick);
        else if (value & kIcsrPendStClr)
            nvic.clear_pending(board::kIrqSysTick);
        return true;
    // 0x05FA0004, the usual system reset request, is therefore refused and not silently ignored.
    case 0xD0C:
        // Without the key the write is ignored; with it, only a write of no action is modelled
        // (a reset request is not).
        return (value & 0xFFFF0000u) != kAircrWriteKey || (value & 0x6u) == 0;
    case 0xD10:
        if (value & 0x6u)
            return false; // sleep-on-exit and deep sleep are not modelled
        scb_scr_ = value & 0x10u;
        return true;
    case 0xD14:
        return true; // CCR is fixed
    // The priority is in the top two bits, so the shift by 30 leaves only 0 to 3 and no mask is
    // needed.
    case 0xD1C:
        nvic.set_priority(board::kIrqSvc, static_cast<uint8_t>(value >> (24 + kPriorityShift)));
        return true;
    // PendSV needs the mask because SysTick's bits lie above it: 0xC0400000 >> 22 is 0x301, and &
    // 3 leaves 1.
    case 0xD20:
        nvic.set_priority(board::kIrqPendSv,
                          static_cast<uint8_t>((value >> (16 + kPriorityShift)) & 3u));
        nvic.set_priority(board::kIrqSysTick, static_cast<uint8_t>(value >> (24 + kPriorityShift)));
        return true;
    }
    // All four lines of the word are set at once, so firmware that changes one priority must write
    // back the other three.
    if (offset >= 0x400 && offset < 0x420) {
        const int first = static_cast<int>(offset - 0x400);
        for (int k = 0; k < 4; ++k)
            nvic.set_priority(first + k,
                              static_cast<uint8_t>((value >> (8 * k + kPriorityShift)) & 3u));
        return true;
    }
    return false;
}

} // namespace emu
