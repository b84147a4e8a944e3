// USART1: transmitter with its data register and shift register, a one-character receiver
// with overrun, flags timed by the programmed baud rate, and the interrupt request line.
#pragma once

#include <cstdint>
#include <functional>

#include "chip/nvic.h"
#include "chip/peripheral.h"
#include "chip/rcc.h"
#include "chip/rules.h"
#include "chip/stm32f030_regs.h"
#include "chip/time.h"

namespace chip {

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

class Usart : public Peripheral {
  public:
    Usart(Scheduler &scheduler, const Rcc &rcc, IrqLine irq, Rules &rules);

    // The requirements of the reference manual this model checks.
    static const Rule kRuleClockOff, kRuleConfigWhileEnabled, kRuleBaudTolerance, kRuleReserved;
    // The receiver's tolerance with 16 times oversampling and 8 data bits: the deviation
    // between the two ends' baud rates, in thousandths of a percent.
    static constexpr uint64_t kToleranceMilliPercent = 3750;
    // The baud rate of the other end of the line, in thousandths of a baud (0: unknown).
    uint64_t line_baud_milli = 0;

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    bool moves(uint32_t offset) const override;
    WordReader word_reader(uint32_t offset) const override;
    RegisterWriter register_writer(uint32_t offset) const override;

    void set_kernel_clock(uint64_t hz);

    // The format the registers give, at the kernel clock.
    const UartFormat &format() const { return format_; }

    // What the receiver found wrong with a character on the line: its stop bit low (framing
    // error), or a sample of a bit that disagreed with the others (noise; the majority still
    // gives the right value).
    enum class LineError { None, Framing, Noise };
    // A character arrives from the line, its stop bit just ended. `format` is the sender's.
    void receive(uint8_t value, const UartFormat &sender, LineError error = LineError::None);

    // A character on the line: its value, the format it was sent in and the time its start
    // bit began.
    struct Character {
        UartFormat format;
        // Counts the changes of the sender's settings, from 1: the same count, the same format
        // (a receiver need not compare it again).
        uint64_t format_serial = 0;
        Time start = 0;
        uint8_t value = 0;
    };
    // The other end of the line: it takes each character as its stop bit ends. A plain
    // function and its context, wired once, as it runs for every character; a recorder of the
    // line chains onto the one before it.
    struct Line {
        // Unconnected, the line takes the characters nowhere.
        void (*receive)(void *other_end, const Character &sent) = [](void *, const Character &) {};
        void *other_end = nullptr;
    };
    void connect_line(const Line &line) { line_ = line; }
    const Line &line() const { return line_; }

    uint64_t overruns() const { return overruns_; }

    // A block that never acknowledges its enables: TEACK and REACK stay clear.
    void set_no_ack(bool on) {
        no_ack_ = on;
        acks_changed();
    }

  private:
    void write_cr1_register(uint32_t value);
    uint32_t locked(const char *name, uint32_t old, uint32_t value, uint32_t fields);
    void report_locked(const char *name, uint32_t old, uint32_t value);
    void write_cr1(uint32_t value);
    uint32_t isr() const { return isr_; }
    void acks_changed();
    static uint32_t read_isr_word(Peripheral &usart);
    static uint32_t read_cr1_word(Peripheral &usart);
    uint32_t read_unclocked(uint32_t offset);
    void write_icr(uint32_t value);
    void write_tdr(uint8_t value);
    void start_frame(uint8_t value);
    void frame_ended();
    bool write_tdr_register(uint32_t value);
    bool transmitter_on() const { return (cr1_ & usart::CR1_UE) && (cr1_ & usart::CR1_TE); }
    // A character for a busy transmitter waits in TDR: a write with TDR full overwrites it, as
    // on the chip.
    void hold_in_tdr(uint8_t value) {
        tdr_ = value;
        tdr_full_ = true;
        isr_ &= ~(usart::ISR_TXE | usart::ISR_TC);
        set_irq_line();
    }
    void start_idle(uint8_t value);
    // The request line after a change of flags or enables; set_irq_line() is the same, always
    // inline, for the paths every character takes (inline everywhere, it costs more).
    void update_irq() { set_irq_line(); }
    __attribute__((always_inline)) void set_irq_line() {
        // Set as the flags give it, without a look at the level set before: setting it again
        // changes nothing while it stays low, and while it stays high makes its request
        // pending, as its rise did. Each character lowers it (TDR written) and raises it (its
        // stop bit's end).
        irq_.set((isr_ & irq_sources_) != 0);
    }
    void irq_sources_changed();
    void check_baud();
    void settings_changed();
    UartFormat settings_format() const;

    Scheduler &scheduler_;
    const Rcc &rcc_;
    Rules &rules_;
    bool baud_reported_ = false;
    IrqLine irq_;
    Scheduler::Slot frame_end_;
    uint64_t kernel_hz_ = 8000000;
    uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0;
    // ISR as it reads: the flags PE, FE, ORE, RXNE, TC and TXE as the transmitter and
    // receiver leave them, TEACK and REACK as the enables give them (see acks_changed()).
    uint32_t isr_ = usart::ISR_TXE | usart::ISR_TC;
    uint32_t irq_sources_ = 0; // the flags whose interrupt is enabled
    bool tdr_full_ = false;
    // The transmitter's state in the byte the TDR writer tests: kShifting while a character is
    // in the shift register, kTxOn while UE and TE are set (kept by write_cr1()).
    static constexpr uint8_t kShifting = 1, kTxOn = 2;
    uint8_t tx_ = 0;
    bool shifting() const { return (tx_ & kShifting) != 0; }
    uint8_t tdr_ = 0, rdr_ = 0;
    Character shifting_character_; // the one in the shift register
    Line line_;
    uint64_t overruns_ = 0;
    bool no_ack_ = false;
    UartFormat format_;          // as the registers give it, see settings_changed()
    uint64_t format_serial_ = 0; // settings_changed() calls so far
    Time frame_time_ = 0;        // of one character in format_ (a second with no baud rate)
};

} // namespace chip
