// SIGINT and SIGTERM as both engines take them: a run stopped so ends at its next step with
// every output written and exits as shells expect.
#pragma once

namespace run {

// From now on the first SIGINT or SIGTERM records its number and calls `end_run`, which must be
// safe in a signal handler and bring the run's end forward to its next step; a second signal of
// the same kind ends the program at once, for a run stuck writing into a pipe nobody reads.
// No SA_RESTART: a sleep or poll returns at once.
void catch_stop_signals(void (*end_run)());
// The signal that stopped the run, 0 while none has; for waits that look at it.
const volatile int &stop_signal();
// 128 + the signal's number (130 for Ctrl-C).
int stopped_status();

} // namespace run
