// The serial terminal on the other end of USART1: records every character the board sends,
// with its time, and types characters at given times at its own line settings.
#pragma once

#include <array>
#include <cstddef>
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
        decoded_serial_ = clean_serial_ = kUndecided;
    }

    struct Received {
        chip::Time time; // end of the stop bit
        uint8_t value;
        bool garbled; // sent at another rate or layout than the terminal's
    };

    // A character from the board. Runs for every character: what most take stays inline.
    void receive(const chip::Usart::Character &sent) {
        // Whether the two ends' formats match is worked out again only when either changes;
        // a character in a format found to match is taken as it is.
        if (sent.format_serial != clean_serial_) {
            decode_and_take(sent);
            return;
        }
        take(sent.value);
    }
    const std::vector<Received> &received() const { return received_; }
    // Keep what arrives in received() (off unless asked for: on_byte streams it).
    void set_keep(bool on) {
        keep_ = on;
        every_changed();
    }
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
    // character (null: none).
    void set_on_byte(void (*on_byte)(uint8_t)) {
        on_byte_ = on_byte;
        every_changed();
    }
    // The same characters a piece at a time, for whoever reads whole lines or writes them
    // out: each line with its line feed, as that arrives, and a piece of a longer one when
    // kTextPiece characters have come without one. flush_text() hands on what has come of a
    // line so far (at the end of a run). A plain function and its context: a reader chains
    // onto the one before it.
    struct TextSink {
        void (*write)(void *context, const char *text, size_t size) = nullptr;
        void *context = nullptr;
    };
    TextSink on_text;
    static constexpr size_t kTextPiece = 256;
    void flush_text() {
        if (text_length_ != 0)
            hand_on_text();
    }
    // Every character the terminal puts on the line: (value, start, end).
    std::function<void(uint8_t, chip::Time, chip::Time)> on_send;

  private:
    // `seen`: the character as the terminal reads it.
    void take(uint8_t seen) {
        const size_t length = text_length_;
        text_[length] = static_cast<char>(seen);
        text_length_ = length + 1;
        // Mostly the character only waits for its line's end.
        if (seen == '\n' || length + 1 >= pass_at_)
            pass(seen);
    }
    // Kept or streamed, every character is handed on at once; otherwise a piece when full.
    void every_changed() { pass_at_ = keep_ || on_byte_ ? 0 : kTextPiece; }
    void pass(uint8_t seen);
    void decode_and_take(const chip::Usart::Character &sent);
    void hand_on_text();
    void send_next();
    chip::Scheduler &scheduler_;
    chip::Usart &usart_;
    std::vector<Received> received_;
    bool keep_ = false;
    void (*on_byte_)(uint8_t) = nullptr;
    // The length of the text at which take() hands a character on (see every_changed()).
    size_t pass_at_ = kTextPiece;
    std::deque<uint8_t> typing_;
    size_t timed_ = 0; // in type() calls not yet come
    bool sending_ = false;
    std::optional<uint8_t> held_; // bunched: the first of two, until the second has come
    chip::UartFormat format_;
    // The sender's format last compared with format_ in receive() (by the sender's count of
    // its changes; kUndecided: none yet, or the terminal's own changed), and what the
    // comparison gave: a character at another rate or layout comes out garbled, its bits
    // flipped by garble_. clean_serial_ is decoded_serial_ when the formats match.
    static constexpr uint64_t kUndecided = ~uint64_t{0}; // a count no sender reaches
    uint64_t decoded_serial_ = kUndecided, clean_serial_ = kUndecided;
    bool decoded_garbled_ = true;
    uint8_t garble_ = 0;
    // The text of the line so far, not yet handed on.
    std::array<char, kTextPiece> text_;
    size_t text_length_ = 0;
};

} // namespace devices
