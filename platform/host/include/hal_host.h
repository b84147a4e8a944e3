// The host backend's side facing the simulator: which board the firmware runs on, when the
// run ends, and what the platform saw of the firmware's calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "board/board.h"
#include "stm32f0xx_hal.h"

namespace hal_host {

// The firmware runs on `board` from now on. Call once, before the firmware's main.
void attach(board::Board &board);
board::Board &attached();

// The run ends when board time reaches `at`. `on_end` is called from wherever the firmware is
// at that moment and must not return (it reports and exits).
void set_end(board::Time at, std::function<void()> on_end);
// Brings the end of the run forward to `at`, if that is sooner.
void end_by(board::Time at);

// Called after every step of board time, e.g. to pace a real-time run or show progress.
void set_on_step(std::function<void()> on_step);

// Transfers on SPI1 as the firmware asked for them.
struct SpiTransfer {
    board::Time start, end;
    std::vector<uint8_t> tx, rx;
    bool receive; // HAL_SPI_TransmitReceive rather than HAL_SPI_Transmit
    HAL_StatusTypeDef status;
};
const std::vector<SpiTransfer> &spi_transfers();

// Enable and disable calls of device interrupt lines, in order.
struct IrqGate {
    board::Time time;
    int irq;
    bool enabled;
};
const std::vector<IrqGate> &irq_gates();

// Interrupt handler entries: (time, line).
struct HandlerEntry {
    board::Time time;
    int irq;
};
const std::vector<HandlerEntry> &handler_entries();
// Record handler entries (off by default: the tick makes a thousand a second).
void record_handler_entries(bool on);

// Keep the records above (on by default; a long run turns them off).
void record_calls(bool on);

// Set when the firmware ended up in an endless loop (unexpected interrupt, failed set-up).
bool halted();

} // namespace hal_host
