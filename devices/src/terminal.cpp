#include "devices/terminal.h"

namespace board {

Terminal::Terminal(Scheduler &scheduler, Usart &usart) : scheduler_(scheduler), usart_(usart) {
    format.baud_milli = 115200000;
}

void Terminal::receive(uint8_t value, const UartFormat &sender, Time start) {
    (void)start;
    bool rate_ok = sender.baud_milli * 100 < format.baud_milli * 104 &&
                   sender.baud_milli * 104 > format.baud_milli * 100;
    bool layout_ok = sender.data_bits == format.data_bits && sender.parity == format.parity;
    bool garbled = !(rate_ok && layout_ok);
    uint8_t seen = garbled ? static_cast<uint8_t>(value ^ 0xA5u) : value;
    if (keep)
        received_.push_back(Received{scheduler_.now(), seen, garbled});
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

void Terminal::type(const std::string &text, Time at) {
    scheduler_.at(at, [this, text] {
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
    Time start = scheduler_.now();
    scheduler_.after(format.frame_time(), [this, value, start] {
        if (on_send)
            on_send(value, start, scheduler_.now());
        if (!line_connected || line_connected())
            usart_.receive(value, format);
        send_next();
    });
}

} // namespace board
