#include "board/spi.h"

namespace board {

namespace {
constexpr size_t kFifoBytes = 4;
}

int Spi::frame_bits() const {
    int ds = static_cast<int>((cr2_ >> kCr2DsShift) & 0xFu);
    return ds < 3 ? 8 : ds + 1; // reserved sizes read as 8 bits
}

SpiFrameFormat Spi::format() const {
    SpiFrameFormat f;
    f.cpol = (cr1_ & kCr1Cpol) != 0;
    f.cpha = (cr1_ & kCr1Cpha) != 0;
    f.lsb_first = (cr1_ & kCr1LsbFirst) != 0;
    f.bits = frame_bits();
    f.sck_hz = pclk_hz_ >> (((cr1_ >> kCr1BrShift) & 7u) + 1);
    return f;
}

Time Spi::frame_time() const {
    return cycles_to_time(static_cast<uint64_t>(frame_bits()) << (((cr1_ >> kCr1BrShift) & 7u) + 1),
                          pclk_hz_);
}

Time Spi::half_bit_time() const {
    return cycles_to_time(1ull << ((cr1_ >> kCr1BrShift) & 7u), pclk_hz_);
}

void Spi::update_nss() {
    // Hardware NSS output: low while the master is enabled with SSOE set.
    bool low = (cr1_ & kCr1Spe) && (cr1_ & kCr1Mstr) && (cr2_ & kCr2Ssoe) && !(cr1_ & kCr1Ssm);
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
    if (device_)
        device_->select(low);
    if (on_nss)
        on_nss(low);
}

void Spi::write_cr1(uint32_t value) {
    if (modf_) {
        value &= ~(kCr1Mstr | kCr1Spe);
        if (modf_sr_seen_)
            modf_ = modf_sr_seen_ = false; // the clear sequence's write
    }
    cr1_ = value & 0xFFFFu;
    if (!(cr1_ & kCr1Spe))
        tx_count_ = 0;
    update_nss();
    start_next();
}

void Spi::write_cr2(uint32_t value) {
    cr2_ = value & 0x7FFFu;
    update_nss();
}

uint32_t Spi::read_sr() {
    modf_sr_seen_ = modf_;
    uint32_t sr = 0;
    size_t rx_need = (frame_bits() <= 8 && (cr2_ & kCr2Frxth)) ? 1 : 2;
    if (rx_count_ >= rx_need)
        sr |= kSrRxne;
    size_t tx_bytes = tx_count_ * (frame_bits() <= 8 ? 1u : 2u);
    if (tx_bytes <= kFifoBytes / 2)
        sr |= kSrTxe;
    if (modf_)
        sr |= kSrModf;
    if (ovr_)
        sr |= kSrOvr;
    if (busy())
        sr |= kSrBsy;
    // FRLVL and FTLVL: FIFO levels in bytes, 3 for full (or more than half).
    sr |= static_cast<uint32_t>(rx_count_ > 3 ? 3 : rx_count_) << 9;
    sr |= static_cast<uint32_t>(tx_bytes > 3 ? 3 : tx_bytes) << 11;
    return sr;
}

void Spi::write_dr(uint16_t value) {
    size_t tx_bytes = tx_count_ * (frame_bits() <= 8 ? 1u : 2u);
    if (tx_bytes >= kFifoBytes)
        return; // written with the FIFO full: lost
    const bool master = (cr1_ & kCr1Spe) && (cr1_ & kCr1Mstr);
    if (fail_write && fail_write(value, master) && master) {
        modf_ = true;
        modf_sr_seen_ = false;
        cr1_ &= ~(kCr1Spe | kCr1Mstr);
        tx_count_ = 0;
        shifting_ = false;
        ++shift_generation_;
        update_nss();
        return;
    }
    tx_fifo_[(tx_head_ + tx_count_++) % tx_fifo_.size()] =
        frame_bits() <= 8 ? static_cast<uint16_t>(value & 0xFFu) : value;
    start_next();
}

void Spi::push_rx(uint8_t value) {
    rx_fifo_[(rx_head_ + rx_count_++) % rx_fifo_.size()] = value;
}

uint8_t Spi::pop_rx() {
    uint8_t value = rx_fifo_[rx_head_];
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
    return value;
}

void Spi::clear_overrun() {
    ovr_ = false;
}

void Spi::start_next() {
    if (shifting_ || tx_count_ == 0 || !(cr1_ & kCr1Spe) || !(cr1_ & kCr1Mstr))
        return;
    shifting_mosi_ = tx_fifo_[tx_head_];
    tx_head_ = (tx_head_ + 1) % tx_fifo_.size();
    --tx_count_;
    shifting_ = true;
    // The first clock edge keeps half a bit clock from NSS falling (see update_nss).
    Time start = scheduler_.now();
    if (nss_low_ || nss_fall_id_) {
        const Time earliest = nss_low_at_ + half_bit_time();
        if (earliest > start)
            start = earliest;
    }
    shifting_start_ = start;
    if (start == scheduler_.now())
        clock_frame();
    else
        scheduler_.at(start, [this, generation = shift_generation_] {
            if (generation == shift_generation_)
                clock_frame();
        });
}

void Spi::clock_frame() {
    if (device_)
        device_->frame_start(format());
    scheduler_.after(frame_time(), [this, generation = shift_generation_] {
        if (generation != shift_generation_)
            return; // cut off by a mode fault
        shifting_ = false;
        uint16_t mosi = shifting_mosi_;
        SpiFrameFormat f = format();
        uint16_t miso = device_ ? device_->exchange(mosi, f) : 0xFFFF;
        if (f.bits <= 8)
            miso &= 0xFFu;
        size_t bytes = f.bits <= 8 ? 1 : 2;
        if (rx_count_ + bytes > kFifoBytes) {
            ovr_ = true; // the received frame is lost
        } else {
            push_rx(static_cast<uint8_t>(miso));
            if (bytes == 2)
                push_rx(static_cast<uint8_t>(miso >> 8));
        }
        if (on_frame)
            on_frame(mosi, miso, shifting_start_, scheduler_.now());
        start_next();
    });
}
} // namespace board
