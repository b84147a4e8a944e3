// Model of the ADS1120 converter: command set, four configuration registers, conversions
// timed on its 4.096 MHz internal oscillator, data-ready output, and results computed from
// the register settings and the analog front end.
//
// Behaviour where the datasheet leaves room, as this model resolves it:
// - Serial format: the converter speaks SPI mode 1, MSB first, up to kMaxSckHz. It counts
//   bits, not frames, and decodes on every eighth bit, so frames of other sizes drift against
//   its byte boundaries. A bit order of LSB first reverses every frame in both directions.
//   Another clock mode, or a clock above kMaxSckHz, makes each side sample one bit early: both
//   directions are shifted one bit towards the MSB, the first bit lost and a 0 entering last.
// - Reads: a frame that carries no command (0x00 or a non-command byte) while nothing else is
//   being shifted out starts a 16-bit read of the output register. A fresh result is bound at
//   that moment (replay included); without a fresh result the last result read comes again.
//   Frames that carry a command or WREG data never count as a read; they shift out the high
//   byte of the last result read. A new result drops one half shifted out.
// - WREG and RREG addresses do not wrap: registers past 3 are skipped, the surplus WREG data
//   bytes are still taken as data and dropped, and RREG returns only up to register 3.
// - Gains: with PGA_BYPASS set, gains 8 to 128 keep the amplifier in use (as the datasheet
//   says), so every gain setting applies in full. The monitors take the gain like any input.
// - Reference monitor: (VREF)/4 of the reference VREF selects; both monitors are measured
//   against the internal reference. MUX 1111 (reserved) reads like the shorted input.
// - IDAC: both sources share REG2's magnitude (001, reserved, is off). AIN3/REFN1 and REFP0
//   are one node on this board, so current routed to either excites the sensor; any other
//   pin takes it away from the sensor.
// - Temperature-sensor mode: noise is added in steps of the 14-bit code.
// - Absent converter: MISO high, commands ignored, no conversions; DRDY released high. When it
//   returns it is as just powered: registers 0, stopped, output register 0.
// - Chip select high: frames are not seen and MISO reads high.
// - Timing as the datasheet gives it: t(MOD) = 16 t(CLK) in normal mode, the SPI time-out
//   14000 t(MOD) counted from a command's first clock edge, DRDY high at the first clock edge
//   of a frame, the 2 t(MOD) pulse before an unread result is replaced.
// - Requirements of the serial interface are named rules (kRule...), reported when broken.
//   A command inside the reset window after RESET is lost (the datasheet does not say; the
//   cautious reading); everything else goes on as described here.
// - Unmodelled: burn-out sources, FIR, power switch, DRDYM, input common-mode limits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "devices/ads1120_rate.h"
#include "devices/frontend.h"
#include "chip/rules.h"
#include "chip/spi_device.h"
#include "chip/time.h"

namespace devices {

namespace ads1120 {
// Commands (upper bits; the low bits are don't-care or operands).
constexpr uint8_t kCmdPowerdown = 0x02, kCmdReset = 0x06, kCmdStart = 0x08, kCmdRdata = 0x10,
                  kCmdRreg = 0x20, kCmdWreg = 0x40;

// Ads1120::exchange_bytes() for every first byte.
struct ExchangeBytes {
    uint8_t of[256];
    constexpr ExchangeBytes() : of{} {
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned opcode = b & 0xF0;
            if (opcode == kCmdWreg || opcode == kCmdRreg)
                of[b] = static_cast<uint8_t>(2 + (b & 3)); // then nn + 1 register bytes
            else if (opcode == kCmdRdata)                  // then the 16-bit result
                of[b] = 3;
            else if (b == 0x00) // the result read without a command
                of[b] = 2;
            else
                of[b] = 1;
        }
    }
};
inline constexpr ExchangeBytes kExchangeBytes{};
} // namespace ads1120

class Ads1120 : public chip::SpiDevice {
  public:
    static constexpr uint64_t kClockHz = ads1120::kClockHz;
    // Normal mode: the modulator runs at f(CLK)/16, t(MOD) = 3.906 us.
    static constexpr uint64_t kModClocks = 16;
    // First conversion starts this many oscillator periods after START/SYNC.
    static constexpr uint64_t kStartDelayClocks = 210;
    // An unread result lets DRDY go high for two modulator periods before the next one
    // completes, so each result gives a falling edge.
    static constexpr uint64_t kDrdyPulseClocks = 2 * kModClocks;
    // A command left incomplete for 14000 modulator periods (54.7 ms) resets the serial
    // interface.
    static constexpr uint64_t kSpiTimeoutClocks = 14000 * kModClocks;
    // After RESET the part takes no command for 50 us + 32 t(CLK) (57.8 us).
    static constexpr chip::Time kResetWait = 50 * chip::kUs + chip::cycles_to_time(32, kClockHz);
    // Shortest SCLK period of the datasheet, 150 ns.
    static constexpr uint64_t kMaxSckHz = 6666666;

    // The datasheet's serial-interface requirements and orderings this model checks.
    static const chip::Rule kRuleResetWait, kRuleCsSetup, kRuleCsHold, kRuleCsHigh, kRuleSclkPeriod,
        kRuleSclkHighLow, kRuleDinSetupHold, kRuleSpiTimeout, kRuleReadStraddle, kRuleReadDin,
        kRuleWriteWhileConverting;
    // REG1's conversion-mode bit: continuous conversions when set, one per START/SYNC when
    // clear.
    static constexpr uint8_t kReg1Continuous = 0x04;

    Ads1120(chip::Scheduler &scheduler, const BoardConditions &conditions, chip::Rules &rules);

    // Bytes of the exchange that a frame's first byte begins: WREG and RREG with their
    // register bytes, RDATA with the result, a result read without a command (0x00), or one.
    // A table, as the board and its watchers ask it for every frame.
    static unsigned exchange_bytes(uint8_t first) { return ads1120::kExchangeBytes.of[first]; }

    // SpiDevice
    void select(bool selected) override;
    void frame_start(const chip::SpiFrameFormat &format) override;
    uint16_t exchange(uint16_t mosi, const chip::SpiFrameFormat &format) override;

    // Data-ready output, active low. Called on every level change (a plain function with its
    // context, as it is called for every result and every read).
    using DrdyHook = void (*)(void *context, bool level);
    DrdyHook on_drdy = nullptr;
    void *on_drdy_context = nullptr;
    bool drdy() const { return drdy_; }

    // Faults: an absent converter answers nothing (MISO stays high) and never signals
    // data ready.
    void set_absent(bool absent);

    const std::array<uint8_t, 4> &registers() const { return regs_; }
    // Every command byte as the converter decodes it (RESET, START/SYNC, POWERDOWN, RDATA,
    // RREG, WREG), before it acts on it.
    std::function<void(uint8_t command)> on_command;
    bool converting() const { return converting_; }

    // Replay: asked when a read takes a fresh result, with the registers at that moment; a
    // value returned is shifted out in place of the analog model's result.
    std::function<std::optional<uint16_t>(const std::array<uint8_t, 4> &registers)> serve;

    // The result the analog model gives for the current registers, before noise and
    // replay. Exposed for tests and tools.
    int16_t ideal_result() const;

    // Number of RESET commands seen (identifies a run of conversions together with the
    // conversion index, so seeded noise is a function of which conversion it is).
    uint64_t resets() const { return resets_; }
    // Conversions completed since the last START/SYNC.
    uint64_t conversions() const { return index_; }
    // Oscillator periods of one conversion at the current data rate and operating mode.
    uint64_t conversion_clocks() const { return conversion_clocks(regs_); }
    // The same for the four registers `registers` (REG1's DR and MODE fields decide it), and
    // the board time between two results in continuous mode.
    static uint64_t conversion_clocks(const std::array<uint8_t, 4> &registers);
    static chip::Time conversion_period(const std::array<uint8_t, 4> &registers) {
        return chip::cycles_to_time(conversion_clocks(registers), kClockHz);
    }

  private:
    void power_on();
    void reset_decoder();
    void set_drdy(bool level);
    void stop();
    void start_conversions();
    void schedule_completion(chip::Time delay); // from now
    void complete();
    [[gnu::cold, gnu::noinline]] void restart_unconfirmed();
    int16_t result(double noise_lsb) const;
    int16_t noiseless_result();
    double excitation_amps() const;
    // One byte of the serial interface: what goes out while it comes in, then what came in.
    uint8_t begin_byte(std::optional<uint8_t> mosi);
    // The same for a byte whose coming in is a command byte or not, as `command` says.
    [[gnu::always_inline]] inline uint8_t out_byte(bool command);
    // Both for a whole byte of 0x00 (a result read's), with no register bytes to come.
    [[gnu::always_inline]] inline uint8_t zero_byte();
    [[gnu::noinline]] uint8_t replayed_first_byte();
    [[gnu::cold, gnu::noinline]] uint8_t straddled_byte(uint8_t out);
    [[gnu::always_inline]] inline void end_byte(uint8_t mosi);
    // exchange() for a whole byte in step with the decoder, other than 0x00.
    [[gnu::noinline]] uint16_t exchange_byte(uint8_t byte);
    // exchange() for any frame, its checks in full.
    [[gnu::noinline]] uint16_t exchange_frame(uint16_t mosi, const chip::SpiFrameFormat &format);
    // The frames that are not one whole byte in mode 1, MSB first, at a clock the part takes.
    [[gnu::noinline]] uint16_t exchange_bits(uint16_t mosi, const chip::SpiFrameFormat &format);
    // A command byte taken (its kind as the decoder's table gives it).
    [[gnu::noinline]] void decode(uint8_t b, unsigned command);
    // The rest of frame_start() when DRDY is low or a check is due.
    [[gnu::noinline]] void frame_start_checks(const chip::SpiFrameFormat &format, chip::Time now);
    // What the serial interface checks and rarely finds; out of the byte's path.
    [[gnu::cold, gnu::noinline]] void first_frame(chip::Time now);
    [[gnu::cold, gnu::noinline]] void time_out();
    [[gnu::cold, gnu::noinline]] void read_din_not_low(uint8_t b);
    [[gnu::cold, gnu::noinline]] void lost_in_reset_wait(uint8_t b);
    [[gnu::always_inline]] inline void load_output_register();
    // The replayed result in place of the model's, if `serve` has one.
    [[gnu::noinline]] void replay();
    [[gnu::noinline]] void write_register(unsigned address, uint8_t value);
    [[gnu::cold, gnu::noinline]] void check_clock(const chip::SpiFrameFormat &format);
    [[gnu::cold, gnu::noinline]] void check_read_straddle();

    chip::Scheduler &scheduler_;
    const BoardConditions &conditions_;
    chip::Rules &rules_;
    std::array<uint8_t, 4> regs_{};
    bool drdy_ = true;
    bool converting_ = false;
    // A register write that restarted a conversion, until START/SYNC, RESET or POWERDOWN
    // shows the firmware meant it.
    struct RegisterRestart {
        chip::Time at;
        unsigned address;
    };
    std::optional<RegisterRestart> unconfirmed_restart_;
    bool absent_ = false;
    uint64_t resets_ = 0;

    bool selected_ = false;
    // Serial timing as the converter sees it: chip-select edges, the frame being clocked and
    // the last clock edge of the frame before it.
    chip::Time selected_at_ = 0;
    chip::Time deselected_at_ = 0;
    bool deselected_once_ = false;
    bool framed_since_select_ = false;
    bool in_frame_ = false;
    chip::Time frame_edge_ = 0;  // first clock edge of the frame being clocked
    chip::Time last_edge_ = 0;   // last clock edge of the previous frame
    chip::Time half_period_ = 0; // of the frame being clocked
    uint64_t checked_sck_hz_ = 0;
    bool checked_skewed_ = false;
    // No command is taken before this time after a RESET.
    chip::Time reset_ready_ = 0;
    // First clock edge of the command being decoded, for the time-out.
    chip::Time command_edge_ = 0;
    // Command decoder: bits of the byte coming in, WREG data still expected.
    uint8_t in_shift_ = 0;
    int in_bits_ = 0;
    uint8_t out_byte_ = 0; // byte going out while in_bits_ > 0
    unsigned wreg_address_ = 0;
    unsigned wreg_left_ = 0;
    // Output shift register: result bytes or RREG replies still to go out.
    std::array<uint8_t, 4> out_{};
    unsigned out_len_ = 0;
    unsigned out_pos_ = 0;
    bool out_is_result_ = false;
    bool byte_is_read_ = false; // the byte coming in clocks out a result byte
    chip::Time read_edge_ = 0;  // first clock edge of the read under way
    bool read_straddled_ = false;
    chip::Time last_completion_ = 0;
    // The last noiseless result and what it was worked out from.
    struct Noiseless {
        bool valid = false;
        std::array<uint8_t, 4> registers{};
        BoardConditions conditions;
        int16_t result = 0;
    } noiseless_;
    // Output register and what the last read took from it.
    int16_t latest_ = 0;
    bool fresh_ = false;
    uint16_t served_ = 0;
    // Conversion timing.
    uint64_t index_ = 0;
    chip::Time period_ = 0; // conversion_period(regs_), worked out as the registers change
    // The next result and the data-ready pulse before it: one of each pending at most.
    chip::Scheduler::Slot completion_ =
        scheduler_.add_slot([](void *adc) { static_cast<Ads1120 *>(adc)->complete(); }, this);
    chip::Scheduler::Slot pulse_ =
        scheduler_.add_slot([](void *adc) { static_cast<Ads1120 *>(adc)->set_drdy(true); }, this);
};

} // namespace devices
