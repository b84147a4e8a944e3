#include "run.h"

#include <cstdlib>

#include "host_core.h"
#include "on_board.h"
#include "stm32f0xx_hal.h"

extern "C++" int rtdprobe_main();

namespace run {

int firmware_main() {
    return rtdprobe_main();
}

void run_firmware(board::Board &board, const RunLength &length, std::function<void()> on_end,
                  std::function<void()> on_step) {
    host_core::attach(board); // forgets any earlier hooks
    host_core::set_end(length.seconds, std::move(on_end));
    profile::attach(board, host_core::end_by);
    profile::end_after_cycles(board, length.cycles, host_core::end_by);
    if (on_step)
        host_core::set_on_step(std::move(on_step));
    // As the reset handler does on the chip: the clock tree back to its reset state first.
    SystemInit();
    firmware_main();
    std::abort(); // the firmware's main never returns
}

} // namespace run
