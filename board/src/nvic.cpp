#include "board/nvic.h"

#include <cstddef>

namespace board {

static uint32_t bit(int irq) {
    return 1u << static_cast<unsigned>(irq);
}

void Nvic::enable(int irq) {
    if (irq >= 0)
        enabled_ |= bit(irq);
}

void Nvic::disable(int irq) {
    if (irq >= 0)
        enabled_ &= ~bit(irq);
}

bool Nvic::enabled(int irq) const {
    return irq < 0 || (enabled_ & bit(irq)) != 0;
}

void Nvic::set_pending(int irq) {
    if (irq >= 0)
        pending_ |= bit(irq);
    else
        exc_pending_[slot(irq)] = true;
}

void Nvic::clear_pending(int irq) {
    if (irq >= 0)
        pending_ &= ~bit(irq);
    else
        exc_pending_[slot(irq)] = false;
}

bool Nvic::pending(int irq) const {
    return irq >= 0 ? (pending_ & bit(irq)) != 0 : exc_pending_[slot(irq)];
}

void Nvic::set_priority(int irq, uint8_t priority) {
    priority_[static_cast<std::size_t>(slot(irq))] = priority & 3u;
}

uint8_t Nvic::priority(int irq) const {
    return priority_[static_cast<std::size_t>(slot(irq))];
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

int Nvic::next(int running_priority) const {
    int best = kNoIrq;
    int best_priority = running_priority;
    for (int irq = -15; irq < 0; ++irq) {
        if (exc_pending_[slot(irq)] && priority(irq) < best_priority) {
            best = irq;
            best_priority = priority(irq);
        }
    }
    uint32_t ready = pending_ & enabled_;
    while (ready != 0) {
        int irq = __builtin_ctz(ready);
        ready &= ready - 1;
        if (priority(irq) < best_priority) {
            best = irq;
            best_priority = priority(irq);
        }
    }
    return best;
}

void Nvic::enter(int irq) {
    clear_pending(irq);
}

void Nvic::leave(int irq) {
    if (irq >= 0 && level(irq))
        pending_ |= bit(irq);
}

} // namespace board
