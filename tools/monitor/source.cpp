#include "source.h"

#include "port_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace monitor {

namespace {

// A file, a pipe or stdin.
class FdSource : public Source {
  public:
    FdSource(int fd, bool owned, bool live) : fd_(fd), owned_(owned), live_(live) {}
    ~FdSource() override {
        if (owned_)
            ::close(fd_);
    }
    ReadResult read(char *buffer, size_t size, int wait_ms) override {
        if (live_) {
            pollfd p{fd_, POLLIN, 0};
            int r = ::poll(&p, 1, wait_ms);
            if (r == 0 || (r < 0 && errno == EINTR))
                return {ReadResult::Idle};
        }
        ssize_t n = ::read(fd_, buffer, size);
        if (n > 0)
            return {ReadResult::Data, static_cast<size_t>(n)};
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return {ReadResult::Idle};
        return {ReadResult::End};
    }
    bool live() const override { return live_; }

  private:
    int fd_;
    bool owned_;
    bool live_;
};

// An open serial port. read() returns the bytes read, 0 when none came within the wait, or
// -1 when the device has gone away (an adapter unplugged, a pseudo-terminal closed).
class Port {
  public:
    virtual ~Port() = default;
    virtual int read(char *buffer, size_t size, int wait_ms) = 0;
    virtual std::string why_gone() const = 0;
    // Sends every byte within a second; false if the port would not take them.
    virtual bool write(std::string_view text) = 0;
};

std::string serialport_error() {
    char *message = sp_last_error_message();
    std::string out = message ? message : "unknown error";
    sp_free_error_message(message);
    return out;
}

// Hung up or in error: a USB adapter pulled out reads as an error, a pseudo-terminal whose
// other end closed as a hang-up.
bool hung_up(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

class SerialPort : public Port {
  public:
    // `held` is the descriptor that holds the port's flock.
    SerialPort(sp_port *port, std::string path, int held)
        : port_(port), path_(std::move(path)), held_(held) {
        sp_get_port_handle(port_, &fd_);
    }
    ~SerialPort() override {
        if (fd_ >= 0)
            PortLock::let_go(fd_);
        sp_close(port_);
        sp_free_port(port_);
        ::close(held_);
    }
    int read(char *buffer, size_t size, int wait_ms) override {
        int n = sp_blocking_read_next(port_, buffer, size, static_cast<unsigned>(wait_ms));
        if (n > 0)
            return n;
        if (n < 0) {
            gone_ = serialport_error();
            return -1;
        }
        if (hung_up(fd_)) {
            gone_ = "hung up";
            return -1;
        }
        // A USB adapter's device node goes with it, whatever the read said.
        if (::access(path_.c_str(), F_OK) != 0) {
            gone_ = "the device is gone";
            return -1;
        }
        return 0;
    }
    std::string why_gone() const override { return gone_; }
    bool write(std::string_view text) override {
        return sp_blocking_write(port_, text.data(), text.size(), 1000) ==
               static_cast<int>(text.size());
    }

  private:
    sp_port *port_;
    std::string path_;
    int held_;
    int fd_ = -1;
    std::string gone_;
};

// A terminal that libserialport does not list: it finds ports through their sysfs device,
// which pseudo-terminals do not have. Same settings, through termios.
class TerminalPort : public Port {
  public:
    explicit TerminalPort(int fd) : fd_(fd) {}
    ~TerminalPort() override {
        PortLock::let_go(fd_);
        ::close(fd_);
    }
    int read(char *buffer, size_t size, int wait_ms) override {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR)
            return 0;
        if (r == 0)
            return 0;
        ssize_t n = ::read(fd_, buffer, size);
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        gone_ = n == 0 || (p.revents & POLLHUP) ? "hung up" : std::strerror(errno);
        return -1;
    }
    std::string why_gone() const override { return gone_; }
    bool write(std::string_view text) override {
        while (!text.empty()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0)
                return false;
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

  private:
    int fd_;
    std::string gone_;
};

std::unique_ptr<Port> open_terminal(const std::string &path, bool inherited, std::string &error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == EBUSY ? "held in exclusive mode by another program" : std::strerror(errno);
        return nullptr;
    }
    if (!PortLock::claim(fd, true, inherited, error)) {
        ::close(fd);
        return nullptr;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        error = "not a serial port";
        ::close(fd);
        return nullptr;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        error = std::string("cannot set 115200 8N1: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<TerminalPort>(fd);
}

// `inherited`: see PortLock::claim.
std::unique_ptr<Port> open_port(const std::string &path, bool inherited, std::string &error) {
    sp_port *port = nullptr;
    if (sp_get_port_by_name(path.c_str(), &port) != SP_OK)
        return open_terminal(path, inherited, error);
    // Claimed on a descriptor of its own before libserialport opens it and sets it up.
    const int held = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held < 0 || !PortLock::claim(held, false, inherited, error)) {
        if (held < 0)
            error =
                errno == EBUSY ? "held in exclusive mode by another program" : std::strerror(errno);
        else
            ::close(held);
        sp_free_port(port);
        return nullptr;
    }
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        error = serialport_error();
        sp_free_port(port);
        ::close(held);
        return nullptr;
    }
    // 115200 8N1, no flow control: the board's USART1.
    if (sp_set_baudrate(port, 115200) != SP_OK || sp_set_bits(port, 8) != SP_OK ||
        sp_set_parity(port, SP_PARITY_NONE) != SP_OK || sp_set_stopbits(port, 1) != SP_OK ||
        sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) != SP_OK) {
        error = "cannot set 115200 8N1: " + serialport_error();
        sp_close(port);
        sp_free_port(port);
        ::close(held);
        return nullptr;
    }
    int fd = -1;
    if (sp_get_port_handle(port, &fd) == SP_OK)
        ::ioctl(fd, TIOCEXCL);
    return std::make_unique<SerialPort>(port, path, held);
}

// Unix98 pseudo-terminal slaves (/dev/pts/N) have majors 136 to 143. A pty that hangs up does
// not come back: its number goes to the next program that asks for one.
bool is_pseudo_terminal(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

// What a serial port is known by when it comes back, perhaps under another name (ttyUSB0
// replugged can become ttyUSB1, and ttyUSB0 another adapter): a USB adapter by its vendor,
// product and serial number, a built-in port by its name. "" for a port without one.
std::string identity_of(sp_port *port) {
    char text[160];
    switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
        int vid = 0, pid = 0;
        sp_get_port_usb_vid_pid(port, &vid, &pid);
        const char *serial = sp_get_port_usb_serial(port);
        std::snprintf(text, sizeof text, "usb %04x:%04x%s%s", vid, pid,
                      serial && *serial ? " serial " : "", serial ? serial : "");
        return text;
    }
    case SP_TRANSPORT_BLUETOOTH: {
        const char *address = sp_get_port_bluetooth_address(port);
        return address ? std::string("bluetooth ") + address : "";
    }
    case SP_TRANSPORT_NATIVE:
        return std::string("native ") + sp_get_port_name(port);
    }
    return "";
}

// The system's serial ports as (identity, path). RTDPROBE_MONITOR_PORTS names a file that
// stands in for the system's list, for tests that unplug and replug an adapter: one
// "identity<TAB>path" a line, read afresh at every look.
std::vector<std::pair<std::string, std::string>> serial_ports() {
    std::vector<std::pair<std::string, std::string>> out;
    if (const char *list = std::getenv("RTDPROBE_MONITOR_PORTS")) {
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos)
                out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
        return out;
    }
    sp_port **ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK)
        return out;
    for (sp_port **p = ports; *p; ++p) {
        std::string identity = identity_of(*p);
        if (!identity.empty())
            out.emplace_back(std::move(identity), sp_get_port_name(*p));
    }
    sp_free_port_list(ports);
    return out;
}

bool same_device(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string port_identity(const std::string &path) {
    for (const auto &[identity, port] : serial_ports())
        if (port == path || same_device(path, port))
            return identity;
    return "";
}

// The one port present with `identity`; "" when none is, or when several are (two adapters
// alike and without serial numbers cannot be told apart).
std::string find_port(const std::string &identity) {
    std::string found;
    for (const auto &[id, port] : serial_ports()) {
        if (id != identity)
            continue;
        if (!found.empty())
            return "";
        found = port;
    }
    return found;
}

// A serial device. A real port that goes away is waited for and opened again when a port
// with its identity is back; a pseudo-terminal that hangs up, or a port without an identity,
// is the end of the source.
class SerialSource : public Source {
  public:
    explicit SerialSource(std::string path) : path_(std::move(path)) {}

    bool open(std::string &error) {
        identity_ = port_identity(path_);
        pty_ = is_pseudo_terminal(path_);
        if (!lock_.lock_file(path_, error))
            return false;
        port_ = open_port(path_, lock_.inherited(), error);
        return port_ != nullptr;
    }

    ReadResult read(char *buffer, size_t size, int wait_ms) override {
        if (ended_)
            return {ReadResult::End};
        if (!port_)
            return reopen(wait_ms);
        int n = port_->read(buffer, size, wait_ms);
        if (n > 0)
            return {ReadResult::Data, static_cast<size_t>(n)};
        if (n == 0)
            return {ReadResult::Idle};
        const std::string why = port_->why_gone();
        port_.reset();
        lock_.release();
        if (identity_.empty()) {
            std::fprintf(stderr, "rtdprobe-monitor: %s %s (%s): the end of the source\n",
                         path_.c_str(), pty_ ? "closed" : "went away", why.c_str());
            ended_ = true;
            return {ReadResult::End};
        }
        std::fprintf(stderr, "rtdprobe-monitor: %s went away (%s); waiting for %s to come back\n",
                     path_.c_str(), why.c_str(), identity_.c_str());
        return {ReadResult::Break};
    }
    bool live() const override { return true; }
    bool port() const override { return true; }
    bool write(std::string_view text) override { return port_ && port_->write(text); }
    std::string state() const override {
        if (ended_)
            return "PORT CLOSED, the end";
        return port_ ? "" : "PORT GONE, waiting for it";
    }

  private:
    static constexpr int kRetryMs = 250;
    ReadResult reopen(int wait_ms) {
        const std::string path = find_port(identity_);
        std::string error;
        if (!path.empty() && lock_.lock_file(path, error) &&
            ((port_ = open_port(path, lock_.inherited(), error)) || (lock_.release(), false))) {
            std::fprintf(stderr, "rtdprobe-monitor: %s is back at %s\n", identity_.c_str(),
                         path.c_str());
            path_ = path;
            return {ReadResult::Idle};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, kRetryMs)));
        return {ReadResult::Idle};
    }

    std::string path_;
    std::string identity_; // "" when the port cannot be known again
    bool pty_ = false;
    bool ended_ = false;
    PortLock lock_; // before port_: released after the port is closed
    std::unique_ptr<Port> port_;
};

} // namespace

std::unique_ptr<Source> open_source(const std::string &path, std::string &error) {
    if (path == "-") {
        struct stat st {};
        const bool file = ::fstat(0, &st) == 0 && S_ISREG(st.st_mode);
        return std::make_unique<FdSource>(0, false, !file);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "a folder";
        return nullptr;
    }
    if (S_ISCHR(st.st_mode)) {
        auto serial = std::make_unique<SerialSource>(path);
        if (!serial->open(error))
            return nullptr;
        return serial;
    }
    // A named pipe opens at once, without waiting for a writer (which a plain open would, for
    // ever): the reads wait for one, within --timeout, and its end is the end of the source.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (S_ISFIFO(st.st_mode) ? O_NONBLOCK : 0));
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<FdSource>(fd, true, !S_ISREG(st.st_mode));
}

} // namespace monitor
