// USART1: transmitter with its data register and shift register, a one-character receiver
// with overrun, flags timed by the programmed baud rate, and the interrupt request line.
#pragma once

#include <cstdint>
#include <functional>

#include "board/nvic.h"
#include "board/time.h"

namespace board {

// Character format on the line.
struct UartFormat {
    uint64_t baud_milli = 0; // baud rate in thousandths of a baud
    int data_bits = 8;
    char parity = 'N';
    int stop_bits = 1;
    int frame_bits() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
    Time frame_time() const {
        return baud_milli ? static_cast<Time>(static_cast<unsigned __int128>(frame_bits()) *
                                              kSecond * 1000 / baud_milli)
                          : kNever;
    }
};

class Usart {
  public:
    static constexpr uint32_t kCr1Ue = 1u << 0, kCr1Re = 1u << 2, kCr1Te = 1u << 3,
                              kCr1RxneIe = 1u << 5, kCr1TcIe = 1u << 6, kCr1TxeIe = 1u << 7,
                              kCr1Ps = 1u << 9, kCr1Pce = 1u << 10, kCr1M0 = 1u << 12,
                              kCr1Over8 = 1u << 15;
    static constexpr uint32_t kCr3Eie = 1u << 0;
    static constexpr uint32_t kIsrPe = 1u << 0, kIsrFe = 1u << 1, kIsrNf = 1u << 2,
                              kIsrOre = 1u << 3, kIsrRxne = 1u << 5, kIsrTc = 1u << 6,
                              kIsrTxe = 1u << 7, kIsrBusy = 1u << 16, kIsrTeack = 1u << 21,
                              kIsrReack = 1u << 22;

    Usart(Scheduler &scheduler, Nvic &nvic) : scheduler_(scheduler), nvic_(nvic) {}

    void set_kernel_clock(uint64_t hz) { kernel_hz_ = hz; }

    uint32_t cr1() const { return cr1_; }
    uint32_t cr2() const { return cr2_; }
    uint32_t cr3() const { return cr3_; }
    uint32_t brr() const { return brr_; }
    void write_cr1(uint32_t value);
    void write_cr2(uint32_t value) { cr2_ = value; }
    void write_cr3(uint32_t value);
    void write_brr(uint32_t value) { brr_ = value & 0xFFFFu; }
    uint32_t read_isr() const;
    void write_icr(uint32_t value);
    void write_tdr(uint8_t value);
    uint8_t read_rdr();
    void write_rqr(uint32_t value); // RXFRQ discards the received character

    // The format the registers give, at the kernel clock.
    UartFormat format() const;

    // A character arrives from the line, its stop bit just ended. `format` is the sender's.
    void receive(uint8_t value, const UartFormat &sender);

    // The line side: each character as its stop bit ends.
    std::function<void(uint8_t value, const UartFormat &format, Time start)> on_transmit;

    uint64_t overruns() const { return overruns_; }

  private:
    void start_frame(uint8_t value);
    void update_irq();

    Scheduler &scheduler_;
    Nvic &nvic_;
    uint64_t kernel_hz_ = 8000000;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0;
    bool txe_ = true, tc_ = true, rxne_ = false, ore_ = false, fe_ = false, pe_ = false;
    bool tdr_full_ = false, shifting_ = false;
    uint8_t tdr_ = 0, rdr_ = 0;
    // The character in the shift register, its format and when it started.
    uint8_t shift_value_ = 0;
    UartFormat shift_format_;
    Time shift_start_ = 0;
    uint64_t overruns_ = 0;
};

} // namespace board
