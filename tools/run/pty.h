// A pseudo-terminal standing for the board's USB-serial adapter: a serial program opens its
// path as it would open /dev/ttyUSB0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace run {

class Pty {
  public:
    // Creates the pair in raw mode at 115200 8N1; throws std::runtime_error on failure.
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return path_; }

    // Waits until a program has opened the port: it cleared its input (pyserial does so on
    // opening), typed something (kept for read()), or has held the port open for a moment.
    // Returns false if `stop` was set meanwhile, or after `timeout_s` seconds if it is above 0.
    bool wait_for_program(const volatile int &stop, double timeout_s = 0);

    // The board's output, queued as an adapter's buffer would hold it while the program is
    // slow to read, and handed to the port at the next read() as it takes it. A character the port
    // cannot take, with the buffer full or no program holding the port open, is lost and counted.
    void write(uint8_t byte);
    // What the program typed since the last call, at most `room` characters (empty if
    // nothing); also hands queued output on. What is not read stays in the pseudo-terminal,
    // whose buffer, once full, makes the program's writes wait (or fail with EAGAIN): typing
    // faster than the line carries is held back, not queued without bound.
    std::string read(size_t room = SIZE_MAX);
    // The run is over: what the port takes now goes, the rest is lost.
    void finish();
    // Characters of the board's output the port could not deliver.
    uint64_t undelivered() const { return undelivered_; }
    // Characters typed that the run ended before taking, after finish().
    uint64_t not_taken() const { return not_taken_; }

    // How much of the board's output waits for a slow reader before characters are lost:
    // some seconds of the board's busiest output.
    static constexpr size_t kAdapterBuffer = 64 * 1024;
    // How much typed input the run takes ahead of the line: two seconds of 115200 baud.
    static constexpr size_t kTypedAhead = 2 * 11520;

  private:
    std::string read_packets(bool &flushed, size_t room = SIZE_MAX);
    void hand_on();
    int fd_ = -1;
    std::string path_;
    std::string held_;
    std::string out_; // queued for the port
    uint64_t undelivered_ = 0, not_taken_ = 0;
};

} // namespace run
