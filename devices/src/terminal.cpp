#include "devices/terminal.h"

namespace devices {

Terminal::Terminal(chip::Scheduler &scheduler, chip::Usart &usart)
    : scheduler_(scheduler), usart_(usart) {
    format_.baud_milli = 115200000;
}

void Terminal::receive(uint8_t value, const chip::UartFormat &sender, chip::Time start) {
    (void)start;
    // Whether the two ends' formats match is worked out again only when either changes.
    if (!decoded_ || sender.baud_milli != decoded_sender_.baud_milli ||
        sender.data_bits != decoded_sender_.data_bits || sender.parity != decoded_sender_.parity) {
        decode_and_take(value, sender);
        return;
    }
    take(value);
}

// What every character runs stays short: the format decode and keeping what arrives are out
// of line, as the formats seldom change and most runs keep nothing.
void Terminal::take(uint8_t value) {
    const uint8_t seen = decoded_garbled_ ? static_cast<uint8_t>(value ^ 0xA5u) : value;
    if (keep) {
        keep_and_pass(seen);
        return;
    }
    if (on_byte)
        on_byte(seen);
}

__attribute__((noinline)) void Terminal::decode_and_take(uint8_t value,
                                                         const chip::UartFormat &sender) {
    const bool rate_ok = sender.baud_milli * 100 < format_.baud_milli * 104 &&
                         sender.baud_milli * 104 > format_.baud_milli * 100;
    const bool layout_ok = sender.data_bits == format_.data_bits && sender.parity == format_.parity;
    decoded_garbled_ = !(rate_ok && layout_ok);
    decoded_sender_ = sender;
    decoded_ = true;
    take(value);
}

__attribute__((noinline)) void Terminal::keep_and_pass(uint8_t seen) {
    received_.push_back(Received{scheduler_.now(), seen, decoded_garbled_});
    if (on_byte)
        on_byte(seen);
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
