// GPIO ports, the system configuration block (EXTI routing) and the EXTI edge detector.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "chip/nvic.h"
#include "chip/peripheral.h"
#include "chip/rcc.h"
#include "chip/rules.h"

namespace chip {

class Exti;

class GpioPort : public Peripheral {
  public:
    // Port 0 is A, 1 is B.
    GpioPort(int index, const Rcc &rcc, Rules &rules);
    // The port's reset through RCC_AHBRSTR.
    void reset();

    // The requirements of the reference manual this model checks, for ports A and B.
    static const Rule kRuleClockOff[2], kRuleReserved[2];

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    bool moves(uint32_t offset) const override;
    RegisterWriter register_writer(uint32_t offset) const override;

    int index() const { return index_; }
    char name() const { return static_cast<char>('A' + index_); }

    // Pin configuration and levels as the board's wiring sees them.
    int mode(int pin) const { return static_cast<int>((moder_ >> (2 * pin)) & 3u); }
    int alternate(int pin) const {
        return static_cast<int>((afr_[static_cast<size_t>(pin / 8)] >> (4 * (pin % 8))) & 0xFu);
    }
    int pull(int pin) const { return static_cast<int>((pupdr_ >> (2 * pin)) & 3u); }
    bool output_level(int pin) const { return (odr_ >> pin) & 1u; }
    bool input_level(int pin) const;
    // The pin is in alternate function `af`.
    bool routed(int pin, int af) const {
        return mode(pin) == kModeAlternate && alternate(pin) == af;
    }
    static constexpr int kModeInput = 0, kModeOutput = 1, kModeAlternate = 2;

    // Level driven onto a pin from outside (by the board's wiring). Mostly an input pin that
    // is driven already (the converter's data ready, at every result and read): that case
    // needs no look at the pin's other settings.
    void drive_input(int pin, bool level) {
        const uint32_t bit = 1u << pin;
        if ((driven_ & bit) && mode(pin) == kModeInput) {
            if (((inputs_ & bit) != 0) == level)
                return;
            inputs_ ^= bit;
            if (exti)
                input_edge(pin, level);
            return;
        }
        drive_new_input(pin, level);
    }

    // A pin written by the firmware: (pin, level after the write). Every pin named in a write
    // is reported, changed or not.
    std::function<void(int, bool)> on_write;
    // A write to MODER or AFR, or the port's reset: what its pins are routed to may have
    // changed (it stands otherwise).
    std::function<void()> on_routing;
    Exti *exti = nullptr;

  private:
    void drive_new_input(int pin, bool level);
    void input_edge(int pin, bool rising);
    void written(uint32_t mask);
    void rerouted() {
        if (on_routing)
            on_routing();
    }
    void write_lckr(uint32_t value);
    uint32_t idr() const;
    int index_;
    const Rcc &rcc_;
    Rules &rules_;
    uint32_t moder_, otyper_, ospeedr_, pupdr_, odr_ = 0;
    // LCKR: the pins written last, and how far the lock sequence has come (kLocked: done).
    static constexpr int kLocked = 3;
    static constexpr uint32_t kLckk = 1u << 16;
    uint32_t lck_ = 0;
    int lock_step_ = 0;
    std::array<uint32_t, 2> afr_{};
    uint32_t inputs_ = 0;
    uint32_t driven_ = 0; // pins with an outside driver
};

// SYSCFG: the memory remap and which port each EXTI line listens to.
class Syscfg : public Peripheral {
  public:
    Syscfg(const Rcc &rcc, Rules &rules) : rcc_(rcc), rules_(rules) {}
    // Its reset through RCC_APB2RSTR: every register as after power-on.
    void reset();
    static const Rule kRuleClockOff, kRuleReserved;
    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    // The port (0 for A) routed to EXTI line `line` (0..15).
    int exti_port(int line) const {
        const auto l = static_cast<unsigned>(line);
        return static_cast<int>((exticr_[l / 4] >> (4 * (l % 4))) & 0xFu);
    }

  private:
    const Rcc &rcc_;
    Rules &rules_;
    uint32_t cfgr1_ = 0, cfgr2_ = 0;
    std::array<uint32_t, 4> exticr_{};
};

class Exti : public Peripheral {
  public:
    Exti(Nvic &nvic, const Syscfg &syscfg);
    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    bool moves(uint32_t offset) const override;
    WordReader word_reader(uint32_t offset) const override;
    RegisterWriter register_writer(uint32_t offset) const override;

    // An input pin changed level. Lines 0..15 follow the port chosen in SYSCFG.
    void pin_edge(int port, int pin, bool rising);

  private:
    void update_lines();
    void set_group(unsigned group, int irq, bool high);
    Nvic &nvic_;
    const Syscfg &syscfg_;
    uint32_t imr_, emr_ = 0, rtsr_ = 0, ftsr_ = 0, pr_ = 0;
    uint32_t raised_ = 0; // the interrupt lines (bit n: group n) this block holds high
};

} // namespace chip
