#include "source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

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
        if (n < 0 && errno == EINTR)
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
    SerialPort(sp_port *port, std::string path) : port_(port), path_(std::move(path)) {
        sp_get_port_handle(port_, &fd_);
    }
    ~SerialPort() override {
        sp_close(port_);
        sp_free_port(port_);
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

  private:
    sp_port *port_;
    std::string path_;
    int fd_ = -1;
    std::string gone_;
};

// A terminal that libserialport does not list: it finds ports through their sysfs device,
// which pseudo-terminals do not have. Same settings, through termios.
class TerminalPort : public Port {
  public:
    explicit TerminalPort(int fd) : fd_(fd) {}
    ~TerminalPort() override { ::close(fd_); }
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

  private:
    int fd_;
    std::string gone_;
};

std::unique_ptr<Port> open_terminal(const std::string &path, std::string &error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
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

std::unique_ptr<Port> open_port(const std::string &path, std::string &error) {
    sp_port *port = nullptr;
    if (sp_get_port_by_name(path.c_str(), &port) != SP_OK)
        return open_terminal(path, error);
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        error = serialport_error();
        sp_free_port(port);
        return nullptr;
    }
    // 115200 8N1, no flow control: the board's USART1.
    if (sp_set_baudrate(port, 115200) != SP_OK || sp_set_bits(port, 8) != SP_OK ||
        sp_set_parity(port, SP_PARITY_NONE) != SP_OK || sp_set_stopbits(port, 1) != SP_OK ||
        sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) != SP_OK) {
        error = "cannot set 115200 8N1: " + serialport_error();
        sp_close(port);
        sp_free_port(port);
        return nullptr;
    }
    return std::make_unique<SerialPort>(port, path);
}

// A serial device. When it goes away it says so and keeps trying to open it again.
class SerialSource : public Source {
  public:
    explicit SerialSource(std::string path) : path_(std::move(path)) {}

    bool open(std::string &error) {
        port_ = open_port(path_, error);
        return port_ != nullptr;
    }

    ReadResult read(char *buffer, size_t size, int wait_ms) override {
        if (!port_)
            return reopen(wait_ms);
        int n = port_->read(buffer, size, wait_ms);
        if (n > 0)
            return {ReadResult::Data, static_cast<size_t>(n)};
        if (n == 0)
            return {ReadResult::Idle};
        std::fprintf(stderr, "rtdprobe-monitor: %s went away (%s); waiting for it to come back\n",
                     path_.c_str(), port_->why_gone().c_str());
        port_.reset();
        return {ReadResult::Break};
    }
    bool live() const override { return true; }
    std::string state() const override { return port_ ? "" : "PORT GONE, waiting for it"; }

  private:
    static constexpr int kRetryMs = 250;
    ReadResult reopen(int wait_ms) {
        std::string error;
        if (open(error)) {
            std::fprintf(stderr, "rtdprobe-monitor: %s is back\n", path_.c_str());
            return {ReadResult::Idle};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, kRetryMs)));
        return {ReadResult::Idle};
    }

    std::string path_;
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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<FdSource>(fd, true, !S_ISREG(st.st_mode));
}

} // namespace monitor
