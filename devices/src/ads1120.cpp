#include "devices/ads1120.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace devices {

namespace {

using ads1120::kCmdPowerdown, ads1120::kCmdReset, ads1120::kCmdStart, ads1120::kCmdRdata,
    ads1120::kCmdRreg, ads1120::kCmdWreg;

// Register fields.
constexpr unsigned kMuxShift = 4;
constexpr unsigned kGainShift = 1;
constexpr uint8_t kCm = Ads1120::kReg1Continuous;
constexpr uint8_t kTs = 0x02;
constexpr unsigned kVrefShift = 6;
constexpr uint8_t kIdacMask = 0x07;
constexpr unsigned kI1muxShift = 5;
constexpr unsigned kI2muxShift = 2;
constexpr unsigned kIdacPinAin3 = 4; // AIN3/REFN1
constexpr unsigned kIdacPinRefp0 = 5;

constexpr double kTempStepCelsius = 0.03125;
constexpr double kFullScale = 32768.0;

// Excitation magnitudes of REG2 IDAC, in amperes.
constexpr std::array<double, 8> kIdacAmps = {0.0, 0.0, 50e-6, 100e-6, 250e-6, 500e-6, 1e-3, 1.5e-3};

// What a byte on DIN means to the decoder: decoded once for every value, so that a byte costs a
// lookup however it is taken.
enum Command : uint8_t { kNone, kPowerdown, kReset, kStart, kRdata, kRreg, kWreg };
struct CommandTable {
    Command of[256];
    constexpr CommandTable() : of{} {
        for (unsigned b = 0; b < 256; ++b) {
            Command c = kNone;
            if ((b & 0xFE) == kCmdPowerdown)
                c = kPowerdown;
            else if ((b & 0xFE) == kCmdReset)
                c = kReset;
            else if ((b & 0xFE) == kCmdStart)
                c = kStart;
            else if ((b & 0xF0) == kCmdRdata)
                c = kRdata;
            else if ((b & 0xF0) == kCmdRreg)
                c = kRreg;
            else if ((b & 0xF0) == kCmdWreg)
                c = kWreg;
            of[b] = c;
        }
    }
};
constexpr CommandTable kCommands;

Command command_of(uint8_t b) {
    return kCommands.of[b];
}
bool is_command(uint8_t b) {
    return command_of(b) != kNone;
}

uint32_t reverse_bits(uint32_t v, int bits) {
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i)
        r |= ((v >> i) & 1u) << (bits - 1 - i);
    return r;
}

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Standard normal value for one conversion: hashed, not drawn from a stream, so it does not
// depend on how many values were asked for before.
double gaussian(uint64_t seed, uint64_t resets, uint64_t index) {
    const uint64_t h1 = splitmix64(splitmix64(splitmix64(seed) ^ resets) ^ index);
    const uint64_t h2 = splitmix64(h1);
    const double u1 = static_cast<double>((h1 >> 11) + 1) * 0x1p-53; // (0, 1]
    const double u2 = static_cast<double>(h2 >> 11) * 0x1p-53;       // [0, 1)
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Whether two values hold the same bytes (a plain struct's copy made with memcpy).
template <typename T> bool same_bytes(const T &a, const T &b) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 4 == 0);
    using Word = std::conditional_t<sizeof(T) % 8 == 0, uint64_t, uint32_t>;
    Word differ = 0;
    for (size_t i = 0; i < sizeof(T); i += sizeof(Word)) {
        Word x, y;
        std::memcpy(&x, reinterpret_cast<const unsigned char *>(&a) + i, sizeof x);
        std::memcpy(&y, reinterpret_cast<const unsigned char *>(&b) + i, sizeof y);
        differ |= x ^ y;
    }
    return differ == 0;
}

int16_t to_code(double vin, double vref, double noise) {
    if (vref == 0.0)
        return vin > 0.0 ? 32767 : (vin < 0.0 ? -32768 : 0);
    const double code = vin / vref * kFullScale + noise;
    if (std::isnan(code))
        return 0;
    return static_cast<int16_t>(std::round(std::clamp(code, -32768.0, 32767.0)));
}

// Serial timing of the datasheet, in nanoseconds.
constexpr chip::Time kCsSetup = 50; // td(CSSC)
constexpr chip::Time kCsHold = 25;  // td(SCCS)
constexpr chip::Time kCsHigh = 50;  // tw(CSH)
constexpr double kSclkPeriod = 150; // tc(SC)
constexpr double kSclkHighLow = 60; // tw(SCH), tw(SCL)
constexpr double kDinSetup = 50;    // tsu(DI)
constexpr double kDinHold = 25;     // th(DI)
constexpr chip::Time kSpiTimeout =
    chip::cycles_to_time(Ads1120::kSpiTimeoutClocks, Ads1120::kClockHz);

} // namespace

const chip::Rule Ads1120::kRuleResetWait{
    "ads1120.reset-wait", "no command sooner than 50 us + 32 t(CLK) after RESET",
    "the datasheet does not say what the part does; the model takes the cautious reading: "
    "a command inside the window is lost"};
const chip::Rule Ads1120::kRuleCsSetup{"ads1120.cs-setup",
                                       "td(CSSC): CS low at least 50 ns before the first SCLK edge",
                                       "the model takes the frame as sent"};
const chip::Rule Ads1120::kRuleCsHold{
    "ads1120.cs-hold", "td(SCCS): CS stays low at least 25 ns after the last SCLK edge",
    "the model takes a whole frame as sent and drops one cut short"};
const chip::Rule Ads1120::kRuleCsHigh{"ads1120.cs-high", "tw(CSH): CS high at least 50 ns",
                                      "the model takes the new selection"};
const chip::Rule Ads1120::kRuleSclkPeriod{"ads1120.sclk-period", "SCLK period at least 150 ns",
                                          "the model samples one bit early in both directions"};
const chip::Rule Ads1120::kRuleSclkHighLow{"ads1120.sclk-high-low",
                                           "SCLK high and low at least 60 ns each",
                                           "the model samples one bit early in both directions"};
const chip::Rule Ads1120::kRuleDinSetupHold{
    "ads1120.din-setup-hold",
    "DIN stable 50 ns before and 25 ns after each SCLK falling edge (SPI mode 1)",
    "the model samples one bit early in both directions"};
const chip::Rule Ads1120::kRuleSpiTimeout{
    "ads1120.spi-timeout", "a command completes within 14000 t(MOD) of its first SCLK edge",
    "the part resets its serial interface, as the datasheet says: the command is dropped"};
const chip::Rule Ads1120::kRuleReadStraddle{
    "ads1120.read-straddle", "a result is read whole before the next one is ready",
    "the datasheet does not say; the model drops the half-read result and shifts out the new "
    "one from its MSB"};
const chip::Rule Ads1120::kRuleReadDin{
    "ads1120.read-din", "DIN held low while a result is shifted out",
    "a command is decoded on its 8-bit boundary, as the datasheet says; other bytes are "
    "ignored"};
// A write during a conversion restarts it, as the datasheet says. The firmware means that
// restart when START/SYNC (or RESET or POWERDOWN) follows before the restarted conversion
// ends, as after a RESET that did not get through; a result that comes first was
// converted under settings the firmware may not know it has.
const chip::Rule Ads1120::kRuleWriteWhileConverting{
    "ads1120.write-while-converting",
    "a register write during a conversion is followed by START/SYNC before the next result",
    "the conversion restarts with the new settings, as the datasheet says"};

Ads1120::Ads1120(chip::Scheduler &scheduler, const BoardConditions &conditions, chip::Rules &rules)
    : scheduler_(scheduler), conditions_(conditions), rules_(rules) {
    power_on();
}

void Ads1120::power_on() {
    stop();
    unconfirmed_restart_.reset();
    regs_ = {0, 0, 0, 0};
    period_ = conversion_period(regs_);
    reset_decoder();
    latest_ = 0;
    fresh_ = false;
    served_ = 0;
    index_ = 0;
    set_drdy(true);
}

void Ads1120::reset_decoder() {
    in_shift_ = 0;
    in_bits_ = 0;
    wreg_left_ = 0;
    out_len_ = out_pos_ = 0;
}

void Ads1120::set_drdy(bool level) {
    if (drdy_ == level)
        return;
    drdy_ = level;
    if (on_drdy)
        on_drdy(on_drdy_context, level);
}

void Ads1120::select(bool selected) {
    if (selected == selected_)
        return;
    const chip::Time now = scheduler_.now();
    if (!absent_ && selected && deselected_once_ && now - deselected_at_ < kCsHigh)
        rules_.report(kRuleCsHigh, now, ">= " + chip::duration_text(kCsHigh),
                      chip::duration_text(now - deselected_at_));
    if (!absent_ && !selected && in_frame_)
        rules_.report(kRuleCsHold, now,
                      ">= " + chip::duration_text(kCsHold) + " after the last edge",
                      "CS high inside a frame");
    else if (!absent_ && !selected && framed_since_select_ && now - last_edge_ < kCsHold)
        rules_.report(kRuleCsHold, now, ">= " + chip::duration_text(kCsHold),
                      chip::duration_text(now - last_edge_));
    if (selected) {
        selected_at_ = now;
        framed_since_select_ = false;
    } else {
        deselected_at_ = now;
        deselected_once_ = true;
        in_frame_ = false;
        reset_decoder();
    }
    selected_ = selected;
}

void Ads1120::frame_start(const chip::SpiFrameFormat &format) {
    if (absent_ || !selected_)
        return;
    const chip::Time now = scheduler_.now();
    in_frame_ = true;
    frame_edge_ = now;
    // Mostly nothing more: DRDY high already, the clock as checked before.
    if (!drdy_ || !framed_since_select_ || format.sck_hz != checked_sck_hz_ ||
        (format.cpol || !format.cpha) != checked_skewed_)
        frame_start_checks(format, now);
}

void Ads1120::frame_start_checks(const chip::SpiFrameFormat &format, chip::Time now) {
    // DRDY goes high at the first SCLK rising edge after it fell. The pulse before the next
    // result is then one it already shows: it need not be kept.
    if (!drdy_) {
        scheduler_.disarm(pulse_);
        set_drdy(true);
    }
    if (!framed_since_select_)
        first_frame(now);
    if (format.sck_hz != checked_sck_hz_ || (format.cpol || !format.cpha) != checked_skewed_)
        check_clock(format);
}

void Ads1120::first_frame(chip::Time now) {
    framed_since_select_ = true;
    if (now - selected_at_ < kCsSetup)
        rules_.report(kRuleCsSetup, now, ">= " + chip::duration_text(kCsSetup),
                      chip::duration_text(now - selected_at_));
}

void Ads1120::check_clock(const chip::SpiFrameFormat &format) {
    checked_sck_hz_ = format.sck_hz;
    checked_skewed_ = format.cpol || !format.cpha;
    half_period_ = format.sck_hz ? chip::kSecond / (2 * format.sck_hz) : 0;
    if (format.sck_hz == 0)
        return;
    const chip::Time now = scheduler_.now();
    // The chip's SPI clock has a 50 % duty cycle: high and low are half a period each.
    const double period = 1e9 / static_cast<double>(format.sck_hz);
    if (period < kSclkPeriod)
        rules_.report(kRuleSclkPeriod, now, ">= " + chip::duration_text(kSclkPeriod),
                      chip::duration_text(period));
    if (period / 2 < kSclkHighLow)
        rules_.report(kRuleSclkHighLow, now, ">= " + chip::duration_text(kSclkHighLow) + " each",
                      chip::duration_text(period / 2) + " each");
    const std::string required =
        "setup >= " + chip::duration_text(kDinSetup) + ", hold >= " + chip::duration_text(kDinHold);
    if (checked_skewed_) {
        // In any other mode the master changes DIN on the edge the converter samples on.
        const int mode = (format.cpol ? 2 : 0) + (format.cpha ? 1 : 0);
        rules_.report(kRuleDinSetupHold, now, required,
                      "setup 0 ns in SPI mode " + std::to_string(mode));
    } else if (period / 2 < kDinSetup || period / 2 < kDinHold) {
        // Mode 1: the master changes DIN on the rising edge, half a period from each falling
        // edge.
        rules_.report(kRuleDinSetupHold, now, required,
                      "setup and hold " + chip::duration_text(period / 2));
    }
}

void Ads1120::set_absent(bool absent) {
    if (absent == absent_)
        return;
    if (absent) {
        stop();
        reset_decoder();
        set_drdy(true);
    } else {
        power_on();
    }
    absent_ = absent;
}

// ---- Conversions ----

uint64_t Ads1120::conversion_clocks(const std::array<uint8_t, 4> &registers) {
    return ads1120::conversion_clocks(registers[1]);
}

void Ads1120::stop() {
    scheduler_.disarm(completion_);
    scheduler_.disarm(pulse_);
    converting_ = false;
}

void Ads1120::start_conversions() {
    stop();
    converting_ = true;
    schedule_completion(chip::cycles_to_time(kStartDelayClocks + conversion_clocks(), kClockHz));
}

void Ads1120::schedule_completion(chip::Time delay) {
    // Every rate's conversion is longer than the pulse, so the pulse is never due before now.
    static_assert(
        [] {
            for (unsigned reg1 = 0; reg1 < 256; ++reg1)
                if (ads1120::conversion_clocks(static_cast<uint8_t>(reg1)) <= kDrdyPulseClocks)
                    return false;
            return true;
        }(),
        "a conversion shorter than the data-ready pulse");
    const chip::Time pulse = chip::cycles_to_time(kDrdyPulseClocks, kClockHz);
    // The later first: the pulse then goes in front of it (the armed slots wait latest first)
    // without moving it. The two never have the same time: the order of the arms decides nothing
    // else.
    scheduler_.arm_in(completion_, delay);
    scheduler_.arm_in(pulse_, delay - pulse);
}

void Ads1120::complete() {
    const double noise = conditions_.noise_lsb > 0.0
                             ? conditions_.noise_lsb * gaussian(conditions_.seed, resets_, index_)
                             : 0.0;
    if (unconfirmed_restart_)
        restart_unconfirmed();
    latest_ = conditions_.noise_lsb > 0.0 ? result(noise) : noiseless_result();
    fresh_ = true;
    last_completion_ = scheduler_.now();
    if (out_is_result_ && out_pos_ > 0 && out_pos_ < out_len_)
        check_read_straddle();
    // New data replace a result half shifted out, so the next read starts at its MSB.
    if (out_is_result_)
        out_len_ = out_pos_ = 0;
    ++index_;
    set_drdy(false);
    if (regs_[1] & kCm)
        schedule_completion(period_);
    else
        converting_ = false;
}

void Ads1120::restart_unconfirmed() {
    rules_.report(kRuleWriteWhileConverting, unconfirmed_restart_->at,
                  "START/SYNC before the next result",
                  "register " + std::to_string(unconfirmed_restart_->address) +
                      " written while converting, result " +
                      chip::duration_text(scheduler_.now() - unconfirmed_restart_->at) +
                      " later without START/SYNC");
    unconfirmed_restart_.reset();
}

double Ads1120::excitation_amps() const {
    const double magnitude = kIdacAmps[regs_[2] & kIdacMask];
    const auto excites = [](unsigned pin) { return pin == kIdacPinAin3 || pin == kIdacPinRefp0; };
    const unsigned sources = (excites((regs_[3] >> kI1muxShift) & 7) ? 1u : 0u) +
                             (excites((regs_[3] >> kI2muxShift) & 7) ? 1u : 0u);
    return magnitude * sources;
}

int16_t Ads1120::ideal_result() const {
    return result(0.0);
}

// Without noise a result follows from the registers and the board's conditions alone: worked
// out again only when one of them changed since the last.
int16_t Ads1120::noiseless_result() {
    if (!noiseless_.valid || !same_bytes(noiseless_.registers, regs_) ||
        !same_bytes(noiseless_.conditions, conditions_)) {
        std::memcpy(&noiseless_.conditions, &conditions_, sizeof conditions_);
        noiseless_.registers = regs_;
        noiseless_.result = result(0.0);
        noiseless_.valid = true;
    }
    return noiseless_.result;
}

int16_t Ads1120::result(double noise) const {
    const BoardConditions &c = conditions_;
    if (regs_[1] & kTs) {
        // 14-bit two's complement, left-justified.
        const double steps =
            std::clamp(std::round(c.die_celsius / kTempStepCelsius + noise), -8192.0, 8191.0);
        return static_cast<int16_t>(static_cast<int>(steps) * 4);
    }
    const Nodes n = node_voltages(c, excitation_amps());
    double vref = 0.0;
    switch ((regs_[2] >> kVrefShift) & 3) {
    case 0:
        vref = c.internal_ref_volt;
        break;
    case 1:
        vref = n.refp0 - n.refn0;
        break;
    case 2:
        vref = n.ain0 - n.ain3; // REFP1 is AIN0, REFN1 is AIN3
        break;
    default:
        vref = n.avdd;
        break;
    }
    double vin = 0.0;
    switch ((regs_[0] >> kMuxShift) & 0xF) {
    case 0x0:
        vin = n.ain0 - n.ain1;
        break;
    case 0x1:
        vin = n.ain0 - n.ain2;
        break;
    case 0x2:
        vin = n.ain0 - n.ain3;
        break;
    case 0x3:
        vin = n.ain1 - n.ain2;
        break;
    case 0x4:
        vin = n.ain1 - n.ain3;
        break;
    case 0x5:
        vin = n.ain2 - n.ain3;
        break;
    case 0x6:
        vin = n.ain1 - n.ain0;
        break;
    case 0x7:
        vin = n.ain3 - n.ain2;
        break;
    case 0x8:
        vin = n.ain0;
        break;
    case 0x9:
        vin = n.ain1;
        break;
    case 0xA:
        vin = n.ain2;
        break;
    case 0xB:
        vin = n.ain3;
        break;
    case 0xC:
        vin = vref / 4.0;
        vref = c.internal_ref_volt;
        break;
    case 0xD:
        vin = n.avdd / 4.0;
        vref = c.internal_ref_volt;
        break;
    default: // shorted to mid-supply, and the reserved code
        vin = 0.0;
        break;
    }
    const double gain = static_cast<double>(1u << ((regs_[0] >> kGainShift) & 7));
    return to_code(vin * gain, vref, noise);
}

// ---- Serial interface ----

uint16_t Ads1120::exchange(uint16_t mosi, const chip::SpiFrameFormat &format) {
    // The usual frame: its first edge clocked (the part selected then), one whole byte in step
    // with the decoder, no register bytes of a WREG to come (so no command half taken to time
    // out), as the general path below would take it. Mostly a byte of a result read.
    const bool whole_byte = in_frame_ && in_bits_ == 0 && wreg_left_ == 0 && !absent_ &&
                            format.bits == 8 && !format.cpol && format.cpha &&
                            format.sck_hz <= kMaxSckHz && !format.lsb_first;
    if (whole_byte && mosi == 0x00) {
        in_frame_ = false;
        last_edge_ = scheduler_.now() - half_period_;
        return out_byte_ = zero_byte();
    }
    return whole_byte ? exchange_byte(static_cast<uint8_t>(mosi)) : exchange_frame(mosi, format);
}

uint16_t Ads1120::exchange_byte(uint8_t byte) {
    in_frame_ = false;
    last_edge_ = scheduler_.now() - half_period_;
    out_byte_ = out_byte(is_command(byte));
    in_shift_ = byte;
    end_byte(byte);
    return out_byte_;
}

uint16_t Ads1120::exchange_frame(uint16_t mosi, const chip::SpiFrameFormat &format) {
    if (absent_ || !selected_)
        return static_cast<uint16_t>((1u << std::clamp(format.bits, 1, 16)) - 1u);

    if (!in_frame_)
        frame_start(format); // a bench that clocks no edges: the frame starts and ends now
    in_frame_ = false;
    if ((in_bits_ != 0 || wreg_left_ != 0) && frame_edge_ - command_edge_ > kSpiTimeout)
        time_out();
    last_edge_ = scheduler_.now() - half_period_;

    if (format.bits == 8 && in_bits_ == 0 && !format.cpol && format.cpha &&
        format.sck_hz <= kMaxSckHz && !format.lsb_first) {
        // The usual case: one whole byte in step with the decoder, as the bit loop would take
        // it.
        const uint8_t byte = static_cast<uint8_t>(mosi);
        out_byte_ = begin_byte(byte);
        in_shift_ = byte;
        end_byte(byte);
        return out_byte_;
    }
    return exchange_bits(mosi, format);
}

void Ads1120::time_out() {
    rules_.report(kRuleSpiTimeout, command_edge_ + kSpiTimeout,
                  "complete within " + chip::duration_text(kSpiTimeout),
                  "incomplete after " + chip::duration_text(frame_edge_ - command_edge_));
    reset_decoder();
}

// A frame of any size, bit order and clock mode, bit by bit against the decoder's bytes.
uint16_t Ads1120::exchange_bits(uint16_t mosi, const chip::SpiFrameFormat &format) {
    const int bits = std::clamp(format.bits, 1, 16);
    const uint32_t mask = (1u << bits) - 1u;
    const bool skewed = format.cpol || !format.cpha || format.sck_hz > kMaxSckHz;
    uint32_t in = mosi & mask;
    if (format.lsb_first)
        in = reverse_bits(in, bits);
    if (skewed)
        in = (in << 1) & mask;

    uint32_t out = 0;
    for (int i = bits - 1; i >= 0; --i) {
        if (in_bits_ == 0) {
            // The byte starting here is known in full only if it ends in this frame.
            std::optional<uint8_t> whole;
            if (i >= 7)
                whole = static_cast<uint8_t>((in >> (i - 7)) & 0xFF);
            out_byte_ = begin_byte(whole);
        }
        out = (out << 1) | ((out_byte_ >> (7 - in_bits_)) & 1u);
        in_shift_ = static_cast<uint8_t>((in_shift_ << 1) | ((in >> i) & 1u));
        if (++in_bits_ == 8) {
            in_bits_ = 0;
            end_byte(in_shift_);
        }
    }

    if (skewed)
        out = (out << 1) & mask;
    if (format.lsb_first)
        out = reverse_bits(out, bits);
    return static_cast<uint16_t>(out);
}

uint8_t Ads1120::begin_byte(std::optional<uint8_t> mosi) {
    return out_byte(mosi && is_command(*mosi));
}

inline uint8_t Ads1120::out_byte(bool command) {
    if (wreg_left_ == 0)
        command_edge_ = frame_edge_;
    if (out_pos_ < out_len_) {
        byte_is_read_ = out_is_result_;
        if (out_is_result_ && out_pos_ == 0) {
            read_edge_ = frame_edge_;
            read_straddled_ = false;
        }
        return out_[out_pos_++];
    }
    if (wreg_left_ != 0 || command) {
        byte_is_read_ = false;
        return static_cast<uint8_t>(served_ >> 8);
    }
    load_output_register();
    read_edge_ = frame_edge_;
    read_straddled_ = false;
    byte_is_read_ = true;
    return out_[out_pos_++];
}

// What out_byte() and end_byte() do for a byte of DIN held low, the bytes of every result read:
// no command, nothing for the decoder, the next byte of the output register out.
inline uint8_t Ads1120::zero_byte() {
    in_shift_ = 0;
    byte_is_read_ = false;
    command_edge_ = frame_edge_;
    if (out_pos_ >= out_len_) { // a read starts: its first byte, the read not over with it
        if (fresh_ && serve)
            return replayed_first_byte();
        load_output_register();
        read_edge_ = frame_edge_;
        read_straddled_ = false;
        return out_[out_pos_++];
    }
    if (!out_is_result_)
        return out_[out_pos_++]; // an RREG reply
    if (out_pos_ == 0) {
        read_edge_ = frame_edge_;
        read_straddled_ = false;
    }
    const uint8_t out = out_[out_pos_++];
    if (out_pos_ == out_len_ && last_completion_ > read_edge_)
        return straddled_byte(out);
    return out;
}

// zero_byte()'s rare turns, out of line and last, so that its usual bytes need no stack.
uint8_t Ads1120::replayed_first_byte() {
    load_output_register();
    read_edge_ = frame_edge_;
    read_straddled_ = false;
    return out_[out_pos_++];
}

uint8_t Ads1120::straddled_byte(uint8_t out) {
    check_read_straddle();
    return out;
}

void Ads1120::replay() {
    if (const auto replayed = serve(regs_))
        served_ = *replayed;
}

void Ads1120::check_read_straddle() {
    if (read_straddled_)
        return;
    read_straddled_ = true;
    rules_.report(kRuleReadStraddle, last_completion_, "read ends before the next result",
                  "new result " + chip::duration_text(last_completion_ - read_edge_) +
                      " after the read began");
}

inline void Ads1120::load_output_register() {
    if (fresh_) {
        fresh_ = false;
        served_ = static_cast<uint16_t>(latest_);
        if (serve)
            replay();
    }
    out_ = {static_cast<uint8_t>(served_ >> 8), static_cast<uint8_t>(served_ & 0xFF), 0, 0};
    out_len_ = 2;
    out_pos_ = 0;
    out_is_result_ = true;
}

void Ads1120::write_register(unsigned address, uint8_t value) {
    if (address > 3)
        return;
    regs_[address] = value;
    period_ = conversion_period(regs_);
    if (converting_) {
        if (!unconfirmed_restart_)
            unconfirmed_restart_ = RegisterRestart{scheduler_.now(), address};
        start_conversions(); // restart with the new settings
    }
}

inline void Ads1120::end_byte(uint8_t b) {
    if (byte_is_read_) {
        byte_is_read_ = false;
        if (b != 0x00)
            read_din_not_low(b);
        if (out_is_result_ && out_pos_ == out_len_ && last_completion_ > read_edge_)
            check_read_straddle();
    }
    const Command command = command_of(b);
    if (frame_edge_ < reset_ready_ && (wreg_left_ != 0 || command != kNone)) {
        lost_in_reset_wait(b);
        return;
    }
    if (wreg_left_ != 0) {
        write_register(wreg_address_++, b);
        --wreg_left_;
        return;
    }
    // Anything else is no command.
    if (command != kNone)
        decode(b, command);
}

void Ads1120::read_din_not_low(uint8_t b) {
    rules_.report(kRuleReadDin, scheduler_.now(), "0x00", chip::byte_text(b));
}

void Ads1120::lost_in_reset_wait(uint8_t b) {
    const chip::Time reset = reset_ready_ - kResetWait;
    rules_.report(kRuleResetWait, frame_edge_, ">= " + chip::duration_text(kResetWait),
                  chip::duration_text(frame_edge_ - reset) + " (" + chip::byte_text(b) + " lost)");
}

void Ads1120::decode(uint8_t b, unsigned command) {
    const unsigned rr = (b >> 2) & 3;
    const unsigned count = (b & 3) + 1u;
    if (on_command)
        on_command(b);
    switch (command) {
    case kReset:
        ++resets_;
        power_on();
        // Counted from the command's last clock edge.
        reset_ready_ = scheduler_.now() - half_period_ + kResetWait;
        break;
    case kStart:
        // In single-shot mode START/SYNC gives one conversion (start_conversions stops after
        // it), as the datasheet allows.
        unconfirmed_restart_.reset();
        index_ = 0;
        start_conversions();
        break;
    case kPowerdown:
        unconfirmed_restart_.reset();
        stop();
        break;
    case kRdata:
        load_output_register();
        break;
    case kRreg:
        out_len_ = 0;
        out_is_result_ = false;
        for (unsigned a = rr; a < rr + count && a <= 3; ++a)
            out_[out_len_++] = regs_[a];
        out_pos_ = 0;
        break;
    case kWreg:
        wreg_address_ = rr;
        wreg_left_ = count;
        break;
    }
}

} // namespace devices
