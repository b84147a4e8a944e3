// The monitor's signals: SIGINT and SIGTERM end it, SIGHUP reopens its record files.
#pragma once

#include <csignal>

namespace monitor {

// Installs the handlers (called on the thread that writes the records), without SA_RESTART: a wait
// returns at once. From the first stop on, a timer interrupts whatever call blocks every 50 ms, so
// a write into a full pipe gives way and the monitor ends within a second.
void catch_signals();

// How many stop signals came (a second one also ends the wait for the broker at the end).
const volatile std::sig_atomic_t &stop_signals();
inline bool stopping() {
    return stop_signals() > 0;
}
// Stopping, and the time a stop leaves for writing what is pending (0.6 s) is up.
bool out_of_time();
// True once for each SIGHUP that came.
bool take_hangup();

} // namespace monitor
