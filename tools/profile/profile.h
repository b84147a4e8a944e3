// What the tools know of this firmware, and the board models do not: its measurement modes
// and the converter register images that stand for them, what a cycle is, and the names of
// the symbols its statistics read. A different firmware or converter set-up is a different
// profile; the models stay as they are.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "board/board.h"

namespace profile {

// Modes 1 to 7: PT100, external reference, AIN1, AIN0, converter temperature, supply,
// reference.
constexpr int kModes = 7;
using Registers = std::array<uint8_t, 4>;
// The converter's four registers as the firmware writes them in each mode, mode 1 first.
extern const std::array<Registers, kModes> kModeImages;
// The mode the registers stand for, 0 for none.
int mode_of(const Registers &registers);
const char *mode_name(int mode);

// Each cycle enters every mode once; a mode entry begins with the converter's RESET.
constexpr uint64_t kModeEntriesPerCycle = kModes;
// A run measured in cycles ends this long after the RESET that starts the next cycle: the
// output queued by then has left the line and the next header is not yet due, so the end
// does not depend on how long the CPU took over the last report.
constexpr board::Time kCycleEndQuiet = 50 * board::kMs;

// Symbols of the image that the emulator's statistics read: the current mode, the head of
// the console's transmit queue and the last command character received.
constexpr const char *kModeSymbol = "stav";
constexpr const char *kTxHeadSymbol = "uart_tx_head";
constexpr const char *kCommandFlagSymbol = "adc_main_loop_flag";

// Sets the board up for this firmware: the results of the board options' replay are served
// by mode, the mode read from the converter's registers at the moment a result is read.
void attach(board::Board &board);

// Counts mode entries in the bytes the firmware writes to SPI1 (a RESET that fails still
// begins an entry) and calls `end` with the board time the run is to end once `cycles`
// cycles are complete. Does nothing for 0 cycles.
void end_after_cycles(board::Board &board, uint64_t cycles, std::function<void(board::Time)> end);

} // namespace profile
