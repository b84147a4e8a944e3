// The profile put to work on a board: replay by mode and runs measured in cycles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
constexpr chip::Time kCycleEndQuiet = 50 * chip::kMs;

// Sets the board up for this firmware: the results of the board options' replay are served
// by mode, the mode read from the converter's registers at the moment a result is read; and
// what the firmware expects of its own use of the parts, beyond the datasheet's rules, is
// watched for (see Finding).
void attach(board::Board &board);

// Something the run showed that this firmware does not expect of its own use of a part,
// though the datasheet allows it: START/SYNC with the converter in single-shot mode, where
// the firmware reads on data ready and expects continuous conversions (one result comes, then
// none until the next mode entry). A finding is reported on the board's rules output as it is
// made (the first few, the rest counted) and never fails a run.
struct Finding {
    chip::Time at;
    std::string text;
};
// The findings of the run so far, the first kShownFindings of them, and how many there were.
constexpr size_t kShownFindings = 5;
const std::vector<Finding> &findings();
uint64_t findings_made();

// Counts mode entries in the bytes the firmware writes to SPI1 (a RESET that fails still
// begins an entry) and calls `end` with the board time the run is to end once `cycles`
// cycles are complete. Does nothing for 0 cycles.
void end_after_cycles(board::Board &board, uint64_t cycles, std::function<void(chip::Time)> end);

} // namespace profile
