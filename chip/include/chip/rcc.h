// Reset and clock control, with the flash interface's access control register: which clocks
// run, how fast, and which blocks get theirs.
#pragma once

#include <cstdint>
#include <functional>

#include "chip/peripheral.h"
#include "chip/rules.h"

namespace chip {

// The enable bit that clocks a block: a block whose clock is off reads as 0 and drops writes.
struct ClockGate {
    enum Enable { Ahb, Apb2, Apb1 } reg;
    uint32_t bit;
};

class Rcc : public Peripheral {
  public:
    static constexpr uint64_t kHsiHz = 8000000;

    explicit Rcc(Rules &rules);

    // The requirements of the clock tree this model checks.
    static const Rule kRuleFlashWaitStates, kRulePllWhileOn, kRuleReserved;
    // An access to a block whose clock is off: each block reports it under its own rule.
    void clock_off_access(const Rule &rule, const char *block, const char *reg,
                          const ClockGate &gate, bool write) const;

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;

    // A PLL that never locks: PLLRDY stays clear whatever the PLL's source does.
    void set_pll_dead(bool dead);

    uint64_t sysclk_hz() const;
    uint64_t hclk_hz() const;
    uint64_t pclk_hz() const;
    uint64_t usart1_hz() const;
    bool clocked(const ClockGate &gate) const {
        switch (gate.reg) {
        case ClockGate::Ahb:
            return (ahbenr_ & gate.bit) != 0;
        case ClockGate::Apb2:
            return (apb2enr_ & gate.bit) != 0;
        case ClockGate::Apb1:
            return (apb1enr_ & gate.bit) != 0;
        }
        return true;
    }

    // The flash interface, a block of its own on the bus; its wait states belong with the
    // clock they must keep up with.
    class FlashInterface : public Peripheral {
      public:
        explicit FlashInterface(Rcc &rcc);
        std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
        bool write(uint32_t offset, unsigned size, uint32_t value) override;

      private:
        Rcc &rcc_;
        uint32_t cr_, ar_ = 0;
        int key_step_ = 0, option_key_step_ = 0; // keys given of the two-key sequences
        bool keys_broken_ = false;               // a wrong key: locked until reset
    };
    FlashInterface &flash() { return flash_; }
    // The core clock is faster than the flash can deliver with the wait states set.
    bool flash_too_slow() const;
    // FLASH_ACR: the wait states and the prefetch buffer the core's fetches meet.
    uint32_t flash_acr() const { return acr_; }

    // Called after any change of the clock frequencies.
    std::function<void()> on_clock_change;
    // A write sets or clears the reset bits `bits` of blocks on `bus` (as its enable register
    // lists them): resets their models and returns null, or says what it cannot reset (the
    // write is then refused).
    std::function<const char *(ClockGate::Enable bus, uint32_t bits)> on_block_reset;

  private:
    bool pll_dead_ = false;
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    void update_status();
    uint64_t clock_signature() const;
    void check_flash(bool was_too_slow);

    Rules &rules_;
    uint32_t cr_, cfgr_, cir_, ahbenr_, apb2enr_, apb1enr_, cfgr2_, cfgr3_, cr2_;
    uint32_t apb2rstr_ = 0, apb1rstr_ = 0, ahbrstr_ = 0, csr_;
    uint32_t acr_;
    FlashInterface flash_{*this};
};

} // namespace chip
