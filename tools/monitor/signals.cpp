#include "signals.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <unistd.h>

namespace monitor {

namespace {

volatile std::sig_atomic_t g_stop = 0, g_hangup = 0;
std::atomic<int64_t> g_stop_ns{0};
timer_t g_timer{};
bool g_timer_made = false;
constexpr int64_t kStopLeavesNs = 600'000'000;

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

extern "C" void on_stop(int) {
    if (g_stop == 0) {
        g_stop_ns.store(monotonic_ns());
        if (g_timer_made) {
            itimerspec every{{0, 50'000'000}, {0, 50'000'000}};
            timer_settime(g_timer, 0, &every, nullptr); // async-signal-safe
        }
    }
    g_stop = g_stop + 1;
}

extern "C" void on_hangup(int) {
    g_hangup = g_hangup + 1;
}

extern "C" void on_tick(int) {}

void handle(int signal, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(signal, &sa, nullptr);
}

} // namespace

void catch_signals() {
    static_assert(std::atomic<int64_t>::is_always_lock_free);
    handle(SIGINT, on_stop);
    handle(SIGTERM, on_stop);
    handle(SIGHUP, on_hangup);
    handle(SIGALRM, on_tick);
    // A file over the size limit fails its write (EFBIG) like a full disk instead of killing.
    signal(SIGXFSZ, SIG_IGN);
    // The ticks go to this thread, the one that writes the records, whichever thread the stop
    // signal itself reached.
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = gettid(); // sigev_notify_thread_id, which this glibc does not name
    g_timer_made = timer_create(CLOCK_MONOTONIC, &ev, &g_timer) == 0;
}

const volatile std::sig_atomic_t &stop_signals() {
    return g_stop;
}

bool out_of_time() {
    return g_stop > 0 && monotonic_ns() - g_stop_ns.load() >= kStopLeavesNs;
}

bool take_hangup() {
    static std::sig_atomic_t seen = 0;
    if (g_hangup == seen)
        return false;
    seen = g_hangup;
    return true;
}

} // namespace monitor
