// The board put together as its description says: the models on the bus, the pins' nets to
// the devices, the faults over time, the trace of what a logic analyser would show.
#include "board/board.h"

#include <cstdio>

#include "description.h"

namespace board {

const char *signal_name(Signal signal) {
    switch (signal) {
    case Signal::LedGreen:
        return "green";
    case Signal::LedRed:
        return "red";
    case Signal::Drdy:
        return "drdy";
    case Signal::Nss:
        return "nss";
    }
    return "?";
}

const char *Board::reset_blocks(chip::ClockGate::Enable bus, uint32_t bits) {
    switch (bus) {
    case chip::ClockGate::Ahb:
        if (bits & rcc::AHBENR_IOPAEN)
            gpioa.reset();
        if (bits & rcc::AHBENR_IOPBEN)
            gpiob.reset();
        break;
    case chip::ClockGate::Apb2:
        // SPI1 and USART1 hold frames and events in flight: their resets are not modelled.
        if (bits & rcc::APB2ENR_SPI1EN)
            return "RCC APB2RSTR: the reset of SPI1 is not modelled";
        if (bits & rcc::APB2ENR_USART1EN)
            return "RCC APB2RSTR: the reset of USART1 is not modelled";
        if (bits & rcc::APB2ENR_SYSCFGEN)
            syscfg.reset();
        break;
    case chip::ClockGate::Apb1:
        break; // no block of APB1 is on this board
    }
    return nullptr; // blocks not on the board have nothing to reset
}

void Board::reroute() {
    routed_nets_ = 0;
    for (const PinWire &w : board_pins())
        if (w.af < 0 || port(w.port).routed(w.pin, w.af))
            routed_nets_ |= net_bit(w.net);
    attach_spi_device();
}

bool Board::routed(Net net) const {
    return (routed_nets_ & net_bit(net)) != 0;
}

// SPI1's device on its chip select, as the description names it. It sees the bus only through
// PA4..PA7 in their SPI1 alternate function.
class Board::SpiPins : public chip::SpiDevice {
  public:
    explicit SpiPins(Board &board) : board_(board), device_(kSpi1Device.device(board)) {}
    void select(bool selected) override {
        if (board_.routed(kSpi1Device.select))
            device_.select(selected);
    }
    void frame_start(const chip::SpiFrameFormat &format) override {
        if (bus_routed())
            device_.frame_start(format);
    }
    uint16_t exchange(uint16_t mosi, const chip::SpiFrameFormat &format) override {
        if (!bus_routed())
            return 0x0000; // MISO not connected: the input floats low
        return device_.exchange(mosi, format);
    }

    // The device itself when every one of its pins is routed, so that a frame reaches it
    // without the checks above; these pins otherwise.
    chip::SpiDevice *attached() {
        return board_.routed(kSpi1Device.select) && bus_routed() ? &device_ : this;
    }

  private:
    bool bus_routed() const {
        const uint32_t bus = net_bit(Net::Sck) | net_bit(Net::Miso) | net_bit(Net::Mosi);
        return (board_.routed_nets_ & bus) == bus;
    }
    Board &board_;
    chip::SpiDevice &device_;
};

void Board::attach_spi_device() {
    if (spi_pins_)
        spi1.attach(spi_pins_->attached());
}

namespace {

// What USART1 sends reaches the terminal only through its TX pin in the alternate function.
void transmit_to_terminal(void *board, const chip::Usart::Character &sent) {
    Board &b = *static_cast<Board *>(board);
    if (b.routed(Net::Tx))
        b.terminal.receive(sent);
}

} // namespace

Board::Board(const BoardOptions &board_options)
    : options(board_options), usart1(scheduler, rcc, chip::IrqLine{&nvic, kUsart1Irq}, rules),
      conditions(board_options.conditions) {
    for (const MappedBlock &m : memory_map())
        bus.map(m.name, m.base, m.size, m.model(*this));

    spi_pins_ = std::make_unique<SpiPins>(*this);
    gpioa.exti = &exti;
    gpiob.exti = &exti;
    gpioa.on_routing = gpiob.on_routing = [this] { reroute(); };
    reroute();
    rcc.on_clock_change = [this] { clocks_changed(); };
    rcc.on_block_reset = [this](chip::ClockGate::Enable bus, uint32_t bits) {
        return reset_blocks(bus, bits);
    };
    clocks_changed();

    adc.on_drdy_context = this;
    adc.on_drdy = [](void *board, bool level) {
        // The usual edge, traced by nobody, keeps nothing across a call: the pin's path to
        // EXTI ends it.
        Board &b = *static_cast<Board *>(board);
        if (b.tracing_)
            return b.traced_drdy(level);
        b.port(kDrdyWire.port).drive_input(kDrdyWire.pin, level);
    };
    port(kDrdyWire.port).drive_input(kDrdyWire.pin, adc.drdy());
    const PinWire &green = pin_of(Net::LedGreen), &red = pin_of(Net::LedRed);
    for (int index = 0; index < 2; ++index)
        port(index).on_write = [this, index, green, red](int pin, bool level) {
            if (index == green.port && pin == green.pin)
                record(Signal::LedGreen, level);
            else if (index == red.port && pin == red.pin)
                record(Signal::LedRed, level);
        };
    attach_spi_device();
    spi1.on_nss = [this](bool low) { record(Signal::Nss, !low); };
    spi1.on_frame_context = this;
    for (unsigned first = 0; first < quiet_writes_.size(); ++first)
        quiet_writes_[first] =
            static_cast<uint8_t>(devices::Ads1120::exchange_bytes(static_cast<uint8_t>(first)));
    spi1.leave_quiet_frames(quiet_writes_.data());
    spi1.fail_write_context = this;
    spi1.fail_write = [](void *board, uint16_t mosi, bool master) {
        return static_cast<Board *>(board)->frame_write_fails(static_cast<uint8_t>(mosi), master);
    };
    terminal.line_connected = [this] { return routed(Net::Rx); };
    usart1.line_baud_milli = terminal.format().baud_milli;
    usart1.connect_line({transmit_to_terminal, this});

    for (const auto &fault : options.faults) {
        // A fault from power-on is there before the firmware's first instruction, which on
        // the simulated board comes before any event runs.
        if (fault.start == 0)
            apply_fault(fault, true);
        else
            scheduler.at(fault.start, [this, fault] { apply_fault(fault, true); });
        if (fault.has_end)
            scheduler.at(fault.end, [this, fault] { apply_fault(fault, false); });
    }
    for (const auto &input : options.inputs)
        terminal.type(input.text, input.at);
}

Board::~Board() = default;

void Board::frame_seen(const SpiFrame &frame) {
    if (keep_frames_)
        spi_frames.push_back(frame);
    if (on_frame_)
        on_frame_(frame);
}

void Board::keep_frames() {
    keep_frames_ = true;
    hook_frames();
}

void Board::listen_frames(FrameListener listener) {
    on_frame_ = std::move(listener);
    hook_frames();
}

void Board::hook_frames() {
    if (!keep_frames_ && !on_frame_) {
        spi1.on_frame = nullptr;
        return;
    }
    spi1.on_frame = [](void *board, uint16_t mosi, uint16_t miso, chip::Time start,
                       chip::Time end) {
        static_cast<Board *>(board)->frame_seen(
            SpiFrame{start, end, static_cast<uint8_t>(mosi), static_cast<uint8_t>(miso)});
    };
}

void Board::traced_drdy(bool level) {
    port(kDrdyWire.port).drive_input(kDrdyWire.pin, level);
    note(Signal::Drdy, level);
}

void Board::note(Signal signal, bool level) {
    if (keep_trace_)
        trace.push_back(TraceEvent{now(), signal, level});
    if (on_signal_)
        on_signal_(signal, level);
}

void Board::keep_trace() {
    keep_trace_ = tracing_ = true;
}

void Board::listen_signals(SignalListener listener) {
    on_signal_ = std::move(listener);
    tracing_ = keep_trace_ || on_signal_;
}

void Board::apply_fault(const FaultSpec &fault, bool on) {
    switch (fault.kind) {
    case FaultKind::SpiError:
        ask_every_spi_write();
        byte_checks_ |= kFaultsArmed;
        // Without an end the fault takes the first frame that tries to go out.
        if (fault.has_end)
            spi_fault_window_ = on;
        else
            spi_fault_next_ = on;
        break;
    case FaultKind::SpiFrame:
        ask_every_spi_write();
        byte_checks_ |= kFaultsArmed;
        if (fault.frame != 0)
            failing_frames_.push_back(fault.frame);
        else
            failing_commands_.push_back(fault.command);
        break;
    default:
        // What the fault does to the board is the description's.
        if (const FaultEffect *effect = fault_effect(fault.kind))
            effect->set(*this, on);
        break;
    }
}

namespace {
template <typename T> bool take(std::vector<T> &armed, T value) {
    for (auto it = armed.begin(); it != armed.end(); ++it)
        if (*it == value) {
            armed.erase(it);
            return true;
        }
    return false;
}
} // namespace

// Every byte the firmware writes to SPI1, whether it goes out or not.
bool Board::frame_write_fails(uint8_t byte, bool master) {
    const bool starts = frame_bytes_left_ == 0;
    if (starts) {
        ++frames_begun_;
        frame_bytes_left_ = devices::Ads1120::exchange_bytes(byte);
        byte_checks_ = (byte_checks_ & kFaultsArmed) | watched_firsts_[byte];
    }
    --frame_bytes_left_;
    const bool fail = byte_fails(byte, master, starts);
    // Between frames SPI1 takes the quiet ones itself; inside one it asks of every byte.
    if (quiet_frames_)
        spi1.leave_quiet_frames(frame_bytes_left_ == 0 ? quiet_writes_.data() : nullptr);
    return fail;
}

void Board::listen_spi_writes(SpiWriteListener listener) {
    ask_every_spi_write();
    on_spi_write_ = std::move(listener);
}

Board::SpiWatch Board::watch_frames(SpiWatch watch, std::initializer_list<uint8_t> firsts) {
    if (watch.fn)
        for (uint8_t first : firsts) {
            watched_firsts_[first] = kFrameWatched;
            quiet_writes_[first] = 0;
        }
    const SpiWatch previous = spi_watch_;
    spi_watch_ = watch;
    return previous;
}

bool Board::byte_fails(uint8_t byte, bool master, bool starts) {
    if (!master) {
        if (on_spi_write_)
            on_spi_write_(byte, false);
        if (byte_checks_ & kFrameWatched)
            spi_watch_.fn(spi_watch_.context, byte, false, starts);
        return false;
    }
    bool fail = spi_fault_window_ || spi_fault_next_;
    if (starts && take(failing_frames_, frames_begun()))
        fail = true;
    if (starts && take(failing_commands_, byte))
        fail = true;
    if (fail) {
        spi_fault_next_ = false;
        frame_bytes_left_ = 0;
    }
    if (on_spi_write_)
        on_spi_write_(byte, !fail);
    if (byte_checks_ & kFrameWatched)
        spi_watch_.fn(spi_watch_.context, byte, !fail, starts);
    return fail;
}

void Board::clocks_changed() {
    systick.clock_changed();
    spi1.set_pclk(rcc.pclk_hz());
    usart1.set_kernel_clock(rcc.usart1_hz());
}

chip::Time Board::next_event_time() {
    chip::Time t = scheduler.next_time();
    chip::Time w = systick.next_wrap();
    return w < t ? w : t;
}

bool Board::step(chip::Time limit) {
    chip::Time w = systick.next_wrap();
    chip::Time e = scheduler.next_time();
    chip::Time next = w < e ? w : e;
    if (next == chip::kNever || next > limit) {
        if (limit != chip::kNever)
            scheduler.advance_to(limit);
        return false;
    }
    if (w <= e) {
        // A wrap at the same time as an event comes first.
        scheduler.skip_to(w);
        systick.wrapped();
        if (systick.interrupt_enabled())
            nvic.set_pending(chip::kIrqSysTick);
        return true;
    }
    scheduler.run_due(e);
    return true;
}

void Board::advance_to(chip::Time t) {
    while (step(t)) {
    }
}

std::string Board::trace_line(const TraceEvent &e) {
    char line[64];
    std::snprintf(line, sizeof line, "%llu.%09llu %s %d\n",
                  static_cast<unsigned long long>(e.time / chip::kSecond),
                  static_cast<unsigned long long>(e.time % chip::kSecond), signal_name(e.signal),
                  e.level ? 1 : 0);
    return line;
}

std::string Board::trace_text() const {
    std::string out;
    for (const auto &e : trace)
        out += trace_line(e);
    return out;
}

} // namespace board
