/*
 * Turns a first SIGINT or SIGTERM into a recorded number and a call that ends the run, then gives
 * that signal back its default action.
 */
#include "stop_signals.h"

#include <csignal>

namespace run {

namespace {

volatile int g_stop = 0;
void (*g_end_run)() = nullptr;

extern "C" void on_stop_signal(int signal) {
    g_stop = signal;
    g_end_run();
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
}

} // namespace

void catch_stop_signals(void (*end_run)()) {
    // Stored before sigaction, since the handler calls it without checking.
    g_end_run = end_run;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

const volatile int &stop_signal() {
    return g_stop;
}

int stopped_status() {
    return 128 + g_stop;
}

} // namespace run
