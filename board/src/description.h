// The board description's tables, as the board's assembly reads them (description.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "board/board.h"

namespace board {

// A block of registers at its base address, and the model that answers there.
struct MappedBlock {
    const char *name;
    uint32_t base, size;
    chip::Peripheral &(*model)(Board &);
};
// Every block of registers the firmware may touch.
const std::vector<MappedBlock> &memory_map();

// The pin the converter's data ready drives, as the table of pins lists it: known when the
// board is built, as its edge is on the path of every result.
inline constexpr PinWire kDrdyWire{Net::Drdy, "PB1_drdy", 1, 1, -1};

// The device on SPI1 and the net of its chip select.
struct ChipSelect {
    Net select;
    chip::SpiDevice &(*device)(Board &);
};
extern const ChipSelect kSpi1Device;

// USART1's interrupt request line (the EXTI lines are the EXTI block's three).
extern const int kUsart1Irq;

// What a fault of the board's conditions does while it is on; null for the bus faults, which
// the board applies frame by frame.
struct FaultEffect {
    FaultKind kind;
    void (*set)(Board &, bool on);
};
const FaultEffect *fault_effect(FaultKind kind);

} // namespace board
