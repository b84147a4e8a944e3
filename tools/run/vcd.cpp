#include "vcd.h"

#include "board/board.h"

namespace run {

namespace {

// The dump's wires in its order, with their identifier codes; names come from the board
// description.
struct WireInfo {
    char id;
    board::Net net;
};
constexpr WireInfo kWireInfo[VcdRecorder::kWires] = {
    {'!', board::Net::LedGreen}, {'"', board::Net::LedRed}, {'#', board::Net::Drdy},
    {'$', board::Net::Nss},      {'%', board::Net::Sck},    {'&', board::Net::Mosi},
    {'\'', board::Net::Miso},    {'(', board::Net::Tx},     {')', board::Net::Rx},
};

// Longer than any frame the models report after the fact (a UART character down to about
// 110 baud, an SPI byte at the slowest clock), so no edge is written out of order.
constexpr chip::Time kReorderWindow = 100 * chip::kMs;

constexpr chip::Time kLeadIn = 1000;

VcdRecorder::Wire wire_of(board::Signal s) {
    switch (s) {
    case board::Signal::LedGreen:
        return VcdRecorder::Green;
    case board::Signal::LedRed:
        return VcdRecorder::Red;
    case board::Signal::Drdy:
        return VcdRecorder::Drdy;
    case board::Signal::Nss:
        break;
    }
    return VcdRecorder::Nss;
}

} // namespace

VcdRecorder::VcdRecorder(board::Board &board, std::ostream &out) : board_(board), out_(out) {
    bool initial[kWires] = {false, false, board.adc.drdy(), true, false, false, false, true, true};
    // The firmware starts sending at board time 0, and a reader sees a level only once time
    // moves on: so the dump opens with a short idle lead-in before power-on, taken off again
    // by readers that know $timezero.
    out_ << "$comment rtdprobe board; board time = dump time - " << kLeadIn
         << " ns $end\n$timescale 1 ns $end\n$timezero -" << kLeadIn
         << " $end\n$scope module rtdprobe $end\n";
    for (const auto &w : kWireInfo)
        out_ << "$var wire 1 " << w.id << ' ' << pin_of(w.net).name << " $end\n";
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int i = 0; i < kWires; ++i) {
        level_[i] = initial[i];
        out_ << (initial[i] ? '1' : '0') << kWireInfo[i].id << '\n';
    }
    out_ << "$end\n";

    transmit_ = board.usart1.line();
    board.usart1.connect_line({transmitted, this});
    board.listen_signals([this, signal = board.signal_listener()](board::Signal which, bool level) {
        if (signal)
            signal(which, level);
        add(board_.now(), wire_of(which), level);
    });
    board.listen_frames([this, frame = board.frame_listener()](const board::SpiFrame &f) {
        if (frame)
            frame(f);
        add_frame(f);
    });
    auto send = board.terminal.on_send;
    board.terminal.on_send = [this, send](uint8_t value, chip::Time start, chip::Time end) {
        if (send)
            send(value, start, end);
        add_uart(Rx, value, board_.terminal.format(), start, end);
    };
}

void VcdRecorder::transmitted(void *recorder, const chip::Usart::Character &sent) {
    VcdRecorder &r = *static_cast<VcdRecorder *>(recorder);
    r.transmit_.receive(r.transmit_.other_end, sent);
    // The pin carries the USART only in its alternate function, as the terminal sees it.
    if (r.board_.routed(board::Net::Tx))
        r.add_uart(Tx, sent.value, sent.format, sent.start, r.board_.now());
}

void VcdRecorder::add(chip::Time t, Wire wire, bool level) {
    pending_.push(Edge{t, seq_++, wire, level});
}

void VcdRecorder::add_uart(Wire wire, uint8_t value, const chip::UartFormat &format,
                           chip::Time start, chip::Time end) {
    // Bit k starts at start + k * frame / bits: no rounding error builds up along the frame.
    const int bits = format.frame_bits();
    auto bit_time = [&](int k) {
        return start +
               static_cast<chip::Time>(static_cast<unsigned __int128>(end - start) *
                                       static_cast<unsigned>(k) / static_cast<unsigned>(bits));
    };
    int k = 0;
    add(bit_time(k++), wire, false); // start bit
    bool ones = false;
    for (int i = 0; i < format.data_bits; ++i) {
        bool bit = (value >> i) & 1u;
        ones ^= bit;
        add(bit_time(k++), wire, bit);
    }
    if (format.parity != 'N')
        add(bit_time(k++), wire, format.parity == 'E' ? ones : !ones);
    add(bit_time(k), wire, true); // stop bits and idle
}

void VcdRecorder::add_frame(const board::SpiFrame &f) {
    const chip::Time span = f.end - f.start;
    for (unsigned i = 0; i < 8; ++i) {
        chip::Time rise = f.start + span * (2 * i) / 16, fall = f.start + span * (2 * i + 1) / 16;
        add(rise, Sck, true);
        add(rise, Mosi, (f.mosi >> (7 - i)) & 1u);
        add(rise, Miso, (f.miso >> (7 - i)) & 1u);
        add(fall, Sck, false);
    }
}

void VcdRecorder::write_until(chip::Time t) {
    while (!pending_.empty() && pending_.top().t <= t) {
        Edge e = pending_.top();
        pending_.pop();
        if (level_[e.wire] == e.level)
            continue;
        level_[e.wire] = e.level;
        if (e.t + kLeadIn != written_) {
            written_ = e.t + kLeadIn;
            out_ << '#' << written_ << '\n';
        }
        out_ << (e.level ? '1' : '0') << kWireInfo[e.wire].id << '\n';
    }
}

void VcdRecorder::poll() {
    chip::Time now = board_.now();
    if (now > kReorderWindow)
        write_until(now - kReorderWindow);
}

void VcdRecorder::finish() {
    chip::Time now = board_.now();
    write_until(now);
    if (now + kLeadIn != written_)
        out_ << '#' << now + kLeadIn << '\n';
    out_.flush();
}

} // namespace run
