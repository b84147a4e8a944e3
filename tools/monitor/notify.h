// systemd's service notifications (sd_notify), when the monitor runs under a unit of
// Type=notify: READY=1 once the source is open, STATUS= lines, and the watchdog's pings while
// records arrive, so a board that stops talking gets the service restarted.
#pragma once

#include <cstdint>
#include <string>

namespace monitor {

class Notifier {
  public:
    // Reads NOTIFY_SOCKET and WATCHDOG_USEC; without them every call does nothing.
    Notifier();
    bool active() const { return active_; }
    void ready(const std::string &status);
    // A record arrived (cheap: the next tick looks).
    void on_record() { ++records_; }
    // At least every 200 ms: WATCHDOG=1 at half the watchdog's period when records came
    // since the last one; `status` is sent as STATUS= when it changed, at most once a second.
    void tick(const std::string &status);
    void stopping();

  private:
    bool active_ = false;
    double ping_every_ = 0; // seconds; 0 no watchdog
    double last_ping_ = 0, last_status_ = 0;
    uint64_t records_ = 0, records_at_ping_ = 0;
    std::string status_;
};

} // namespace monitor
