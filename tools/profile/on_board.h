// The profile put to work on a board: replay by mode and runs measured in cycles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "profile.h"

namespace profile {

// A run measured in cycles ends this long after the RESET that starts the next cycle (the
// entry whose register image is the first row's): the
// output queued by then has left the line and the next header is not yet due, so the end
// does not depend on how long the CPU took over the last report.
constexpr chip::Time kCycleEndQuiet = 50 * chip::kMs;

// Sets the board up for this firmware: the results of the board options' replay are served
// by mode, the mode read from the converter's registers at the moment a result is read; what
// the firmware expects of its own use of the parts, beyond the datasheet's rules, is watched
// for (see Finding); and what the firmware does that the profile does not know ends the run
// at once through `end` (see Unknown).
void attach(board::Board &board, std::function<void(chip::Time)> end);

// Something the firmware did that its profile has no row or form for: a mode entry's register
// write of an image no row has, or a line on the serial port of no form of the profile. The
// tools cannot tell what such a run means (which channel, which window, where a cycle ends),
// so it ends there, with the message on stderr and this exit status.
constexpr int kExitUnknown = 12;
struct Unknown {
    chip::Time at;
    std::string text; // "the firmware entered a mode the profile does not know: ..."
};
// The first such thing of the run, if any.
const std::optional<Unknown> &unknown();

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

// Counts cycles in the bytes the firmware writes to SPI1: a cycle starts with the mode entry
// whose register write is the first row's image (an entry whose register write fails is the
// next row's after the entry before it, the first row's when it is the run's first), and the
// entry begins at its RESET, which may fail.
// Calls `end` with the board time the run is to end once `cycles` cycles are complete. Does
// nothing for 0 cycles.
void end_after_cycles(board::Board &board, uint64_t cycles, std::function<void(chip::Time)> end);

} // namespace profile
