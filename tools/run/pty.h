// A pseudo-terminal standing for the board's USB-serial adapter: a serial program opens its
// path as it would open /dev/ttyUSB0.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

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
    // Returns false if `stop` was set meanwhile.
    bool wait_for_program(const volatile int &stop);

    // The board's output. A character nobody takes is lost, as on a real line.
    void write(uint8_t byte);
    // What the program typed since the last call (empty if nothing).
    std::string read();

  private:
    std::string read_packets(bool &flushed);
    int fd_ = -1;
    std::string path_;
    std::string held_;
};

} // namespace sim
