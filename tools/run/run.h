// Running the firmware on a board model: how long, and what to do at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board/board.h"
#include "run_length.h"

namespace run {

// The firmware's entry point on the host.
int firmware_main();

// Attaches `board`, runs the firmware until the run length is reached, then calls `on_end`,
// which must not return. `on_step`, if given, is called after every step of board time.
[[noreturn]] void run_firmware(board::Board &board, const RunLength &length,
                               std::function<void()> on_end, std::function<void()> on_step = {});

} // namespace run
