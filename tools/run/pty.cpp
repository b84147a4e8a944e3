#include "pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace run {

namespace {
[[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string("pty: ") + what + ": " + std::strerror(errno));
}
} // namespace

Pty::Pty() {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0)
        fail("posix_openpt");
    if (grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
        ::close(fd_);
        fail("grantpt/unlockpt");
    }
    const char *name = ptsname(fd_);
    if (!name) {
        ::close(fd_);
        fail("ptsname");
    }
    path_ = name;
    // Settings made on the master apply to the terminal side: raw, so that nothing the board
    // sends is echoed back to it or translated, until the program sets its own.
    termios t{};
    if (tcgetattr(fd_, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd_, TCSANOW, &t);
    }
    // Packet mode tells the master when the program flushes its input.
    int on = 1;
    if (ioctl(fd_, TIOCPKT, &on) != 0) {
        ::close(fd_);
        fail("TIOCPKT");
    }
    // Opened and closed once here, the master reports a hang-up until a program opens the
    // port: that is how an opening program that never flushes (picocom, screen, cat) is seen.
    int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0)
        ::close(slave);
}

Pty::~Pty() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string Pty::read_packets(bool &flushed, size_t room) {
    std::string data;
    unsigned char buf[512];
    while (data.size() < room) {
        // A packet is its status byte and the data.
        const size_t left = room - data.size();
        const size_t want = left >= sizeof buf ? sizeof buf : left + 1;
        ssize_t n = ::read(fd_, buf, want);
        if (n <= 0)
            break; // EAGAIN: nothing more; EIO: no program has the port open
        if (buf[0] == TIOCPKT_DATA)
            data.append(reinterpret_cast<const char *>(buf + 1), static_cast<size_t>(n - 1));
        else if (buf[0] & TIOCPKT_FLUSHREAD)
            flushed = true;
    }
    return data;
}

bool Pty::wait_for_program(const volatile int &stop, double timeout_s) {
    // Settling time after the port is opened: a program that clears its input on opening
    // (pyserial) does so within it, before the first byte goes out.
    constexpr int kSettlePolls = 3; // of 100 ms
    bool flushed = false;
    int open_polls = 0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_s));
    while (!stop && (timeout_s <= 0 || std::chrono::steady_clock::now() < deadline)) {
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready > 0 && (p.revents & POLLIN)) {
            held_ += read_packets(flushed);
            if (flushed || !held_.empty())
                return true;
        }
        if (ready > 0 && (p.revents & POLLHUP)) {
            open_polls = 0; // nobody has the port open
            usleep(100000); // poll would not wait
        } else if (++open_polls >= kSettlePolls) {
            return true;
        }
    }
    return false;
}

// Out of line: a run without a port passes every character by it.
__attribute__((noinline)) void Pty::write(uint8_t byte) {
    if (out_.size() >= kAdapterBuffer) {
        ++undelivered_;
        return;
    }
    // Handed on at the next read(), with whatever else came meanwhile: a write per character
    // would take a buffer of the pseudo-terminal's each, which a loaded machine may not drain
    // in time.
    out_.push_back(static_cast<char>(byte));
}

// Non-blocking: what the port takes now goes, the rest waits. A port that nobody holds open
// (the master sees a hang-up) takes nothing: what waits is lost.
void Pty::hand_on() {
    if (out_.empty())
        return;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
        undelivered_ += out_.size();
        out_.clear();
        return;
    }
    while (!out_.empty()) {
        const ssize_t n = ::write(fd_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        undelivered_ += out_.size();
        out_.clear();
        return;
    }
}

void Pty::finish() {
    hand_on();
    undelivered_ += out_.size();
    out_.clear();
    // What the program typed and the run did not take, counted by reading it out: the
    // pseudo-terminal hands its buffers on in steps, so until nothing more comes for a moment.
    bool flushed = false;
    not_taken_ += held_.size();
    for (int rounds = 0; rounds < 1000; ++rounds) {
        const size_t n = read_packets(flushed).size();
        not_taken_ += n;
        if (n > 0)
            continue;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || (p.revents & (POLLHUP | POLLERR)) || !(p.revents & POLLIN))
            break;
    }
    held_.clear();
}

std::string Pty::read(size_t room) {
    hand_on();
    bool flushed = false;
    std::string data;
    const size_t from_held = std::min(room, held_.size());
    data = held_.substr(0, from_held);
    held_.erase(0, from_held);
    if (data.size() < room)
        data += read_packets(flushed, room - data.size());
    return data;
}

} // namespace run
