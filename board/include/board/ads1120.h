// Model of the ADS1120 converter: command set, four configuration registers, conversions
// timed on its 4.096 MHz internal oscillator, data-ready output, and results computed from
// the register settings and the analog front end.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

#include "board/frontend.h"
#include "board/spi_device.h"
#include "board/time.h"

namespace board {

class Ads1120 : public SpiDevice {
  public:
    static constexpr uint64_t kClockHz = 4096000;
    // Normal mode at 20 samples per second: 204800 oscillator periods per conversion.
    static constexpr uint64_t kConversionClocks = 204800;
    // First conversion starts this many oscillator periods after START/SYNC.
    static constexpr uint64_t kStartDelayClocks = 210;

    Ads1120(Scheduler &scheduler, const BoardConditions &conditions);

    // SpiDevice
    void select(bool selected) override;
    uint16_t exchange(uint16_t mosi, const SpiFrameFormat &format) override;

    // Data-ready output, active low. Called on every level change.
    std::function<void(bool level)> on_drdy;
    bool drdy() const { return drdy_; }

    // Faults: an absent converter answers nothing (MISO stays high) and never signals
    // data ready.
    void set_absent(bool absent);

    // Mode number 1..7 of the firmware that the current register image stands for, 0 when it
    // stands for none.
    int mode() const;
    const std::array<uint8_t, 4> &registers() const { return regs_; }
    bool converting() const { return converting_; }

    // Replay: results served in place of the analog model. Each result the firmware reads in
    // a mode is the next queued for that mode; a conversion overwritten before it is read
    // takes none. When a mode's queue is empty the analog model serves again.
    void queue_replay(int mode, uint16_t result);

    // The result the analog model gives for the current registers, before noise and
    // replay. Exposed for tests and tools.
    int16_t ideal_result() const;

    // Number of RESET commands seen (identifies a run of conversions together with the
    // conversion index, so seeded noise is a function of which conversion it is).
    uint64_t resets() const { return resets_; }

  private:
    // ... implementation state (command decoder, output shift register, timers)
    Scheduler &scheduler_;
    const BoardConditions &conditions_;
    std::array<uint8_t, 4> regs_{};
    bool drdy_ = true;
    bool converting_ = false;
    bool absent_ = false;
    uint64_t resets_ = 0;
    std::array<std::deque<uint16_t>, 8> replay_;
};

} // namespace board
