#include "run.h"

#include <cstdlib>

#include "hal_host.h"

extern "C++" int rtdprobe_main();

namespace sim {

int firmware_main() {
    return rtdprobe_main();
}

void run_firmware(board::Board &board, const RunLength &length, std::function<void()> on_end,
                  std::function<void()> on_step) {
    hal_host::attach(board); // forgets any earlier hooks
    hal_host::set_end(length.seconds, length.cycles * 7, std::move(on_end));
    if (on_step)
        hal_host::set_on_step(std::move(on_step));
    firmware_main();
    std::abort(); // the firmware's main never returns
}

} // namespace sim
