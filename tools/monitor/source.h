// Where the board's bytes come from: a serial device (115200 8N1), a file, or stdin.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace monitor {

struct ReadResult {
    enum Status {
        Data,  // `size` bytes arrived
        Idle,  // nothing within the wait
        Break, // the stream broke off (the port went away): a pending line is cut
        End,   // no more bytes will come
    };
    Status status;
    size_t size = 0;
};

class Source {
  public:
    virtual ~Source() = default;
    // Waits at most `wait_ms` for bytes.
    virtual ReadResult read(char *buffer, size_t size, int wait_ms) = 0;
    // Bytes arrive as the board sends them (a serial line, a pipe), not from a recording.
    virtual bool live() const = 0;
    // A serial port, which has no end of its own (a file, a pipe and stdin do).
    virtual bool port() const { return false; }
    // A short state for the live view: "" when reading normally.
    virtual std::string state() const { return ""; }
    // Sends `text` to the board, as typed on a terminal; false when this source cannot (a
    // file, stdin) or the port is gone.
    virtual bool write(std::string_view) { return false; }
};

// "-" is stdin. A character device other than a terminal on stdin is opened as a serial port.
// Returns null with `error` set when the source cannot be opened.
std::unique_ptr<Source> open_source(const std::string &path, std::string &error);

} // namespace monitor
