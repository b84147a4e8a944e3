// The serial terminal on the other end of USART1: records every character the board sends,
// with its time, and types characters at given times at its own line settings.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chip/time.h"
#include "chip/usart.h"

namespace devices {

class Terminal {
  public:
    Terminal(chip::Scheduler &scheduler, chip::Usart &usart);

    // The terminal's own line settings: 115200 8N1 unless set otherwise.
    const chip::UartFormat &format() const { return format_; }
    void set_format(const chip::UartFormat &format) {
        format_ = format;
        decoded_ = false;
    }

    struct Received {
        chip::Time time; // end of the stop bit
        uint8_t value;
        bool garbled; // sent at another rate or layout than the terminal's
    };

    // A character from the board.
    void receive(uint8_t value, const chip::UartFormat &sender, chip::Time start);
    const std::vector<Received> &received() const { return received_; }
    // Keep what arrives in received() (off unless asked for: on_byte streams it).
    bool keep = false;
    std::string text() const;

    // Types `text` starting at board time `at`: characters go out back to back, and each
    // reaches the board's receiver as its stop bit ends.
    void type(const std::string &text, chip::Time at);
    // Characters typed and not yet sent (also those timed for later).
    size_t waiting() const { return typing_.size() + timed_; }

    // Line faults on what the terminal sends: every character marred with `line_error`; with
    // `bunched`, every two characters reach the receiver together, the second before the
    // board could read the first (a receiver read too late), so the second is lost.
    chip::Usart::LineError line_error = chip::Usart::LineError::None;
    bool bunched = false;

    // Whether the terminal's transmit line reaches the board's receiver (its pin may not be
    // set up); characters sent while it does not are lost.
    std::function<bool()> line_connected;

    // Every character as it arrives from the board: a plain function, as it runs for every
    // character.
    void (*on_byte)(uint8_t) = nullptr;
    // Every character the terminal puts on the line: (value, start, end).
    std::function<void(uint8_t, chip::Time, chip::Time)> on_send;

  private:
    void take(uint8_t value);
    void decode_and_take(uint8_t value, const chip::UartFormat &sender);
    void keep_and_pass(uint8_t seen);
    void send_next();
    chip::Scheduler &scheduler_;
    chip::Usart &usart_;
    std::vector<Received> received_;
    std::deque<uint8_t> typing_;
    size_t timed_ = 0; // in type() calls not yet come
    bool sending_ = false;
    std::optional<uint8_t> held_; // bunched: the first of two, until the second has come
    chip::UartFormat format_;
    // The sender's format last compared with format_ in receive(), and what the comparison
    // gave (worked out again when either changes).
    bool decoded_ = false;
    chip::UartFormat decoded_sender_;
    bool decoded_garbled_ = true;
};

} // namespace devices
