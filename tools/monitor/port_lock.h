// One reader per serial port. Two programs reading one port split its bytes between them, each
// seeing a line with holes in it, so the monitor takes a port only when no other program holds
// it, in each of the ways programs hold one: the UUCP lock file in /run/lock (or /var/lock)
// that minicom and others write, "LCK..ttyUSB0" holding the owner's pid; flock on the device,
// as picocom does; and the terminal's exclusive mode (TIOCEXCL), which the monitor then sets
// itself, so that later opens fail (for any program without CAP_SYS_ADMIN).
#pragma once

#include <string>

namespace monitor {

class PortLock {
  public:
    PortLock() = default;
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;
    ~PortLock() { release(); }

    // Before the port is opened: its lock file, made for this process. False with `error`
    // naming the holder ("held by minicom (pid 812), lock file /run/lock/LCK..ttyUSB0") when a
    // live process holds it; a stale one (its process gone) is replaced. Where no lock file can
    // be written (no lock folder, no permission) the port goes on without one.
    bool lock_file(const std::string &path, std::string &error);
    // On the opened port `fd`, before its settings are touched: no other program in exclusive
    // mode or holding flock on it; then takes flock, and with `exclusive` exclusive mode (which
    // a library that opens the port again afterwards must find unset). False with `error`
    // naming the holder if it can be known.
    // `inherited`: the port's lock file was a dead process's, whose exclusive mode is no one's.
    static bool claim(int fd, bool exclusive, bool inherited, std::string &error);
    // Ends exclusive mode on `fd` before it is closed (a pseudo-terminal would keep it).
    static void let_go(int fd);
    // Removes the lock file this process made.
    void release();
    // The last lock_file replaced a lock file whose process was gone.
    bool inherited() const { return inherited_; }

  private:
    std::string lock_path_;
    bool inherited_ = false;
};

} // namespace monitor
