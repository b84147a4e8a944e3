// What a user sets of the board for a run: conditions, faults over time, replayed converter
// results and characters typed on the terminal. Shared by the simulator and the emulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/frontend.h"
#include "chip/time.h"

namespace board {

enum class FaultKind {
    SensorOpen,
    SensorShorted,
    SupplyLow,  // AVDD 2.9 V
    SupplyHigh, // AVDD 3.6 V
    ConverterAbsent,
    SpiError,
    SpiFrame,    // one chosen frame fails whole
    PllNoLock,   // the PLL never reports lock
    UsartNoAck,  // USART1 never acknowledges its transmitter and receiver enables
    LineFraming, // each character typed arrives with a framing error (its stop bit low)
    LineNoise,   // each character typed arrives with noise detected (its value still right)
    LineOverrun, // characters typed arrive two at once, faster than the firmware reads them
};

struct FaultSpec {
    FaultKind kind;
    chip::Time start = 0;
    chip::Time end =
        chip::kNever; // on until then; for SpiError with no end, only the first frame fails
    bool has_end = false;
    // SpiFrame: the frame's ordinal in the run (from 1), or 0 and the first frame at or after
    // `start` that begins with `command`.
    uint64_t frame = 0;
    uint8_t command = 0;
};

struct InputSpec {
    std::string text;
    chip::Time at = 0;
};

struct ReplayResult {
    int mode;
    uint16_t result;
};

struct BoardOptions {
    devices::BoardConditions conditions;
    std::vector<FaultSpec> faults;
    std::vector<ReplayResult> replay;
    std::vector<InputSpec> inputs;
};

} // namespace board
