/*
 * Plays the converter's side of the SPI bus against board time. Frames from the master are cut
 * into bytes; the outgoing byte is chosen as a byte begins, and a command takes effect once its
 * last bit is in. Register writes and START drive a pair of scheduler events per conversion, one
 * raising DRDY and one storing a result computed from the board's node voltages and lowering DRDY.
 * Reads take that stored result, or a replayed one, through a small output buffer shared with
 * register reads. Deselecting the chip clears the decoder but leaves conversions running.
 */
#include "board/ads1120.h"

#include <algorithm>
#include <cmath>

namespace board {

namespace {

// Commands (upper bits; the low bits are don't-care or operands).
constexpr uint8_t kCmdPowerdown = 0x02;
constexpr uint8_t kCmdReset = 0x06;
constexpr uint8_t kCmdStart = 0x08;
constexpr uint8_t kCmdRdata = 0x10;
constexpr uint8_t kCmdRreg = 0x20;
constexpr uint8_t kCmdWreg = 0x40;

// Register fields.
constexpr unsigned kMuxShift = 4;
constexpr unsigned kGainShift = 1;
constexpr unsigned kDrShift = 5;
constexpr unsigned kOpModeShift = 3;
constexpr uint8_t kCm = 0x04;
constexpr uint8_t kTs = 0x02;
constexpr unsigned kVrefShift = 6;
constexpr uint8_t kIdacMask = 0x07;
constexpr unsigned kI1muxShift = 5;
constexpr unsigned kI2muxShift = 2;
constexpr unsigned kIdacPinAin3 = 4; // AIN3/REFN1
constexpr unsigned kIdacPinRefp0 = 5;

constexpr double kTempStepCelsius = 0.03125;
constexpr double kFullScale = 32768.0;

// Register images of the firmware's seven modes, mode 1 first.
constexpr std::array<std::array<uint8_t, 4>, 7> kModeImages = {{
    {0x05, 0x04, 0x46, 0x80},
    {0xA5, 0x04, 0x46, 0x80},
    {0x91, 0x04, 0x06, 0x80},
    {0x81, 0x04, 0x06, 0x80},
    {0xA1, 0x06, 0x06, 0x80},
    {0xD1, 0x04, 0x06, 0x80},
    {0xC1, 0x04, 0x46, 0x80},
}};

// Excitation magnitudes of REG2 IDAC, in amperes.
constexpr std::array<double, 8> kIdacAmps = {0.0, 0.0, 50e-6, 100e-6, 250e-6, 500e-6, 1e-3, 1.5e-3};

// Normal-mode data rates of REG1 DR; the reserved code runs at the fastest rate.
constexpr std::array<uint64_t, 8> kNormalSps = {20, 45, 90, 175, 330, 600, 1000, 1000};

// Must accept the same patterns as end_byte(), because begin_byte() uses it to tell a command from
// plain clocking. Low bits are ignored: 0x43 masks to 0x40 and counts as WREG.
bool is_command(uint8_t b) {
    return (b & 0xFE) == kCmdPowerdown || (b & 0xFE) == kCmdReset || (b & 0xFE) == kCmdStart ||
           (b & 0xF0) == kCmdRdata || (b & 0xF0) == kCmdRreg || (b & 0xF0) == kCmdWreg;
}

// Mirrors only the low `bits` bits, so 0x06 over 8 bits becomes 0x60.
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
    // The hashes are nested so that seed, reset count and conversion index each change the value
    // on their own; a plain XOR of the three would let different combinations coincide.
    const uint64_t h1 = splitmix64(splitmix64(splitmix64(seed) ^ resets) ^ index);
    const uint64_t h2 = splitmix64(h1);
    // The added 1 keeps u1 above zero, where the logarithm below would be infinite.
    const double u1 = static_cast<double>((h1 >> 11) + 1) * 0x1p-53; // (0, 1]
    const double u2 = static_cast<double>(h2 >> 11) * 0x1p-53;       // [0, 1)
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

int16_t to_code(double vin, double vref, double noise) {
    // With no reference the ratio is undefined, so the code goes to the rail of the input's sign,
    // or to 0 for a zero input.
    if (vref == 0.0)
        return vin > 0.0 ? 32767 : (vin < 0.0 ? -32768 : 0);
    const double code = vin / vref * kFullScale + noise;
    if (std::isnan(code))
        return 0;
    // Clamping comes before the cast because converting an out-of-range double to int16_t is
    // undefined. An input of half the reference gives 16384 without noise.
    return static_cast<int16_t>(std::round(std::clamp(code, -32768.0, 32767.0)));
}

} // namespace

Ads1120::Ads1120(Scheduler &scheduler, const BoardConditions &conditions)
    : scheduler_(scheduler), conditions_(conditions) {
    power_on();
}

// Clears registers, decoder, results and the conversion index. The reset count and the replay
// queues survive, so a RESET command gives new noise and replay goes on where it was.
void Ads1120::power_on() {
    stop();
    regs_ = {0, 0, 0, 0};
    reset_decoder();
    latest_ = 0;
    fresh_ = false;
    served_ = 0;
    index_ = 0;
    set_drdy(true);
}

// served_ is left alone: it holds the last result handed out, which can be read again after a new
// select.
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
        on_drdy(level);
}

void Ads1120::select(bool selected) {
    if (selected_ && !selected)
        reset_decoder();
    selected_ = selected;
}

void Ads1120::set_absent(bool absent) {
    if (absent == absent_)
        return;
    if (absent) {
        stop();
        reset_decoder();
        set_drdy(true);
    } else {
        // The chip comes back with zeroed registers and no conversion running, so the firmware has
        // to configure it again.
        power_on();
    }
    absent_ = absent;
}

// All four registers must match an image exactly; any other setting is mode 0, for which nothing
// is replayed.
int Ads1120::mode() const {
    for (size_t i = 0; i < kModeImages.size(); ++i)
        if (regs_ == kModeImages[i])
            return static_cast<int>(i) + 1;
    return 0;
}

void Ads1120::queue_replay(int mode, uint16_t result) {
    if (mode >= 1 && mode <= 7)
        replay_[static_cast<size_t>(mode)].push_back(result);
}

// ---- Conversions ----

uint64_t Ads1120::conversion_clocks() const {
    // REG1 = 0x04 has rate code 0 and operating mode 0, giving kClockHz / 20 clocks.
    const uint64_t sps = kNormalSps[(regs_[1] >> kDrShift) & 7];
    const uint64_t normal = kClockHz / sps;
    switch ((regs_[1] >> kOpModeShift) & 3) {
    case 1: // duty cycle: a quarter of the rate
        return normal * 4;
    case 2: // turbo: twice the rate
        return normal / 2;
    default:
        return normal;
    }
}

void Ads1120::stop() {
    // Zero means no event is pending; the scheduler's ids start at 1.
    if (completion_id_)
        scheduler_.cancel(completion_id_);
    if (pulse_id_)
        scheduler_.cancel(pulse_id_);
    completion_id_ = pulse_id_ = 0;
    converting_ = false;
}

void Ads1120::start_conversions() {
    stop();
    converting_ = true;
    // Only the first conversion after a start or restart pays the start delay; complete()
    // schedules the following ones without it.
    schedule_completion(scheduler_.now() +
                        cycles_to_time(kStartDelayClocks + conversion_clocks(), kClockHz));
}

void Ads1120::schedule_completion(Time t) {
    const Time pulse = cycles_to_time(kDrdyPulseClocks, kClockHz);
    // If nobody read the previous result, DRDY is still low. Raising it shortly before completion
    // gives the new result a falling edge, since set_drdy() ignores a level that does not change.
    pulse_id_ = scheduler_.at(t - pulse, [this] {
        pulse_id_ = 0;
        set_drdy(true);
    });
    completion_id_ = scheduler_.at(t, [this] {
        // Cleared before complete(), which may store the id of the next conversion here.
        completion_id_ = 0;
        complete();
    });
}

void Ads1120::complete() {
    const double noise = conditions_.noise_lsb > 0.0
                             ? conditions_.noise_lsb * gaussian(conditions_.seed, resets_, index_)
                             : 0.0;
    latest_ = result(noise);
    fresh_ = true;
    // New data replace a result half shifted out, so the next read starts at its MSB.
    if (out_is_result_)
        out_len_ = out_pos_ = 0;
    ++index_;
    // DRDY falls after the result is stored, so a listener that reads at once gets the new one.
    set_drdy(false);
    if (regs_[1] & kCm)
        schedule_completion(scheduler_.now() + cycles_to_time(conversion_clocks(), kClockHz));
    else
        converting_ = false;
}

double Ads1120::excitation_amps() const {
    const double magnitude = kIdacAmps[regs_[2] & kIdacMask];
    const auto excites = [](unsigned pin) { return pin == kIdacPinAin3 || pin == kIdacPinRefp0; };
    // Both sources may feed the same pin, and their currents add. REG2 = 0x46 with REG3 = 0x80
    // selects 1 mA and routes one source to AIN3, so 1 mA flows.
    const unsigned sources = (excites((regs_[3] >> kI1muxShift) & 7) ? 1u : 0u) +
                             (excites((regs_[3] >> kI2muxShift) & 7) ? 1u : 0u);
    return magnitude * sources;
}

int16_t Ads1120::ideal_result() const {
    return result(0.0);
}

int16_t Ads1120::result(double noise) const {
    const BoardConditions &c = conditions_;
    // Temperature mode bypasses multiplexer, gain and reference. At 25 degrees there are 800
    // steps, and the shift by two bits makes the result 3200.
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
        // The input is derived from the selected reference before the internal one replaces it as
        // the scale; swapping these lines would measure the internal reference against itself.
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
    // The gain field is a power of two: REG0 = 0x05 holds 2 there, a gain of 4.
    const double gain = static_cast<double>(1u << ((regs_[0] >> kGainShift) & 7));
    return to_code(vin * gain, vref, noise);
}

// ---- Serial interface ----

uint16_t Ads1120::exchange(uint16_t mosi, const SpiFrameFormat &format) {
    const int bits = std::clamp(format.bits, 1, 16);
    const uint32_t mask = (1u << bits) - 1u;
    // An absent or deselected chip reads as all ones, and the decoder does not see the frame.
    if (absent_ || !selected_)
        return static_cast<uint16_t>(mask);

    const Time now = scheduler_.now();
    static constexpr Time kSpiTimeout = cycles_to_time(kSpiTimeoutClocks, kClockHz);
    // A gap inside a byte or between WREG operands abandons the command. A result waiting between
    // whole bytes is not affected.
    if ((in_bits_ != 0 || wreg_left_ != 0) && now - last_frame_ > kSpiTimeout)
        reset_decoder();
    last_frame_ = now;

    // A wrong clock mode or too fast a clock is modelled as every bit landing one place early:
    // START, 0x08, is then decoded as 0x10, RDATA.
    const bool skewed = format.cpol || !format.cpha || format.sck_hz > kMaxSckHz;
    if (bits == 8 && in_bits_ == 0 && !skewed && !format.lsb_first) {
        // The usual case: one whole byte in step with the decoder, as the bit loop below would
        // take it.
        const uint8_t byte = static_cast<uint8_t>(mosi);
        out_byte_ = begin_byte(byte);
        in_shift_ = byte;
        end_byte(byte);
        return out_byte_;
    }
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
            // A 12-bit frame starts a whole byte at i = 11 and a partial one at i = 3; the partial
            // one is passed on as unknown and finished by the next frame.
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

// Picks the reply before the incoming byte has been acted on, so the answer to a command starts
// with the byte after it.
uint8_t Ads1120::begin_byte(std::optional<uint8_t> mosi) {
    // DRDY goes high on the first clock after it fell.
    set_drdy(true);
    // Queued bytes go out first, even while a new command is coming in.
    if (out_pos_ < out_len_)
        return out_[out_pos_++];
    const bool carries_command = wreg_left_ != 0 || (mosi && is_command(*mosi));
    if (carries_command)
        return static_cast<uint8_t>(served_ >> 8);
    // Clocking without a command reads the result directly. With 0x1234 served, bytes of 0x00
    // return 0x12, 0x34, then 0x12 again.
    load_output_register();
    return out_[out_pos_++];
}

void Ads1120::load_output_register() {
    // A replayed value is used up once per conversion, not per read; reading again before new data
    // repeats served_.
    if (fresh_) {
        fresh_ = false;
        const int m = mode();
        auto &queue = replay_[static_cast<size_t>(m)];
        if (m != 0 && !queue.empty()) {
            served_ = queue.front();
            queue.pop_front();
        } else {
            served_ = static_cast<uint16_t>(latest_);
        }
    }
    out_ = {static_cast<uint8_t>(served_ >> 8), static_cast<uint8_t>(served_ & 0xFF), 0, 0};
    out_len_ = 2;
    out_pos_ = 0;
    out_is_result_ = true;
}

void Ads1120::write_register(unsigned address, uint8_t value) {
    // A WREG running past the last register has its surplus operands counted but dropped.
    if (address > 3)
        return;
    regs_[address] = value;
    if (converting_)
        start_conversions(); // restart with the new settings
}

void Ads1120::end_byte(uint8_t b) {
    // Operands are taken before any decoding, since register data can look like a command: 0x06 is
    // both a REG2 value in the mode images and RESET.
    if (wreg_left_ != 0) {
        write_register(wreg_address_++, b);
        --wreg_left_;
        return;
    }
    // In 0x48 the start register is 2 and the count is 1.
    const unsigned rr = (b >> 2) & 3;
    const unsigned count = (b & 3) + 1u;
    if ((b & 0xFE) == kCmdReset) {
        ++resets_;
        power_on();
    } else if ((b & 0xFE) == kCmdStart) {
        // Noise depends on the index, so each START within one reset repeats the same noise
        // sequence.
        index_ = 0;
        start_conversions();
    } else if ((b & 0xFE) == kCmdPowerdown) {
        stop();
    } else if ((b & 0xF0) == kCmdRdata) {
        load_output_register();
    } else if ((b & 0xF0) == kCmdRreg) {
        out_len_ = 0;
        // Marks the buffer as register data, so a conversion completing during the read does not
        // discard it.
        out_is_result_ = false;
        for (unsigned a = rr; a < rr + count && a <= 3; ++a)
            out_[out_len_++] = regs_[a];
        out_pos_ = 0;
    } else if ((b & 0xF0) == kCmdWreg) {
        wreg_address_ = rr;
        wreg_left_ = count;
    }
    // Anything else is no command.
}

} // namespace board
