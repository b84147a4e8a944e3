/*
 * Plays the far end of a serial line. Typed text waits in a queue and goes to the USART one
 * character per frame time, each sending scheduling the next. Characters from the USART are
 * decoded against the terminal's own format, then recorded, streamed or handed on as pieces of
 * text.
 */
#include "devices/terminal.h"

namespace devices {

Terminal::Terminal(chip::Scheduler &scheduler, chip::Usart &usart)
    : scheduler_(scheduler), usart_(usart) {
    format_.baud_milli = 115200000;
}

// Out of line: the formats seldom change, and they mostly match.
__attribute__((noinline)) void Terminal::decode_and_take(const chip::Usart::Character &sent) {
    if (sent.format_serial != decoded_serial_) {
        const chip::UartFormat &sender = sent.format;
        // The verdict is kept until the sender's format serial changes. At 115200 baud, rates
        // strictly between about 110769 and 119808 pass.
        const bool rate_ok = sender.baud_milli * 100 < format_.baud_milli * 104 &&
                             sender.baud_milli * 104 > format_.baud_milli * 100;
        const bool layout_ok =
            sender.data_bits == format_.data_bits && sender.parity == format_.parity;
        decoded_garbled_ = !(rate_ok && layout_ok);
        garble_ = decoded_garbled_ ? 0xA5u : 0u;
        decoded_serial_ = sent.format_serial;
        clean_serial_ = decoded_garbled_ ? kUndecided : decoded_serial_;
    }
    take(static_cast<uint8_t>(sent.value ^ garble_));
}

// Out of line: a character kept or streamed, a line's end, a full piece.
__attribute__((noinline)) void Terminal::pass(uint8_t seen) {
    if (keep_)
        received_.push_back(Received{scheduler_.now(), seen, decoded_garbled_});
    if (on_byte_)
        on_byte_(seen);
    if (seen == '\n' || text_length_ == kTextPiece)
        hand_on_text();
}

__attribute__((noinline)) void Terminal::hand_on_text() {
    const size_t length = text_length_;
    // Reset before the call, so that a callback leading back here does not hand the same text on
    // twice.
    text_length_ = 0;
    if (on_text.write)
        on_text.write(on_text.context, text_.data(), length);
}

std::string Terminal::text() const {
    std::string s;
    s.reserve(received_.size());
    for (const auto &r : received_)
        s.push_back(static_cast<char>(r.value));
    return s;
}

void Terminal::type(const std::string &text, chip::Time at) {
    timed_ += text.size();
    scheduler_.at(at, [this, text] {
        timed_ -= text.size();
        for (char c : text)
            typing_.push_back(static_cast<uint8_t>(c));
        // A chain already running picks the new characters up itself; a second one would put two
        // frames on the line at once.
        if (!sending_)
            send_next();
    });
}

void Terminal::send_next() {
    if (typing_.empty()) {
        sending_ = false;
        return;
    }
    sending_ = true;
    uint8_t value = typing_.front();
    typing_.pop_front();
    chip::Time start = scheduler_.now();
    scheduler_.after(format_.frame_time(), [this, value, start] {
        if (on_send)
            on_send(value, start, scheduler_.now());
        if (!line_connected || line_connected()) {
            // Bunched characters arrive in pairs at the second one's frame end: of "abc", a waits
            // for b, and c, with nothing queued behind it, goes alone.
            if (bunched && !held_ && !typing_.empty()) {
                held_ = value;
            } else {
                if (held_)
                    usart_.receive(*held_, format_, line_error);
                held_.reset();
                usart_.receive(value, format_, line_error);
            }
        }
        send_next();
    });
}

} // namespace devices
