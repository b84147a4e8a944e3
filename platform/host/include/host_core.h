// The simulated board's core: the chip backend's register accesses go to the board's bus, and
// the core's part (PRIMASK, WFI, exception entry in the order the NVIC gives, the running
// priority) is done here with the rules the emulator shares (board/core.h). Handlers are
// called as functions; the CPU costs no board time, so time moves only while the firmware
// waits: in WFI, and in a wait loop that polls registers which cannot change before the
// board's next event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"

namespace host_core {

// The firmware runs on `board` from now on. Call once, before the firmware's main.
void attach(board::Board &board);
// The board, with board time and SysTick up to date. While main sleeps through SysTick wraps
// with nothing else due, those wraps are only counted: board time and the timer catch up at
// the firmware's next register access, at the next event and here. Host code that calls the
// firmware and then looks at the board itself (a test's probe after HAL_Delay, say) takes the
// board from here.
board::Board &attached();

// The run ends when board time reaches `at`. `on_end` is called from wherever the firmware is
// at that moment and must not return (it reports and exits).
void set_end(chip::Time at, std::function<void()> on_end);
// Brings the end of the run forward to `at`, if that is sooner.
void end_by(chip::Time at);
// Ends the run at its next step, with the end's report, as if board time had reached the end:
// for a signal handler (a stop asked before set_end still holds).
void end_now();

// Called after every step of board time, e.g. to pace a real-time run or show progress.
void set_on_step(std::function<void()> on_step);

// Interrupt handler entries: (time, line).
struct HandlerEntry {
    chip::Time time;
    int irq;
};
const std::vector<HandlerEntry> &handler_entries();
// Record handler entries (off by default: the tick makes a thousand a second).
void record_handler_entries(bool on);

// The firmware stopped for good: an exception bound to the default handler, an access no
// register answers (HardFault on the chip), or one of its own endless loops (a failed set-up,
// a fault). The run ends there: `on_end` is called and the program exits with the status.
bool halted();
// The exit status of such a stop (the emulator's for the same stop), 0 while running.
int halt_status();
// What stopped it and where, e.g. "the board halted: the firmware loops for ever in
// _Error_Handler".
const std::string &halt_message();

// Exit statuses of a halt, as rtdprobe-emu gives them.
constexpr int kExitUnmapped = 3, kExitDefaultHandler = 5, kExitStuck = 7, kExitHalted = 9;

} // namespace host_core
