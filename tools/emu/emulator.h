// The target image on an emulated Cortex-M0 (Unicorn) wired to the board model: memory map,
// exception entry and return, board time from the core's cycles, sleep in WFI.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "elf_image.h"
#include "gdb_remote.h"
#include "thumb_timing.h"

struct uc_struct;

namespace emu {

// Exit statuses of rtdprobe-emu.
enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 2,          // bad option (as rtdprobe-sim)
    kExitUnmapped = 3,       // an access no model covers
    kExitHardFault = 4,      // a fault the core would take as HardFault
    kExitDefaultHandler = 5, // an exception whose vector is Default_Handler
    kExitImage = 6,          // the image cannot be loaded or the emulator failed
    kExitStuck = 7,          // the core sleeps and nothing will ever wake it
    kExitHalted = 9,         // the firmware stopped for good in one of its endless loops
};

struct RunEnd {
    chip::Time at = chip::kNever; // board time limit
};

// One call of the data-ready handler.
struct HandlerCall {
    int mode;      // the firmware's measurement mode at entry (stav)
    bool reported; // output was queued during the call
    uint64_t instructions;
    uint64_t cycles; // from the first instruction to the return, entry and return excluded
};

struct Figures {
    std::vector<HandlerCall> drdy_calls; // only with Emulator::keep_handler_calls
    uint32_t stack_size = 0;
    uint32_t stack_used = 0; // deepest byte written below the top
    uint64_t instructions = 0;
    uint64_t cycles = 0; // of the core clock, as the core takes them (sleep excluded)
    uint64_t exceptions = 0;
    chip::Time board_time = 0;
    chip::Time sleep_time = 0;
    int command_flag = -1; // adc_main_loop_flag at the end, -1 if the image has none
};

// Prints the figures to stderr, with the speed of a run that took `wall_seconds` and the
// handler calls' length at the core clock `hclk_hz`.
void print_figures(const Figures &f, double wall_seconds, uint64_t hclk_hz);

class Emulator : public gdb::Target {
  public:
    // Throws ImageError when the image does not fit this chip.
    Emulator(board::Board &board, const ElfImage &image);
    ~Emulator() override;
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // Keep every data-ready call in figures().drdy_calls (for --stats); off, a run keeps
    // nothing that grows with its length.
    bool keep_handler_calls = false;
    // Called after each step of board time (a board event): streams a dump, paces the run,
    // takes typed input. May bring the end forward with end_by().
    std::function<void()> on_step;

    // Runs from reset until `end`, or until a failure; returns the exit status and, for a
    // failure, fills `message`. With a debugger the core is held at the reset vector until the
    // debugger lets it go, and halts where it asks; a halted core halts the board.
    int run(const RunEnd &end, std::string &message, gdb::Debugger *debugger = nullptr);
    // The debugger asked for the whole board to restart (`monitor reset`): the run ended there.
    bool restart_requested() const { return restart_; }
    // Brings the end of the run forward to `at`, if that is sooner.
    void end_by(chip::Time at);
    // Ends the running emulator's run at its next step of board time, as if it had reached its
    // end: for a signal handler (a stop asked before a run starts still holds).
    static void end_now();

    // The core as a debugger sees it (while halted).
    uint32_t read_register(int reg) override;
    void write_register(int reg, uint32_t value) override;
    bool read_memory(uint32_t address, uint32_t length, std::string &bytes) override;
    bool write_memory(uint32_t address, std::string_view bytes) override;
    bool add_breakpoint(uint32_t address, bool hardware) override;
    bool remove_breakpoint(uint32_t address, bool hardware) override;
    bool add_watchpoint(uint32_t address, uint32_t length, gdb::Watch kind) override;
    bool remove_watchpoint(uint32_t address, uint32_t length, gdb::Watch kind) override;
    std::optional<std::string> monitor(const std::string &command) override;

    Figures figures() const;

    // The block that was running when the run failed on a memory access. Unicorn does not
    // keep the program counter exact inside a block, so a second, identical run watches this
    // block instruction by instruction to name the exact one.
    bool failed_access_block(uint32_t &start, uint32_t &size) const;
    void watch_block(uint32_t start, uint32_t size);

    // Hooks of the core, public for the C callbacks only.
    void on_block(uint64_t address, uint32_t size);
    __attribute__((noinline)) void on_any_block(uint64_t address, uint32_t size);
    __attribute__((noinline)) void block_due();
    void on_watched_instruction(uint64_t address) { exact_pc_ = static_cast<uint32_t>(address); }
    void on_wfi(uint32_t address);
    void on_halt_loop(uint32_t address);
    void on_interrupt(uint32_t intno);
    bool on_bad_access(int type, uint64_t address, int size);
    uint64_t on_mmio_read(uint32_t address, unsigned size);
    // A store the core makes to RAM, at `offset` from its start.
    void store_ram(uint32_t offset, int size, uint32_t value) {
        uint8_t *at = ram_.data() + offset;
        // Each width a store of its own (a copy of a length known only now is a call); a store
        // that changes what is there ends a wait loop's watch.
        switch (size) {
        case 1: {
            const auto v = static_cast<uint8_t>(value);
            changes_ += *at != v;
            *at = v;
            break;
        }
        case 2: {
            const auto v = static_cast<uint16_t>(value);
            uint16_t old;
            std::memcpy(&old, at, 2);
            changes_ += old != v;
            std::memcpy(at, &v, 2);
            break;
        }
        default: {
            uint32_t old;
            std::memcpy(&old, at, 4);
            changes_ += old != value;
            std::memcpy(at, &value, 4);
            break;
        }
        }
    }
    void on_mmio_write(uint32_t address, unsigned size, uint32_t value);
    void on_breakpoint(uint32_t address);
    void on_trace(uint32_t address);
    void on_watched_access(bool write, uint32_t address, int size);

  private:
    enum class Stop { None, Interrupt, End, Failure, Debug };

    chip::Time now() const;
    void rebase_clock();
    void sync(chip::Time t);
    void after_access();
    void after_read();
    bool primask() const;
    bool interrupt_ready() const;
    void request_stop(Stop why);
    void fail(int status, const std::string &message);
    uint32_t pc() const;
    std::string access_pc() const;
    struct Charge {
        uint64_t instructions, cycles;
    };
    // A block of code timed (see time_info); size 0: not yet.
    struct BlockInfo {
        uint16_t size, instructions;
        uint32_t cycles;     // run to its end, a last conditional branch not taken
        uint32_t target;     // a last conditional branch's destination, or kNoAddress
        uint32_t taken_cost; // the cycles it adds when taken
    };
    static bool in_flash(uint32_t address);
    BlockInfo time_info(uint32_t address, uint32_t size) const;
    const BlockInfo &block_info(uint32_t address, uint32_t size);
    Charge run_charge(uint32_t address, uint32_t size) const;
    void uncharge_block();
    const uint8_t *host_bytes(uint32_t address, uint32_t size) const;

    void reset();
    // `masked`: PRIMASK if the caller knows it (0 or 1), else -1.
    bool take_interrupts(uint32_t return_address, int masked = -1);
    // False if it failed, or with `masked` 1 if PRIMASK holds it off (`masked` -1: not known).
    bool enter_exception(int irq, uint32_t return_address, int &masked);
    bool start_handler(int irq, uint32_t exc_return, uint32_t nzcv, const uint32_t *sp);
    void exception_return();
    void sleep(uint32_t wake_pc);
    void handler_entered(int irq);
    void handler_left(int irq);
    uint32_t ram_word(uint32_t address) const;

    // The debugger's side of the run loop.
    bool debugger_interrupts(unsigned cost);
    void halt_before(uint32_t address, const gdb::Stop &why);
    void serve_debugger();
    void finish_step();
    void finish_debugging();
    void detach();
    void update_trace_hook();
    void code_changed(uint32_t address, uint32_t size);
    bool peek_register(uint32_t address, uint32_t &value);
    bool poke_register(uint32_t address, unsigned size, uint32_t value);
    uint32_t ipsr() const;

    board::Board &b_;
    const ElfImage &image_;
    uc_struct *uc_ = nullptr;
    std::vector<uint8_t> flash_, ram_;
    // Per flash halfword, the block starting there, timed when first seen.
    std::vector<BlockInfo> blocks_;
    BlockInfo other_block_{}; // one outside flash, timed each time it runs

    uint64_t instructions_ = 0, cycles_ = 0;
    // FLASH_ACR as the blocks were timed: its wait states on each refill and data read from
    // flash, and on every word of code fetched while the prefetch buffer is off.
    uint32_t flash_acr_ = 0, waits_ = 0, fetch_waits_ = 0;
    // The last block's conditional branch, charged when the next block starts at its
    // destination.
    uint32_t taken_target_ = 0xFFFFFFFF, taken_cost_ = 0;
    Charge last_charge_{0, 0}; // of the block counted last, taken back if it does not run
    chip::Time time_base_ = 0;
    uint64_t cycles_base_ = 0;
    uint64_t hz_ = 0;
    chip::Time next_event_ = 0;
    bool irq_ready_ = false;
    uint64_t wake_cycles_ = 0;
    chip::Time wake_time_base_ = chip::kNever; // time_base_ when wake_cycles_ was worked out
    RunEnd end_;
    // The emulator whose run is going, for end_now.
    static std::atomic<Emulator *> running_;
    static volatile std::sig_atomic_t end_asked_;

    Stop stop_ = Stop::None;
    // A failure after a hook redirected the program counter, which cancels the hook's stop: the
    // next block stops instead, before it runs or counts.
    bool stop_at_next_block_ = false;
    int status_ = kExitOk;
    std::string message_;
    bool ended_ = false;

    uint32_t handler_start_ = 0; // of the exception entered last
    // A wait loop the core may be spinning in (see poll_watch).
    static constexpr int kPollRegs = 17;      // r0-r12, sp, lr, the flags, PRIMASK
    static constexpr unsigned kPollReads = 8; // reads of a turn at most
    struct PollWatch {
        uint32_t block = 0xFFFFFFFF, address = 0; // the read it is watched at (none yet)
        uint64_t cycles = 0, instructions = 0, changes = 0, rules = 0; // at the last turn's end
        uint64_t reads = 0, hash = 0;                                  // of this turn
        bool plain = true;
        bool last_quiet = false; // the last turn changed nothing
        uint64_t last_cycles = 0, last_instructions = 0, last_reads = 0, last_hash = 0;
        uint32_t regs[kPollRegs] = {};
    };
    PollWatch poll_;
    // Memory values, register writes and exceptions: what a wait loop's turn must not change.
    uint64_t changes_ = 0;
    void poll_watch(uint32_t address);
    void read_poll_registers(uint32_t *regs);
    // EXC_RETURN of each active exception, innermost last (the exceptions are the core's).
    std::vector<uint32_t> exc_returns_;
    // Pages of the peripheral bus as Unicorn maps them.
    struct MmioPage {
        Emulator *emu;
        uint32_t base;
    };
    std::vector<MmioPage> mmio_pages_;

    uint32_t default_handler_ = 0;
    uint32_t stack_bottom_ = 0, stack_top_ = 0;
    const Symbol *stav_ = nullptr, *tx_head_ = nullptr, *command_flag_ = nullptr;

    uint32_t block_start_ = 0, block_size_ = 0;
    bool access_failed_ = false, watching_ = false;
    uint32_t exact_pc_ = 0;

    gdb::Debugger *debugger_ = nullptr;
    std::optional<gdb::Stop> halt_; // the core halts for the debugger at the loop's next turn
    bool restart_ = false, abandoned_ = false;
    std::optional<gdb::Stop> halt_next_block_; // halts before the next block runs or counts
    uint32_t uncounted_block_ = 0xFFFFFFFF;    // a WFI halted in sleep, counted before the halt
    bool stepping_ = false, step_started_ = false, step_done_ = false;
    uint32_t skip_breakpoint_ = 0xFFFFFFFF; // the resume address: its breakpoint does not halt
    unsigned poll_countdown_ = 1;
    struct Breakpoint {
        uint32_t address;
        bool hardware;
        size_t hook;
    };
    std::vector<Breakpoint> breakpoints_;
    struct Watchpoint {
        uint32_t address, length;
        gdb::Watch kind;
        std::vector<size_t> hooks;
    };
    std::vector<Watchpoint> watchpoints_;
    std::optional<gdb::Stop> watch_hit_; // halts before the next instruction
    size_t trace_hook_ = 0;              // every instruction, while stepping or watching

    Figures figures_;
    bool in_drdy_ = false;
    uint64_t drdy_start_ = 0, drdy_start_cycles_ = 0;
    int drdy_mode_ = 0;
    uint32_t drdy_head_ = 0;
    uint64_t tx_writes_ = 0, drdy_tx_writes_ = 0;
};

} // namespace emu
