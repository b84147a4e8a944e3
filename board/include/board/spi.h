// SPI1 as the master: control registers, 4-frame FIFOs, frames timed at the programmed bit
// clock, hardware NSS output. Each frame is exchanged with the attached device when its last
// bit has been clocked; the controller knows nothing else of the device.
#pragma once

#include <cstdint>
#include <array>
#include <functional>

#include "board/spi_device.h"
#include "board/time.h"

namespace board {

class Spi {
  public:
    static constexpr uint32_t kCr1Cpha = 1u << 0, kCr1Cpol = 1u << 1, kCr1Mstr = 1u << 2,
                              kCr1BrShift = 3, kCr1Spe = 1u << 6, kCr1LsbFirst = 1u << 7,
                              kCr1Ssi = 1u << 8, kCr1Ssm = 1u << 9;
    static constexpr uint32_t kCr2Ssoe = 1u << 2, kCr2DsShift = 8, kCr2Frxth = 1u << 12;
    static constexpr uint32_t kSrRxne = 1u << 0, kSrTxe = 1u << 1, kSrModf = 1u << 5,
                              kSrOvr = 1u << 6, kSrBsy = 1u << 7;

    explicit Spi(Scheduler &scheduler) : scheduler_(scheduler) {}

    void attach(SpiDevice *device) { device_ = device; }
    // `pclk_hz` clocks the baud-rate generator.
    void set_pclk(uint64_t pclk_hz) { pclk_hz_ = pclk_hz; }

    uint32_t cr1() const { return cr1_; }
    uint32_t cr2() const { return cr2_; }
    void write_cr1(uint32_t value);
    void write_cr2(uint32_t value);
    // An access to SR while MODF is set is the first step of clearing it.
    uint32_t read_sr();
    void write_sr() { modf_sr_seen_ = modf_; }
    // Data register, accessed with the width of a frame (8-bit access for 8-bit frames).
    void write_dr(uint16_t value);
    uint16_t read_dr();
    // An access to SR then a write of CR1 clears MODF (MSTR and SPE stay clear while it is
    // set, that write included); reading DR then SR clears OVR (done in place).
    void clear_overrun();

    // Asked of every frame written to DR, with whether the master is enabled; true then
    // makes it fail with a mode fault (the controller drops out of master mode and disables itself,
    // as when another master pulls NSS low): MODF set, MSTR and SPE cleared, the frames not yet
    // sent dropped, a frame being shifted cut off unexchanged.
    std::function<bool(uint16_t mosi, bool master)> fail_write;

    SpiFrameFormat format() const;
    bool nss_low() const { return nss_low_; }
    bool busy() const { return shifting_ || tx_count_ != 0; }
    // Time a frame takes on the bus.
    Time frame_time() const;

    // Bus events, for traces: NSS level changes and every exchanged frame.
    std::function<void(bool low)> on_nss;
    std::function<void(uint16_t mosi, uint16_t miso, Time start, Time end)> on_frame;

  private:
    void update_nss();
    void set_nss(bool low);
    Time half_bit_time() const;
    void start_next();
    void clock_frame();
    int frame_bits() const;

    Scheduler &scheduler_;
    SpiDevice *device_ = nullptr;
    uint64_t pclk_hz_ = 8000000;
    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0x0700;
    bool modf_ = false;
    bool modf_sr_seen_ = false;
    bool ovr_ = false;
    uint64_t shift_generation_ = 0; // a mode fault cuts off the frame being shifted
    bool nss_low_ = false;
    Time nss_edge_ = 0;   // last NSS edge
    Time nss_low_at_ = 0; // NSS fell, or falls while nss_fall_id_ is pending
    Scheduler::Id nss_fall_id_ = 0;
    bool shifting_ = false;
    // The 32-bit FIFOs: frames waiting to go out, bytes received (as the FIFO packs them).
    std::array<uint16_t, 4> tx_fifo_{};
    unsigned tx_head_ = 0, tx_count_ = 0;
    std::array<uint8_t, 4> rx_fifo_{};
    unsigned rx_head_ = 0, rx_count_ = 0;
    uint16_t shifting_mosi_ = 0;
    Time shifting_start_ = 0;
    void push_rx(uint8_t value);
    uint8_t pop_rx();
};

} // namespace board
