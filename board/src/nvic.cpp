/*
 * Holds the enabled, pending and line level bits of the exceptions and picks the one to run. Bit
 * and priority indexes are the interrupt number plus 16, which makes room for the negative numbers
 * of system exceptions. A request stays pending after its line drops, until enter or clear_pending
 * takes it away.
 */
#include "board/nvic.h"

namespace board {

void Nvic::enable(int irq) {
    if (irq >= 0)
        enabled_ |= bit(irq);
}

void Nvic::disable(int irq) {
    if (irq >= 0)
        enabled_ &= ~bit(irq);
}

bool Nvic::enabled(int irq) const {
    return (enabled_ & bit(irq)) != 0;
}

void Nvic::set_pending(int irq) {
    pending_ |= bit(irq);
}

void Nvic::clear_pending(int irq) {
    pending_ &= ~bit(irq);
}

bool Nvic::pending(int irq) const {
    return (pending_ & bit(irq)) != 0;
}

void Nvic::set_priority(int irq, uint8_t priority) {
    priority_[static_cast<unsigned>(irq + 16)] = priority & 3u;
}

uint8_t Nvic::priority(int irq) const {
    return priority_[static_cast<unsigned>(irq + 16)];
}

void Nvic::set_level(int irq, bool high) {
    if (high) {
        levels_ |= bit(irq);
        pending_ |= bit(irq);
    } else {
        levels_ &= ~bit(irq);
    }
}

bool Nvic::level(int irq) const {
    return (levels_ & bit(irq)) != 0;
}

// Only a priority number strictly below the running one is taken. With 3 running and interrupts 5
// and 7 pending at 2, 5 is chosen and 7 does not replace it.
int Nvic::next(int running_priority) const {
    uint64_t ready = pending_ & enabled_;
    int best = kNoIrq;
    int best_priority = running_priority;
    // Lowest exception number first, so among equal priorities it wins.
    while (ready != 0) {
        int number = __builtin_ctzll(ready);
        ready &= ready - 1;
        int p = priority_[static_cast<unsigned>(number)];
        if (p < best_priority) {
            best = number - 16;
            best_priority = p;
        }
    }
    return best;
}

void Nvic::enter(int irq) {
    clear_pending(irq);
}

// A line still high means its cause was not cleared by the handler, so the interrupt is due again.
void Nvic::leave(int irq) {
    if (level(irq))
        pending_ |= bit(irq);
}

} // namespace board
