// SPI1 as the master: control registers, 4-frame FIFOs, frames timed at the programmed bit
// clock, hardware NSS output. Each frame is exchanged with the attached device when its last
// bit has been clocked; the controller knows nothing else of the device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "chip/peripheral.h"
#include "chip/rcc.h"
#include "chip/rules.h"
#include "chip/spi_device.h"
#include "chip/stm32f030_regs.h"
#include "chip/time.h"

namespace chip {

class Spi : public Peripheral {
  public:
    Spi(Scheduler &scheduler, const Rcc &rcc, Rules &rules);

    // The requirements of the reference manual this model checks.
    static const Rule kRuleClockOff, kRuleConfigWhileEnabled, kRuleDsFrxth, kRuleDrWidth,
        kRuleReserved;

    std::optional<uint32_t> read(uint32_t offset, unsigned size) override;
    std::optional<uint32_t> peek(uint32_t offset, unsigned size) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;
    bool moves(uint32_t offset) const override;
    WordReader word_reader(uint32_t offset) const override;
    RegisterWriter register_writer(uint32_t offset) const override;
    WordReader byte_reader(uint32_t offset) const override;

    void attach(SpiDevice *device) { device_ = device; }
    // `pclk_hz` clocks the baud-rate generator.
    void set_pclk(uint64_t pclk_hz);

    // Asked of every frame written to DR, with whether the master is enabled; true then
    // makes it fail with a mode fault (the controller drops out of master mode and disables
    // itself, as when another master pulls NSS low): MODF set, MSTR and SPE cleared, the
    // frames not yet sent dropped, a frame being shifted cut off unexchanged. A plain function
    // with its context, as it is asked for every frame.
    using WriteHook = bool (*)(void *context, uint16_t mosi, bool master);
    WriteHook fail_write = nullptr;
    void *fail_write_context = nullptr;
    // Asks the hook of every write from now on, ending the quiet frames below; returns how
    // many writes of the quiet frame under way were still to go out unasked.
    unsigned ask_every_write() {
        const unsigned left = unasked_writes_;
        unasked_writes_ = 0;
        quiet_writes_ = kAskAll;
        return left;
    }
    // Writes of the frames that need no asking, by the low byte of the first one (the
    // command that begins a converter's frame, say): how many go out unasked from it on, 0 for
    // a first byte to ask of. Null (and after ask_every_write()): ask of every first byte.
    // quiet_frames() counts the frames so begun.
    void leave_quiet_frames(const uint8_t *writes) { quiet_writes_ = writes ? writes : kAskAll; }
    uint64_t quiet_frames() const { return quiet_frames_; }

    const SpiFrameFormat &format() const { return format_; }
    bool nss_low() const { return nss_low_; }
    // Time a frame takes on the bus.
    Time frame_time() const { return frame_time_; }

    // Bus events, for traces: NSS level changes and every exchanged frame (a plain function
    // with its context, as it is asked for every frame).
    std::function<void(bool low)> on_nss;
    using FrameHook = void (*)(void *context, uint16_t mosi, uint16_t miso, Time start, Time end);
    FrameHook on_frame = nullptr;
    void *on_frame_context = nullptr;

  private:
    void write_cr1(uint32_t value);
    // SR follows from the FIFOs' levels and the flags; it is worked out again whenever one of
    // them changes, so that the driver's polling of it costs a load.
    void refresh_sr();
    uint32_t read_sr() {
        const uint32_t value = sr_;
        if (sr_read_due_) {
            // Mostly the read after a DR read with no error flag: that sequence just ends.
            if ((flags_ & (spi::SR_OVR | spi::SR_MODF)) == 0)
                dr_read_last_ = sr_read_due_ = false;
            else
                sr_read_sequences();
        }
        return value;
    }
    // An SR read after a DR read clears an overrun; with MODF set it arms the clearing.
    void sr_read_sequences();
    static uint32_t read_sr_word(Peripheral &spi);
    static uint32_t read_cr1_word(Peripheral &spi);
    void write_dr(uint16_t value);
    [[gnu::noinline]] void mode_fault();
    // A DR access of `size` bytes: one frame, or two packed 8-bit frames.
    void write_dr_access(unsigned size, uint32_t value);
    uint32_t read_dr_access(unsigned size);
    uint16_t read_dr();
    void update_nss();
    void update_nss_line();
    void set_nss(bool low);
    Time half_bit_time() const { return half_bit_time_; }
    void settings_changed();
    void start_next();
    // `mosi` into the idle shift register: its first clock edge now or after NSS has settled.
    void shift_out(uint16_t mosi);
    // NSS fell less than half a bit clock ago (or falls yet): a frame's first edge waits.
    bool first_edge_waits() const { return first_edge_at_ > scheduler_.now(); }
    // first_edge_at_ again, as NSS or the bit clock changed.
    void note_first_edge() {
        first_edge_at_ = (nss_low_ || nss_fall_id_) ? nss_low_at_ + half_bit_time_ : 0;
    }
    void shift_idle(uint16_t value);
    void clock_frame();
    void frame_ended();
    int frame_bits() const { return frame_bits_; }
    bool busy() const { return shifting() || tx_count_ != 0; }
    // The flags SR shows as they are: MODF, OVR, and BSY for a frame being shifted.
    bool modf() const { return (flags_ & spi::SR_MODF) != 0; }
    bool ovr() const { return (flags_ & spi::SR_OVR) != 0; }
    bool shifting() const { return (flags_ & spi::SR_BSY) != 0; }
    void set_flag(uint32_t flag, bool on) { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
    void push_rx(uint8_t value);
    uint8_t pop_rx();

    // Every DR access asks: the check itself is inline, the report is not.
    void check_dr_width(unsigned size, bool write) {
        if (size > (frame_bits() <= 8 ? 1u : 2u))
            report_dr_width(size, write);
    }
    void report_dr_width(unsigned size, bool write);

    Scheduler &scheduler_;
    const Rcc &rcc_;
    Rules &rules_;
    SpiDevice *device_ = nullptr;
    uint64_t pclk_hz_ = 8000000;
    uint32_t cr1_, cr2_, crcpr_;
    uint32_t flags_ = 0;        // SR_MODF, SR_OVR, SR_BSY (shifting): see modf() and the others
    bool modf_seen_ = false;    // SR accessed since MODF set: the next CR1 write clears it
    bool dr_read_last_ = false; // reading DR then SR clears an overrun
    // An SR read may move a sequence on: set with dr_read_last_ and with MODF, so that an SR
    // read asks one flag (left set once neither holds, it costs a look that finds nothing).
    bool sr_read_due_ = false;
    bool nss_low_ = false;
    Time nss_edge_ = 0;   // last NSS edge
    Time nss_low_at_ = 0; // NSS fell, or falls while nss_fall_id_ is pending
    Scheduler::Id nss_fall_id_ = 0;
    // The earliest first clock edge NSS allows (it keeps half a bit clock from falling), 0
    // while NSS is high and not falling: worked out as NSS or the bit clock changes.
    Time first_edge_at_ = 0;
    // The 32-bit FIFOs: frames waiting to go out, bytes received (as the FIFO packs them).
    std::array<uint16_t, 4> tx_fifo_{};
    unsigned tx_head_ = 0, tx_count_ = 0;
    unsigned unasked_writes_ = 0;
    // No quiet frames: a table of zeros, so that a write needs no look at the pointer.
    static constexpr uint8_t kAskAll[256] = {};
    const uint8_t *quiet_writes_ = kAskAll;
    uint64_t quiet_frames_ = 0;
    // Takes a write unasked when the hook need not see it; false: ask.
    bool unasked(uint16_t value) {
        if (unasked_writes_ != 0) {
            --unasked_writes_;
            return true;
        }
        const unsigned writes = quiet_writes_[value & 0xFFu];
        if (writes == 0)
            return false;
        unasked_writes_ = writes - 1u;
        ++quiet_frames_;
        return true;
    }
    std::array<uint8_t, 4> rx_fifo_{};
    unsigned rx_head_ = 0, rx_count_ = 0;
    uint32_t sr_ = 0; // see refresh_sr()
    uint16_t shifting_mosi_ = 0;
    Time shifting_start_ = 0;
    // From the settings, see settings_changed().
    int frame_bits_ = 8;
    unsigned frame_bytes_ = 1; // a frame's bytes in the FIFOs
    unsigned rx_need_ = 2;     // bytes received that set RXNE
    // 8-bit frames with the master enabled: a byte written to it idle shifts out at once.
    bool quick_writes_ = false;
    // SR's FIFO bits for these settings, by bytes received and frames waiting.
    const uint16_t (*fifo_status_)[8] = nullptr;
    SpiFrameFormat format_;
    Time frame_time_ = 0, half_bit_time_ = 0;
    Scheduler::Slot first_edge_, frame_end_; // of the frame being shifted
};

} // namespace chip
