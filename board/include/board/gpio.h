// GPIO ports, the system configuration block's EXTI routing, and the EXTI edge detector.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "board/nvic.h"

namespace board {

class Exti;

class GpioPort {
  public:
    GpioPort(char name, uint32_t moder_reset) : moder(moder_reset), name_(name) {}

    char name() const { return name_; }

    // Register images.
    uint32_t moder;
    uint32_t otyper = 0;
    uint32_t ospeedr = 0;
    uint32_t pupdr = 0;
    uint32_t odr = 0;
    std::array<uint32_t, 2> afr{};

    // Output writes. Every pin named in a write is reported, changed or not.
    void write_odr(uint32_t value);
    void write_bsrr(uint32_t value);
    void write_brr(uint32_t value);
    uint32_t idr() const;
    bool input_level(int pin) const;

    // Level driven onto a pin from outside (by the board's wiring).
    void drive_input(int pin, bool level);

    int mode(int pin) const { return static_cast<int>((moder >> (2 * pin)) & 3u); }
    int alternate(int pin) const {
        return static_cast<int>((afr[static_cast<size_t>(pin / 8)] >> (4 * (pin % 8))) & 0xFu);
    }
    int pull(int pin) const { return static_cast<int>((pupdr >> (2 * pin)) & 3u); }
    bool output_level(int pin) const { return (odr >> pin) & 1u; }

    // A pin written by the firmware: (pin, level after the write).
    std::function<void(int, bool)> on_write;
    Exti *exti = nullptr;

  private:
    void written(uint32_t mask);
    char name_;
    uint32_t inputs_ = 0;
    uint32_t driven_ = 0; // pins with an outside driver
};

class Exti {
  public:
    explicit Exti(Nvic &nvic) : nvic_(nvic) {}

    // Register images. EXTICR lives in SYSCFG on this chip; kept here with its user.
    uint32_t imr = 0x0F940000; // direct lines unmasked at reset
    uint32_t emr = 0;
    uint32_t rtsr = 0;
    uint32_t ftsr = 0;
    uint32_t pr = 0;
    std::array<uint32_t, 4> exticr{};

    void write_imr(uint32_t value);
    void write_pr(uint32_t value); // write 1 to clear
    void write_swier(uint32_t value);

    // An input pin changed level. Lines 0..15 follow the port chosen in EXTICR.
    void pin_edge(char port, int pin, bool rising);

  private:
    void update_lines();
    Nvic &nvic_;
};

} // namespace board
