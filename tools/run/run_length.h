// How long a run lasts: board time, or whole measurement cycles of the firmware.
#pragma once

#include <cstdint>

#include "chip/time.h"

namespace run {

struct RunLength {
    chip::Time seconds = chip::kNever; // board time limit
    uint64_t cycles = 1;               // measurement cycles (0: no limit)
};

} // namespace run
