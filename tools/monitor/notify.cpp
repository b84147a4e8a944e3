/*
 * Reports the monitor's state to systemd through sd_notify() and does nothing when no notification
 * socket is set. The constructor settles whether to talk and how often to ping; ready() starts the
 * clocks and the record count that tick() later compares against.
 */
#include "notify.h"

#include <cstdlib>
#include <ctime>
#include <systemd/sd-daemon.h>

namespace monitor {

namespace {

double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

Notifier::Notifier() {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    uint64_t usec = 0;
    // Pinging at half the period leaves room for a late tick: 30000000 µs gives a ping every 15 s.
    if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        ping_every_ = static_cast<double>(usec) * 1e-6 / 2;
}

void Notifier::ready(const std::string &status) {
    if (!active_)
        return;
    status_ = status;
    last_ping_ = last_status_ = monotonic();
    records_at_ping_ = records_;
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void Notifier::tick(const std::string &status) {
    if (!active_)
        return;
    const double now = monotonic();
    if (ping_every_ > 0 && now - last_ping_ >= ping_every_) {
        // No record in the whole period: the board or its line is silent, and the pings stop
        // until it talks again.
        if (records_ != records_at_ping_)
            sd_notify(0, "WATCHDOG=1");
        records_at_ping_ = records_;
        last_ping_ = now;
    }
    // A change that comes too soon is not stored, so a later tick still sees the difference and
    // sends it.
    if (status != status_ && now - last_status_ >= 1.0) {
        status_ = status;
        last_status_ = now;
        sd_notify(0, ("STATUS=" + status).c_str());
    }
}

void Notifier::stopping() {
    if (active_)
        sd_notify(0, "STOPPING=1");
}

} // namespace monitor
