// The profile put to work on a board: replay by mode and runs measured in cycles.
#pragma once

#include <cstdint>
#include <functional>

#include "board/board.h"
#include "profile.h"

namespace profile {

// Each cycle enters every mode once; a mode entry begins with the converter's RESET.
inline uint64_t mode_entries_per_cycle() {
    return modes().size();
}
// A run measured in cycles ends this long after the RESET that starts the next cycle: the
// output queued by then has left the line and the next header is not yet due, so the end
// does not depend on how long the CPU took over the last report.
constexpr board::Time kCycleEndQuiet = 50 * board::kMs;

// Sets the board up for this firmware: the results of the board options' replay are served
// by mode, the mode read from the converter's registers at the moment a result is read.
void attach(board::Board &board);

// Counts mode entries in the bytes the firmware writes to SPI1 (a RESET that fails still
// begins an entry) and calls `end` with the board time the run is to end once `cycles`
// cycles are complete. Does nothing for 0 cycles.
void end_after_cycles(board::Board &board, uint64_t cycles, std::function<void(board::Time)> end);

} // namespace profile
