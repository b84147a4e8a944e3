// A value-change dump of the board's pins as a logic analyser would record them: the LEDs
// (PA8, PA10), data-ready (PB1), SPI1 (NSS PA4, SCK PA5, MISO PA6, MOSI PA7) and USART1
// (TX PA2, RX PA3). Timescale 1 ns; board time with a 1 us lead-in of idle lines before
// power-on, declared by $timezero.
//
// The models report a bus frame when it ends, so the clock and data edges are drawn from each
// frame afterwards: SPI in mode 1 (SCK idles low, data changes on the rising edge and is
// sampled on the falling one, eight clocks spread over the frame), UART as start bit, data
// bits LSB first, parity, stop bits. Edges are held back for a short window to put them in
// time order, then streamed, so a long run does not keep them all.
#pragma once

#include <cstdint>
#include <ostream>
#include <queue>
#include <vector>

#include "board/board.h"
#include "chip/time.h"
#include "chip/usart.h"

namespace run {

class VcdRecorder {
  public:
    // Writes the header and starts recording `board`; chains onto the USART's line callback
    // and the terminal's send callback, so install those first.
    VcdRecorder(board::Board &board, std::ostream &out);
    VcdRecorder(const VcdRecorder &) = delete;
    VcdRecorder &operator=(const VcdRecorder &) = delete;

    // Takes what the board recorded since the last call and writes the edges that can no
    // longer be overtaken. Call as often as convenient (e.g. after every step).
    void poll();
    // Writes everything up to now, and now as the last timestamp.
    void finish();

    enum Wire { Green, Red, Drdy, Nss, Sck, Mosi, Miso, Tx, Rx, kWires };

  private:
    struct Edge {
        chip::Time t;
        uint64_t seq;
        Wire wire;
        bool level;
        bool operator>(const Edge &o) const { return t != o.t ? t > o.t : seq > o.seq; }
    };
    // USART1's character, after the line's other end took it.
    static void transmitted(void *recorder, const chip::Usart::Character &sent);
    void add(chip::Time t, Wire wire, bool level);
    void add_uart(Wire wire, uint8_t value, const chip::UartFormat &format, chip::Time start,
                  chip::Time end);
    void add_frame(const board::SpiFrame &frame);
    void write_until(chip::Time t);

    board::Board &board_;
    chip::Usart::Line transmit_; // the line's other end, before the recorder
    std::ostream &out_;
    std::priority_queue<Edge, std::vector<Edge>, std::greater<Edge>> pending_;
    uint64_t seq_ = 0;
    bool level_[kWires];
    chip::Time written_ = 0; // the last timestamp written
};

} // namespace run
