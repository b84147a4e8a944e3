/*
 * Turns register writes into pin levels, and outside levels into interrupt requests. Output writes
 * update odr first and then report pins to on_write; drive_input passes a changed level to
 * pin_edge, which latches it in pr, and pr masked by imr sets the NVIC lines.
 */
#include "board/gpio.h"

namespace board {

void GpioPort::written(uint32_t mask) {
    if (!on_write)
        return;
    for (int pin = 0; pin < 16; ++pin)
        if (mask & (1u << pin))
            on_write(pin, output_level(pin));
}

void GpioPort::write_odr(uint32_t value) {
    uint32_t changed = (odr ^ value) & 0xFFFFu;
    odr = value & 0xFFFFu;
    written(changed);
}

void GpioPort::write_bsrr(uint32_t value) {
    uint32_t set = value & 0xFFFFu;
    // 0x00030001 asks to set pin 0 and reset pins 0 and 1: pin 0 goes high, pin 1 low. Both are
    // reported even if their level stays the same, unlike in write_odr.
    uint32_t reset = (value >> 16) & ~set; // set wins when both are given
    odr = (odr | set) & ~reset;
    written(set | reset);
}

void GpioPort::write_brr(uint32_t value) {
    uint32_t reset = value & 0xFFFFu;
    odr &= ~reset;
    written(reset);
}

bool GpioPort::input_level(int pin) const {
    uint32_t bit = 1u << pin;
    if (mode(pin) == 1)
        return output_level(pin);
    if (driven_ & bit)
        return (inputs_ & bit) != 0;
    return pull(pin) == 1; // floating inputs read low
}

uint32_t GpioPort::idr() const {
    uint32_t value = 0;
    for (int pin = 0; pin < 16; ++pin)
        if (input_level(pin))
            value |= 1u << pin;
    return value;
}

void GpioPort::drive_input(int pin, bool level) {
    uint32_t bit = 1u << pin;
    // Read before driven_ changes, as the old level may come from the pull: a first low on a
    // pulled-up pin is an edge, on a floating pin it is not.
    bool before = input_level(pin);
    driven_ |= bit;
    inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
    bool after = input_level(pin);
    if (before != after && exti && mode(pin) == 0)
        exti->pin_edge(name_, pin, after);
}

void Exti::pin_edge(char port, int pin, bool rising) {
    // Four bits a pin, four pins a register: pin 6 is in exticr[1], bits 8 to 11, where 1 means
    // port B.
    unsigned routed = (exticr[static_cast<size_t>(pin / 4)] >> (4 * (pin % 4))) & 0xFu;
    if (routed != static_cast<unsigned>(port - 'A'))
        return;
    uint32_t bit = 1u << pin;
    if ((rising ? rtsr : ftsr) & bit) {
        pr |= bit;
        update_lines();
    }
}

void Exti::write_imr(uint32_t value) {
    imr = value;
    update_lines();
}

void Exti::write_pr(uint32_t value) {
    pr &= ~value;
    update_lines();
}

void Exti::write_swier(uint32_t value) {
    pr |= value & 0xFFFFu;
    update_lines();
}

void Exti::update_lines() {
    uint32_t req = pr & imr;
    nvic_.set_level(kIrqExti0_1, (req & 0x0003u) != 0);
    nvic_.set_level(kIrqExti2_3, (req & 0x000Cu) != 0);
    nvic_.set_level(kIrqExti4_15, (req & 0xFFF0u) != 0);
}

} // namespace board
