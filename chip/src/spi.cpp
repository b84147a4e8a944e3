// SPI1: register table, then the controller.
//
// - DR takes byte, halfword and word accesses: for 8-bit frames a byte access moves one frame,
//   a wider one two (packed, low byte first); for wider frames one access moves one frame.
//   Every other register takes word accesses only.
// - SR: RXNE when the receive FIFO holds a frame (a byte with FRXTH set, two otherwise), TXE
//   while the transmit FIFO is at most half full, BSY while a frame shifts or waits, FRLVL and
//   FTLVL the FIFOs' levels in bytes (3 for full or more than half). A frame received with the FIFO
//   full is lost and sets OVR; reading DR then SR clears it.
// - A mode fault sets MODF and clears SPE and MSTR, drops the frames not yet sent and cuts off
//   the one being shifted. While MODF is set MSTR and SPE do not take; an access to SR
//   followed by a write to CR1 clears MODF (that write still cannot set them). The master
//   needs MSTR and SPE set again after that.
// - NSS as a hardware output is low while SPE, MSTR and SSOE are set and SSM is clear; it
//   keeps half a bit clock from its previous edge and from the first clock edge.
// - A write to DR with the transmit FIFO full is lost; disabling the SPI drops what waits.
// - CRC is never enabled by this firmware: CRCPR keeps its value, the CRC results read 0.
#include "chip/spi.h"

#include "chip/stm32f030_regs.h"

namespace chip {

namespace {

constexpr Register kRegisters[] = {
    {offsetof(SPI_TypeDef, CR1), "CR1", 0x0000, 0xFFFF, kWord, false, 0xFFFF0000},
    {offsetof(SPI_TypeDef, CR2), "CR2", 0x0700, 0x7FFF, kWord, false, 0xFFFF8000},
    {offsetof(SPI_TypeDef, SR), "SR", 0x0002, 0x0000, kWord, true}, // CRCERR only, CRC is off
    {offsetof(SPI_TypeDef, DR), "DR", 0x0000, 0xFFFF, kAnyWidth},
    {offsetof(SPI_TypeDef, CRCPR), "CRCPR", 0x0007, 0xFFFF, kWord, false, 0xFFFF0000},
    {offsetof(SPI_TypeDef, RXCRCR), "RXCRCR", 0x0000, 0x0000, kWord},
    {offsetof(SPI_TypeDef, TXCRCR), "TXCRCR", 0x0000, 0x0000, kWord},
};
constexpr ClockGate kGate{ClockGate::Apb2, rcc::APB2ENR_SPI1EN};
constexpr uint32_t kCr1BrPos = 3;
constexpr size_t kFifoBytes = spi::FIFO_DEPTH;
constexpr uint32_t kCr1Master = spi::CR1_SPE | spi::CR1_MSTR; // both set: the master shifts
// Bits that may change while the SPI is enabled: the enable itself, the internal slave
// select, the CRC and bidirectional controls, the interrupt and DMA enables.
constexpr uint32_t kCr1Live = spi::CR1_SPE | spi::CR1_SSI | spi::CR1_CRCNEXT | spi::CR1_BIDIOE;
constexpr uint32_t kCr2Live = spi::CR2_RXDMAEN | spi::CR2_TXDMAEN | spi::CR2_ERRIE |
                              spi::CR2_RXNEIE | spi::CR2_TXEIE | spi::CR2_LDMA_RX |
                              spi::CR2_LDMA_TX;

// SR's bits that follow from the FIFOs' levels alone (RXNE, TXE, BSY for a frame waiting,
// FRLVL, FTLVL), worked out once for every level: by bytes needed for RXNE (1 or 2), bytes a
// frame takes (1 or 2), bytes received, frames waiting to go out. The FIFOs hold at most 4
// bytes.
struct FifoStatus {
    uint16_t bits[2][2][8][8];
    constexpr FifoStatus() : bits{} {
        for (unsigned need = 1; need <= 2; ++need)
            for (unsigned frame_bytes = 1; frame_bytes <= 2; ++frame_bytes)
                for (unsigned rx = 0; rx < 8; ++rx)
                    for (unsigned frames = 0; frames < 8; ++frames) {
                        const unsigned tx = frames * frame_bytes;
                        uint32_t sr = 0;
                        if (rx >= need)
                            sr |= spi::SR_RXNE;
                        if (tx <= kFifoBytes / 2)
                            sr |= spi::SR_TXE;
                        if (tx != 0)
                            sr |= spi::SR_BSY;
                        sr |= (rx > 3 ? 3u : rx) << spi::SR_FRLVL_POS;
                        sr |= (tx > 3 ? 3u : tx) << spi::SR_FTLVL_POS;
                        bits[need - 1][frame_bytes - 1][rx][frames] = static_cast<uint16_t>(sr);
                    }
    }
};
constexpr FifoStatus kFifoStatus;

} // namespace

const Rule Spi::kRuleClockOff{"spi1.clock-off", "SPI1 accessed only with its clock enabled",
                              "reads give 0 and writes are lost, as on the chip"};
const Rule Spi::kRuleConfigWhileEnabled{
    "spi1.config-while-enabled",
    "CR1 and CR2 (all but the enables, SSI, CRCNEXT, BIDIOE) changed only with SPE clear",
    "the model takes the new setting at once"};
const Rule Spi::kRuleDsFrxth{"spi1.ds-frxth",
                             "FRXTH set for frames of 8 bits or less, clear for longer ones",
                             "RXNE follows FRXTH as the reference manual says: with FRXTH clear "
                             "an 8-bit frame alone does not set it"};
const Rule Spi::kRuleDrWidth{"spi1.dr-width",
                             "DR accessed with the width of a frame: byte access for 8-bit frames",
                             "a wider access moves two frames (data packing), as on the chip"};
const Rule Spi::kRuleReserved{"spi1.reserved-bits", "reserved bits written as 0",
                              "the model ignores them"};

Spi::Spi(Scheduler &scheduler, const Rcc &rcc, Rules &rules)
    : scheduler_(scheduler), rcc_(rcc), rules_(rules),
      cr1_(reset_value(kRegisters, offsetof(SPI_TypeDef, CR1))),
      cr2_(reset_value(kRegisters, offsetof(SPI_TypeDef, CR2))),
      crcpr_(reset_value(kRegisters, offsetof(SPI_TypeDef, CRCPR))),
      first_edge_(
          scheduler.add_slot([](void *spi) { static_cast<Spi *>(spi)->clock_frame(); }, this)),
      frame_end_(
          scheduler.add_slot([](void *spi) { static_cast<Spi *>(spi)->frame_ended(); }, this)) {
    settings_changed();
}

void Spi::set_pclk(uint64_t pclk_hz) {
    pclk_hz_ = pclk_hz;
    settings_changed();
}

bool Spi::moves(uint32_t offset) const {
    return offset == offsetof(SPI_TypeDef, SR);
}

// SR is what the driver's waits poll: with the clock on, its read needs no table search.
uint32_t Spi::read_sr_word(Peripheral &spi) {
    Spi &s = static_cast<Spi &>(spi);
    if (!s.rcc_.clocked(kGate))
        return *s.read(offsetof(SPI_TypeDef, SR), kWord);
    return s.read_sr();
}

// CR1 is read back by the driver's every transfer: with the clock on, no table search either.
uint32_t Spi::read_cr1_word(Peripheral &spi) {
    Spi &s = static_cast<Spi &>(spi);
    if (!s.rcc_.clocked(kGate))
        return *s.read(offsetof(SPI_TypeDef, CR1), kWord);
    s.dr_read_last_ = false;
    return s.cr1_;
}

WordReader Spi::word_reader(uint32_t offset) const {
    switch (offset) {
    case offsetof(SPI_TypeDef, SR):
        return read_sr_word;
    case offsetof(SPI_TypeDef, CR1):
        return read_cr1_word;
    }
    return nullptr;
}

std::optional<uint32_t> Spi::read(uint32_t offset, unsigned size) {
    // The driver's byte read of an 8-bit frame: one byte out of the receive FIFO.
    if (offset == offsetof(SPI_TypeDef, DR) && size == kByte && frame_bits() <= 8 &&
        rcc_.clocked(kGate)) {
        dr_read_last_ = sr_read_due_ = true;
        if (rx_count_ == 0)
            return 0u;
        const uint8_t value = pop_rx();
        refresh_sr();
        return value;
    }
    if (offset == offsetof(SPI_TypeDef, SR) && size == kWord && rcc_.clocked(kGate))
        return read_sr();
    // DR takes every width: with the clock on, a frame's read needs no table search.
    if (offset == offsetof(SPI_TypeDef, DR) && rcc_.clocked(kGate))
        return read_dr_access(size);
    const Register *r = find_register(kRegisters, offset, size);
    if (!r)
        return std::nullopt;
    if (!rcc_.clocked(kGate)) {
        rcc_.clock_off_access(kRuleClockOff, "SPI1", r->name, kGate, false);
        return 0u;
    }
    if (offset == offsetof(SPI_TypeDef, SR))
        return read_sr();
    dr_read_last_ = false;
    switch (offset) {
    case offsetof(SPI_TypeDef, CR1):
        return cr1_;
    case offsetof(SPI_TypeDef, CR2):
        return cr2_;
    case offsetof(SPI_TypeDef, DR):
        return read_dr_access(size);
    case offsetof(SPI_TypeDef, CRCPR):
        return crcpr_;
    }
    return 0u; // CRC results
}

uint32_t Spi::read_dr_access(unsigned size) {
    check_dr_width(size, false);
    dr_read_last_ = sr_read_due_ = true;
    if (size == kByte || frame_bits() > 8)
        return read_dr();
    // Two 8-bit frames, the first in the low byte.
    const uint32_t lo = read_dr() & 0xFFu;
    return lo | (static_cast<uint32_t>(read_dr() & 0xFFu) << 8);
}

void Spi::sr_read_sequences() {
    // Reading DR then SR clears an overrun; an access to SR arms the clearing of MODF.
    if (dr_read_last_ && ovr()) {
        set_flag(spi::SR_OVR, false);
        refresh_sr();
    }
    dr_read_last_ = false;
    if (modf())
        modf_seen_ = true;
    sr_read_due_ = modf();
}

std::optional<uint32_t> Spi::peek(uint32_t offset, unsigned size) {
    // A read, with the receive FIFO and the status sequences it moves put back.
    const bool dr_read_last = dr_read_last_, ovr = this->ovr(), modf_seen = modf_seen_,
               sr_read_due = sr_read_due_;
    const unsigned rx_head = rx_head_, rx_count = rx_count_;
    const std::optional<uint32_t> value = read(offset, size);
    dr_read_last_ = dr_read_last;
    sr_read_due_ = sr_read_due;
    set_flag(spi::SR_OVR, ovr);
    modf_seen_ = modf_seen;
    rx_head_ = rx_head;
    rx_count_ = rx_count;
    refresh_sr();
    return value;
}

// DR read a byte at a time, an 8-bit frame each: one byte out of the receive FIFO.
WordReader Spi::byte_reader(uint32_t offset) const {
    if (offset != offsetof(SPI_TypeDef, DR))
        return nullptr;
    return [](Peripheral &spi) -> uint32_t {
        Spi &s = static_cast<Spi &>(spi);
        if (s.frame_bits_ > 8 || !s.rcc_.clocked(kGate))
            return *s.read(offsetof(SPI_TypeDef, DR), kByte);
        s.dr_read_last_ = s.sr_read_due_ = true;
        if (s.rx_count_ == 0)
            return 0u;
        const uint8_t value = s.pop_rx();
        s.refresh_sr();
        return value;
    };
}

// DR takes every width and has no reserved bits: with the clock on, a frame's write needs no
// table search.
RegisterWriter Spi::register_writer(uint32_t offset) const {
    constexpr const Register &dr = kRegisters[offsetof(SPI_TypeDef, DR) / 4];
    static_assert(dr.offset == offsetof(SPI_TypeDef, DR) && dr.widths == kAnyWidth &&
                  dr.reserved == 0);
    if (offset != offsetof(SPI_TypeDef, DR))
        return nullptr;
    return [](Peripheral &spi, unsigned size, uint32_t value) {
        Spi &s = static_cast<Spi &>(spi);
        if (!s.rcc_.clocked(kGate))
            return false;
        s.dr_read_last_ = false;
        // The driver's byte write of an 8-bit frame with the master idle: the frame goes
        // straight into the shift register, its first clock edge now.
        if (size == kByte && s.quick_writes_ && s.tx_count_ == 0 && !s.shifting() &&
            !s.first_edge_waits())
            s.shift_idle(static_cast<uint16_t>(value & 0xFFu));
        else
            s.write_dr_access(size, value);
        return true;
    };
}

bool Spi::write(uint32_t offset, unsigned size, uint32_t value) {
    const Register *r = find_register(kRegisters, offset, size);
    if (!r)
        return false;
    if (!rcc_.clocked(kGate)) {
        rcc_.clock_off_access(kRuleClockOff, "SPI1", r->name, kGate, true);
        return true;
    }
    check_reserved(rules_, kRuleReserved, r->name, r->reserved, value);
    dr_read_last_ = false;
    const bool enabled = (cr1_ & spi::CR1_SPE) != 0;
    switch (offset) {
    case offsetof(SPI_TypeDef, CR1):
        if (enabled && (value & spi::CR1_SPE) && ((cr1_ ^ value) & r->writable & ~kCr1Live))
            rules_.report(kRuleConfigWhileEnabled, "SPE clear",
                          "CR1 " + word_text(cr1_) + " -> " + word_text(value & r->writable) +
                              " with SPE set");
        write_cr1(value & r->writable);
        break;
    case offsetof(SPI_TypeDef, CR2):
        if (enabled && ((cr2_ ^ value) & r->writable & ~kCr2Live))
            rules_.report(kRuleConfigWhileEnabled, "SPE clear",
                          "CR2 " + word_text(cr2_) + " -> " + word_text(value & r->writable) +
                              " with SPE set");
        cr2_ = value & r->writable;
        settings_changed();
        update_nss();
        break;
    case offsetof(SPI_TypeDef, SR):
        if (modf())
            modf_seen_ = true;
        break;
    case offsetof(SPI_TypeDef, DR):
        write_dr_access(size, value);
        break;
    case offsetof(SPI_TypeDef, CRCPR):
        crcpr_ = value & r->writable;
        break;
    default:
        return false; // the CRC results are read-only
    }
    return true;
}

void Spi::write_dr_access(unsigned size, uint32_t value) {
    check_dr_width(size, true);
    if (size == kByte || frame_bits() > 8) {
        write_dr(static_cast<uint16_t>(size == kByte ? value & 0xFFu : value & 0xFFFFu));
    } else { // data packing: two 8-bit frames, low byte first
        write_dr(static_cast<uint16_t>(value & 0xFFu));
        write_dr(static_cast<uint16_t>((value >> 8) & 0xFFu));
    }
}

void Spi::report_dr_width(unsigned size, bool write) {
    const unsigned frame_bytes = frame_bits() <= 8 ? 1u : 2u;
    rules_.report(kRuleDrWidth, std::to_string(frame_bytes * 8) + "-bit access",
                  std::to_string(size * 8) + "-bit " + (write ? "write" : "read") + " of " +
                      std::to_string(frame_bits()) + "-bit frames");
}

// The frame's format and timing follow from CR1, CR2 and the bus clock: worked out as they
// change, not for every frame or status read.
void Spi::settings_changed() {
    const int ds = static_cast<int>((cr2_ & spi::CR2_DS) >> spi::CR2_DS_POS);
    frame_bits_ = ds < 3 ? 8 : ds + 1; // reserved sizes read as 8 bits
    frame_bytes_ = frame_bits_ <= 8 ? 1 : 2;
    // RXNE: a byte in the receive FIFO with FRXTH set for short frames, two otherwise.
    rx_need_ = (frame_bits_ <= 8 && (cr2_ & spi::CR2_FRXTH)) ? 1 : 2;
    fifo_status_ = kFifoStatus.bits[rx_need_ - 1][frame_bytes_ - 1];
    const uint32_t br = (cr1_ & spi::CR1_BR) >> kCr1BrPos;
    format_.cpol = (cr1_ & spi::CR1_CPOL) != 0;
    format_.cpha = (cr1_ & spi::CR1_CPHA) != 0;
    format_.lsb_first = (cr1_ & spi::CR1_LSBFIRST) != 0;
    format_.bits = frame_bits_;
    format_.sck_hz = pclk_hz_ >> (br + 1);
    frame_time_ = cycles_to_time(static_cast<uint64_t>(frame_bits_) << (br + 1), pclk_hz_);
    half_bit_time_ = cycles_to_time(1ull << br, pclk_hz_);
    quick_writes_ = frame_bytes_ == 1 && (cr1_ & kCr1Master) == kCr1Master;
    note_first_edge();
    refresh_sr();
}

void Spi::update_nss() {
    update_nss_line();
    note_first_edge();
}

void Spi::update_nss_line() {
    // Hardware NSS output: low while the master is enabled with SSOE set.
    const bool low = (cr1_ & spi::CR1_SPE) && (cr1_ & spi::CR1_MSTR) && (cr2_ & spi::CR2_SSOE) &&
                     !(cr1_ & spi::CR1_SSM);
    if (!low && nss_fall_id_) {
        scheduler_.cancel(nss_fall_id_);
        nss_fall_id_ = 0;
    }
    if (low == nss_low_ || (low && nss_fall_id_))
        return;
    if (low) {
        // The simulated CPU takes no time between enabling the SPI and writing its data, or
        // between disabling and enabling it again; the chip's driver takes microseconds. So
        // NSS keeps half a bit clock from its previous edge and from the first clock edge,
        // as the converter needs of its chip select (the chip itself shows 1.4 us).
        const Time at = nss_edge_ + half_bit_time();
        nss_low_at_ = at > scheduler_.now() ? at : scheduler_.now();
        if (nss_low_at_ > scheduler_.now()) {
            nss_fall_id_ = scheduler_.at(nss_low_at_, [this] {
                nss_fall_id_ = 0;
                set_nss(true);
            });
            return;
        }
    }
    set_nss(low);
}

void Spi::set_nss(bool low) {
    nss_low_ = low;
    nss_edge_ = scheduler_.now();
    note_first_edge();
    if (device_)
        device_->select(low);
    if (on_nss)
        on_nss(low);
}

void Spi::write_cr1(uint32_t value) {
    if (modf()) {
        value &= ~(spi::CR1_MSTR | spi::CR1_SPE);
        if (modf_seen_) { // the clear sequence's write
            set_flag(spi::SR_MODF, false);
            modf_seen_ = false;
        }
    }
    if ((value & spi::CR1_SPE) && !(cr1_ & spi::CR1_SPE)) {
        // Enabled: the receive threshold must suit the frame size.
        const bool short_frames = frame_bits() <= 8, frxth = (cr2_ & spi::CR2_FRXTH) != 0;
        if (short_frames != frxth)
            rules_.report(
                kRuleDsFrxth,
                short_frames ? "FRXTH set for 8-bit frames" : "FRXTH clear for frames over 8 bits",
                std::to_string(frame_bits()) + "-bit frames, FRXTH " + (frxth ? "set" : "clear"));
    }
    cr1_ = value;
    settings_changed();
    if (!(cr1_ & spi::CR1_SPE))
        tx_count_ = 0;
    update_nss();
    start_next();
    refresh_sr();
}

void Spi::refresh_sr() {
    sr_ = fifo_status_[rx_count_ & 7][tx_count_ & 7] | flags_;
}

void Spi::write_dr(uint16_t value) {
    if (tx_count_ * frame_bytes_ >= kFifoBytes)
        return; // written with the FIFO full: lost
    const bool master = (cr1_ & kCr1Master) == kCr1Master;
    if (!unasked(value) && fail_write && fail_write(fail_write_context, value, master) && master)
        return mode_fault();
    if (frame_bits() <= 8)
        value &= 0xFFu;
    if (master && tx_count_ == 0 && !shifting()) {
        // Mostly the shift register is idle: the frame goes straight into it.
        shift_out(value);
    } else {
        tx_fifo_[(tx_head_ + tx_count_++) % tx_fifo_.size()] = value;
        start_next();
    }
    refresh_sr();
}

void Spi::mode_fault() {
    set_flag(spi::SR_MODF, true);
    sr_read_due_ = true;
    modf_seen_ = false;
    cr1_ &= ~(spi::CR1_SPE | spi::CR1_MSTR);
    settings_changed();
    tx_count_ = 0;
    set_flag(spi::SR_BSY, false);
    // The frame being shifted is cut off: it is never exchanged.
    scheduler_.disarm(first_edge_);
    scheduler_.disarm(frame_end_);
    update_nss();
    refresh_sr();
}

void Spi::push_rx(uint8_t value) {
    rx_fifo_[(rx_head_ + rx_count_++) % rx_fifo_.size()] = value;
}

uint8_t Spi::pop_rx() {
    const uint8_t value = rx_fifo_[rx_head_];
    rx_head_ = (rx_head_ + 1) % rx_fifo_.size();
    --rx_count_;
    return value;
}

uint16_t Spi::read_dr() {
    if (rx_count_ == 0)
        return 0;
    uint16_t value = pop_rx();
    if (frame_bits() > 8 && rx_count_ != 0)
        value = static_cast<uint16_t>(value | (pop_rx() << 8));
    refresh_sr();
    return value;
}

// write_dr() and shift_out() for a frame that starts at once, as the register writer has
// found it.
inline void Spi::shift_idle(uint16_t value) {
    if (!unasked(value) && fail_write && fail_write(fail_write_context, value, true))
        return mode_fault();
    shifting_mosi_ = value;
    flags_ |= spi::SR_BSY;
    const Time now = scheduler_.now();
    shifting_start_ = now;
    if (device_)
        device_->frame_start(format_);
    scheduler_.arm_in(frame_end_, frame_time_);
    sr_ = fifo_status_[rx_count_ & 7][0] | flags_;
}

void Spi::start_next() {
    if (shifting() || tx_count_ == 0 || (cr1_ & kCr1Master) != kCr1Master)
        return;
    const uint16_t mosi = tx_fifo_[tx_head_];
    tx_head_ = (tx_head_ + 1) % tx_fifo_.size();
    --tx_count_;
    shift_out(mosi);
}

void Spi::shift_out(uint16_t mosi) {
    shifting_mosi_ = mosi;
    set_flag(spi::SR_BSY, true);
    // The first clock edge keeps half a bit clock from NSS falling (see update_nss).
    const Time now = scheduler_.now();
    const Time start = first_edge_at_ > now ? first_edge_at_ : now;
    shifting_start_ = start;
    // One frame shifts at a time: its first clock edge and its end have slots of their own.
    if (start == now)
        clock_frame();
    else
        scheduler_.arm(first_edge_, start);
}

void Spi::clock_frame() {
    if (device_)
        device_->frame_start(format_);
    scheduler_.arm_in(frame_end_, frame_time_);
}

void Spi::frame_ended() {
    set_flag(spi::SR_BSY, false);
    const uint16_t mosi = shifting_mosi_;
    uint16_t miso = device_ ? device_->exchange(mosi, format_) : 0xFFFF;
    if (frame_bytes_ == 1) {
        miso &= 0xFFu;
        if (rx_count_ < kFifoBytes)
            push_rx(static_cast<uint8_t>(miso));
        else
            set_flag(spi::SR_OVR, true); // the received frame is lost
    } else if (rx_count_ + 2 > kFifoBytes) {
        set_flag(spi::SR_OVR, true);
    } else {
        push_rx(static_cast<uint8_t>(miso));
        push_rx(static_cast<uint8_t>(miso >> 8));
    }
    if (on_frame)
        on_frame(on_frame_context, mosi, miso, shifting_start_, scheduler_.now());
    if (tx_count_ != 0) // mostly the driver waits for this frame before it writes the next
        start_next();
    refresh_sr();
}

} // namespace chip
