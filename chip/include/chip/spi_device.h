// What a device on the SPI bus sees of the master: frame format and bytes.
#pragma once

#include <cstdint>

namespace chip {

// The master's frame format as the bus carries it.
struct SpiFrameFormat {
    bool cpol = false;      // clock idles high
    bool cpha = false;      // data captured on the second edge
    bool lsb_first = false; // bit order
    int bits = 8;           // frame size
    uint64_t sck_hz = 0;    // bit clock
};

// A slave device. The controller forwards every frame to it and knows nothing else of it.
class SpiDevice {
  public:
    virtual ~SpiDevice() = default;
    // Chip select changed (true: selected, line low).
    virtual void select(bool selected) = 0;
    // The first clock edge of a frame, at the current time, in `format`; exchange() follows
    // when its last bit has been clocked.
    virtual void frame_start(const SpiFrameFormat &format) { (void)format; }
    // One frame exchanged: `mosi` clocked in, the returned value clocked out at the same time.
    virtual uint16_t exchange(uint16_t mosi, const SpiFrameFormat &format) = 0;
};

} // namespace chip
