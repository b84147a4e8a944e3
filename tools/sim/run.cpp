/*
 * Ties the run's limits and callbacks to a board, then enters the firmware, which can leave only
 * through the end callback.
 */
#include "run.h"

#include <cstdlib>

#include "hal_host.h"
#include "profile.h"

extern "C++" int rtdprobe_main();

namespace sim {

int firmware_main() {
    return rtdprobe_main();
}

void run_firmware(board::Board &board, const RunLength &length, std::function<void()> on_end,
                  std::function<void()> on_step) {
    // Must come first, or it would drop the end and step hooks.
    hal_host::attach(board); // forgets any earlier hooks
    hal_host::set_end(length.seconds, std::move(on_end));
    profile::attach(board);
    profile::end_after_cycles(board, length.cycles, hal_host::end_by);
    if (on_step)
        hal_host::set_on_step(std::move(on_step));
    firmware_main();
    std::abort(); // the firmware's main never returns
}

} // namespace sim
