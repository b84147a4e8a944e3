#include "board/usart.h"

namespace board {

UartFormat Usart::format() const {
    UartFormat f;
    if (brr_ >= 16 && !(cr1_ & kCr1Over8))
        f.baud_milli = kernel_hz_ * 1000 / brr_;
    else if (brr_ >= 16) // oversampling by 8: BRR[2:0] holds the fraction shifted right once
        f.baud_milli = kernel_hz_ * 2 * 1000 / (((brr_ & ~0xFu) | ((brr_ & 7u) << 1)));
    bool parity = (cr1_ & kCr1Pce) != 0;
    f.data_bits = ((cr1_ & kCr1M0) ? 9 : 8) - (parity ? 1 : 0);
    f.parity = parity ? ((cr1_ & kCr1Ps) ? 'O' : 'E') : 'N';
    f.stop_bits = ((cr2_ >> 12) & 3u) == 2 ? 2 : 1;
    return f;
}

void Usart::write_cr1(uint32_t value) {
    bool was_enabled = (cr1_ & kCr1Ue) != 0;
    cr1_ = value;
    if (!(cr1_ & kCr1Ue) && was_enabled) {
        // Disabling resets the transmitter and receiver state.
        txe_ = true;
        tc_ = true;
        rxne_ = ore_ = fe_ = pe_ = false;
        tdr_full_ = false;
    }
    update_irq();
}

void Usart::write_cr3(uint32_t value) {
    cr3_ = value;
    update_irq();
}

uint32_t Usart::read_isr() const {
    uint32_t isr = 0;
    if (pe_)
        isr |= kIsrPe;
    if (fe_)
        isr |= kIsrFe;
    if (ore_)
        isr |= kIsrOre;
    if (rxne_)
        isr |= kIsrRxne;
    if (tc_)
        isr |= kIsrTc;
    if (txe_)
        isr |= kIsrTxe;
    if ((cr1_ & kCr1Ue) && (cr1_ & kCr1Te))
        isr |= kIsrTeack;
    if ((cr1_ & kCr1Ue) && (cr1_ & kCr1Re))
        isr |= kIsrReack;
    return isr;
}

void Usart::write_icr(uint32_t value) {
    if (value & kIsrPe)
        pe_ = false;
    if (value & kIsrFe)
        fe_ = false;
    if (value & kIsrOre)
        ore_ = false;
    if (value & kIsrTc)
        tc_ = false;
    update_irq();
}

void Usart::write_rqr(uint32_t value) {
    if (value & (1u << 3)) // RXFRQ
        rxne_ = false;
    update_irq();
}

void Usart::write_tdr(uint8_t value) {
    if (!(cr1_ & kCr1Ue) || !(cr1_ & kCr1Te))
        return;
    tc_ = false;
    if (!shifting_) {
        start_frame(value);
    } else {
        tdr_ = value; // a write with TDR full overwrites it, as on the chip
        tdr_full_ = true;
        txe_ = false;
    }
    update_irq();
}

void Usart::start_frame(uint8_t value) {
    shifting_ = true;
    shift_value_ = value;
    shift_format_ = format();
    shift_start_ = scheduler_.now();
    Time length = shift_format_.frame_time();
    if (length == kNever)
        length = kSecond; // no baud rate programmed: the line is unusable, but time moves on
    scheduler_.after(length, [this] {
        shifting_ = false;
        if (on_transmit)
            on_transmit(shift_value_, shift_format_, shift_start_);
        if (tdr_full_) {
            tdr_full_ = false;
            txe_ = true;
            start_frame(tdr_);
        } else {
            tc_ = true;
        }
        update_irq();
    });
}

uint8_t Usart::read_rdr() {
    rxne_ = false;
    update_irq();
    return rdr_;
}

void Usart::receive(uint8_t value, const UartFormat &sender) {
    if (!(cr1_ & kCr1Ue) || !(cr1_ & kCr1Re))
        return;
    if (rxne_) {
        ore_ = true; // the receiver still holds the last one: this one is lost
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
    fe_ = !rate_ok || sender.stop_bits < own.stop_bits;
    rxne_ = true;
    update_irq();
}

void Usart::update_irq() {
    bool rx = (cr1_ & kCr1RxneIe) && (rxne_ || ore_);
    bool err = (cr3_ & kCr3Eie) && (fe_ || ore_);
    bool tx = ((cr1_ & kCr1TxeIe) && txe_) || ((cr1_ & kCr1TcIe) && tc_);
    nvic_.set_level(kIrqUsart1, rx || err || tx);
}

} // namespace board
