#include "run.h"

#include <cstdlib>

#include "hal_host.h"

extern "C++" int rtdprobe_main();

namespace sim {

int firmware_main() {
    return rtdprobe_main();
}

void run_firmware(board::Board &board, const RunLength &length, std::function<void()> on_end) {
    hal_host::attach(board);
    hal_host::set_end(length.seconds, length.cycles * 7, std::move(on_end));
    firmware_main();
    std::abort(); // the firmware's main never returns
}

} // namespace sim
