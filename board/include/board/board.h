// The whole board: the chip's peripherals as the firmware sees them, on the bus and wired to
// the converter, the analog front end, the LEDs and the serial terminal as the board
// description (board.cpp) says; faults and replay applied over time; a trace of what a logic
// analyser would show.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "devices/ads1120.h"
#include "chip/bus.h"
#include "chip/core.h"
#include "chip/gpio.h"
#include "chip/nvic.h"
#include "board/options.h"
#include "chip/rcc.h"
#include "chip/rules.h"
#include "chip/spi.h"
#include "chip/systick.h"
#include "devices/terminal.h"
#include "chip/time.h"
#include "chip/usart.h"

namespace board {

enum class Signal { LedGreen, LedRed, Drdy, Nss };
const char *signal_name(Signal signal);

// What a pin of the chip is wired to on this board.
enum class Net { LedGreen, LedRed, Drdy, Nss, Sck, Miso, Mosi, Tx, Rx };
struct PinWire {
    Net net;
    const char *name; // as a logic analyser's channel is labelled
    int port;         // 0 for GPIOA
    int pin;
    int af; // alternate function that carries the net, -1 for a plain GPIO
};
// The board description's pins, in the order of Net.
const std::vector<PinWire> &board_pins();
const PinWire &pin_of(Net net);

struct TraceEvent {
    chip::Time time;
    Signal signal;
    bool level;
};

struct SpiFrame {
    chip::Time start, end;
    uint8_t mosi, miso;
};

class Board {
  public:
    explicit Board(const BoardOptions &options = {});
    // What the board was built with.
    const BoardOptions options;
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    chip::Scheduler scheduler;
    // Every datasheet requirement the firmware broke, as the models report them.
    chip::Rules rules{&scheduler};
    chip::Rcc rcc{rules};
    chip::Nvic nvic;
    chip::Core core{nvic};
    chip::SysTickTimer systick{scheduler, rcc, rules};
    chip::Syscfg syscfg{rcc, rules};
    chip::Exti exti{nvic, syscfg};
    chip::GpioPort gpioa{0, rcc, rules};
    chip::GpioPort gpiob{1, rcc, rules};
    chip::Spi spi1{scheduler, rcc, rules};
    chip::Usart usart1; // its request line is the description's
    devices::BoardConditions conditions;
    devices::Ads1120 adc{scheduler, conditions, rules};
    devices::Terminal terminal{scheduler, usart1};
    // The chip's registers by address, as the board description maps them.
    chip::Bus bus;

    chip::GpioPort &port(int index) { return index == 0 ? gpioa : gpiob; }
    const chip::GpioPort &port(int index) const { return index == 0 ? gpioa : gpiob; }
    // The pin carrying `net` is set up for it (its alternate function, or as a GPIO).
    bool routed(Net net) const;

    // Every LED write, data-ready and chip-select edge, with its time.
    std::vector<TraceEvent> trace;
    // Every frame on the converter's bus.
    std::vector<SpiFrame> spi_frames;
    // Kept in memory only when a caller asks for them (a test that looks at them afterwards):
    // a run streams what it needs through the hooks below, and its memory stays flat.
    void keep_trace();
    void keep_frames();
    // Hands every traced signal change from now on, kept or not, to `listener` in place of
    // the one set before (signal_listener(), which a new one can call on).
    using SignalListener = std::function<void(Signal, bool)>;
    void listen_signals(SignalListener listener);
    const SignalListener &signal_listener() const { return on_signal_; }
    // Hands every bus frame from now on, kept or not, to `listener` in place of the one set
    // before (frame_listener(), which a new one can call on). Until frames are kept or
    // listened to, a frame passes the board without a call.
    using FrameListener = std::function<void(const SpiFrame &)>;
    void listen_frames(FrameListener listener);
    const FrameListener &frame_listener() const { return on_frame_; }

    chip::Time now() const { return scheduler.now(); }
    // The earliest of the next SysTick wrap and the next scheduled event.
    chip::Time next_event_time();
    // Moves board time to the next event (not past `limit`) and runs it: a SysTick wrap pends
    // the SysTick exception, other events drive the models. Returns false when no event comes
    // before `limit` (time is then at `limit`).
    bool step(chip::Time limit);
    // Runs every event up to `t`.
    void advance_to(chip::Time t);

    // The core clock setting changed: SysTick, SPI and USART follow.
    void clocks_changed();
    // RCC resets the blocks `bits` of `bus`: null, or the block whose reset is not modelled.
    const char *reset_blocks(chip::ClockGate::Enable bus, uint32_t bits);

    // Frames the firmware has begun on the converter's bus. A frame is one command as the
    // converter decodes it: WREG or RREG with their register bytes, RDATA with the result,
    // a read of the result without a command (two bytes, the first 0x00), any other byte
    // alone. A frame that fails ends there: its remaining bytes are never sent.
    uint64_t frames_begun() const { return frames_begun_ + spi1.quiet_frames(); }
    // Every byte the firmware writes to SPI1's data register, and whether it goes out.
    // Set with listen_spi_writes(), in place of the listener before (spi_write_listener()).
    using SpiWriteListener = std::function<void(uint8_t byte, bool sent)>;
    void listen_spi_writes(SpiWriteListener listener);
    const SpiWriteListener &spi_write_listener() const { return on_spi_write_; }
    // A listener that stays for the whole run, after the one above, for the frames that begin
    // with one of the bytes it names: each of their bytes, whether it goes out, and whether it
    // begins the frame (by the board's count above). A plain function and its context; the
    // other frames (mostly sample reads) pass without a call.
    struct SpiWatch {
        void (*fn)(void *context, uint8_t byte, bool sent, bool starts) = nullptr;
        void *context = nullptr;
    };
    // Hooks `watch` on the frames whose first byte is one of `firsts`, and returns the watch
    // hooked before it, to which `watch` hands on every byte it is given: that one may have
    // named other first bytes, so each looks at a frame's first byte itself.
    SpiWatch watch_frames(SpiWatch watch, std::initializer_list<uint8_t> firsts);

    // Writes the trace as text lines "SECONDS SIGNAL LEVEL".
    std::string trace_text() const;
    static std::string trace_line(const TraceEvent &event);

  private:
    // A traced signal's change: kept, streamed, or (in a plain run) neither.
    void record(Signal signal, bool level) {
        if (tracing_)
            note(signal, level);
    }
    bool keep_trace_ = false;
    SignalListener on_signal_;
    bool tracing_ = false; // the trace kept or listened to: one look for an edge
    [[gnu::noinline]] void note(Signal signal, bool level);
    // Data ready's edge when it is traced: driven onto its pin, then noted.
    [[gnu::noinline]] void traced_drdy(bool level);
    // A frame on the converter's bus, for whoever keeps or streams them; SPI1 is asked to
    // tell the board of its frames only while someone does.
    void frame_seen(const SpiFrame &frame);
    void hook_frames();
    bool keep_frames_ = false;
    FrameListener on_frame_;
    void apply_fault(const FaultSpec &fault, bool on);
    bool frame_write_fails(uint8_t byte, bool master);
    // A byte's faults and listeners, once frame_write_fails() has counted it.
    bool byte_fails(uint8_t byte, bool master, bool starts);

    class SpiPins;
    std::unique_ptr<SpiPins> spi_pins_;
    uint64_t frames_begun_ = 0;
    unsigned frame_bytes_left_ = 0;
    // What a byte of the frame under way is looked at for beyond its count, one bit each: an
    // SPI fault armed (ever, kFaultsArmed), the frame one the watch asked for (kFrameWatched),
    // so that the usual byte needs one look. The watch's first bytes give their bit.
    static constexpr uint8_t kFaultsArmed = 1, kFrameWatched = 2;
    uint8_t byte_checks_ = 0;
    SpiWriteListener on_spi_write_;
    // SPI1 takes the quiet frames (see quiet_frames_) without asking until a fault is armed or
    // a listener set; from then on it asks of every byte, and the bytes of a quiet frame it
    // was still to leave are the frame under way's.
    void ask_every_spi_write() {
        frame_bytes_left_ += spi1.ask_every_write();
        quiet_frames_ = false;
    }
    std::array<uint8_t, 256> watched_firsts_{};
    // The same for whole frames until then, while a frame the board asked of has ended: the
    // bytes of each frame by its first byte, 0 for those the watch asked for (SPI1 counts
    // the frames it so leaves, see frames_begun()).
    bool quiet_frames_ = true;
    std::array<uint8_t, 256> quiet_writes_{};
    SpiWatch spi_watch_;
    // SPI faults: a window, the next frame byte, chosen frames by ordinal or first byte.
    bool spi_fault_window_ = false;
    bool spi_fault_next_ = false;
    std::vector<uint64_t> failing_frames_;
    std::vector<uint8_t> failing_commands_;
    static constexpr uint32_t net_bit(Net net) { return 1u << static_cast<unsigned>(net); }
    // The nets routed to their pins (bit n: Net n), as the ports' MODER and AFR left them:
    // asked for every frame and character, worked out again only when those change.
    void reroute();
    // SPI1's device as its pins' routing lets it see the bus (see SpiPins).
    void attach_spi_device();
    uint32_t routed_nets_ = 0;
};

} // namespace board
