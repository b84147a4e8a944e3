#include "emulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>

#include <unicorn/unicorn.h>

#include "profile.h"
#include "chip/stm32f030_regs.h"
#include "core_map.h"

namespace emu {

namespace {

using chip::Time;

constexpr uint32_t kPage = 0x1000; // Unicorn maps whole pages
// Regions mapped below RAM so that RAM is the middle one of those mapped (see the
// constructor): flash and its alias are below it, the six peripheral pages above. Nothing of
// the chip is there, nor anything the core's map holds.
constexpr uint32_t kRamGuards = 4, kGuardBase = 0x10000000, kGuardStride = 0x10000;
constexpr uint32_t kUsart1Tdr = base::kUsart1 + offsetof(USART_TypeDef, TDR);
// Never reached: the emulation runs until a hook stops it or the core sleeps.
constexpr uint64_t kUntil = 0xFFFFFFFE;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9, kExcReturnHandler = 0xFFFFFFF1;
constexpr uint32_t kXpsrAligned = 1u << 9;
constexpr uint16_t kWfi = 0xBF30;
constexpr unsigned kPollSleeps = 256;
// The firmware's endless loops: a NOP (the hint, or MOV r8, r8 as the assembler writes it for
// the M0) and a branch back to it.
constexpr uint16_t kNopHint = 0xBF00, kNopMov = 0x46C0, kBranchBack2 = 0xE7FD;
// Unicorn's interrupt numbers (QEMU's EXCP_*).
constexpr uint32_t kIntrUndefined = 1, kIntrSvc = 2, kIntrPrefetchAbort = 3, kIntrDataAbort = 4,
                   kIntrBreakpoint = 7, kIntrExceptionExit = 8, kIntrInvalidState = 18,
                   kIntrUnaligned = 22;

const char *fault_cause(uint32_t intno) {
    switch (intno) {
    case kIntrUndefined:
        return "undefined instruction";
    case kIntrPrefetchAbort:
        return "bus error on instruction fetch";
    case kIntrDataAbort:
        return "bus error or unaligned data access";
    case kIntrBreakpoint:
        return "breakpoint with no debugger attached";
    case kIntrInvalidState:
        return "invalid state (ARM state or bad EXC_RETURN)";
    case kIntrUnaligned:
        return "unaligned access";
    default:
        return "processor exception";
    }
}

std::string hex32(uint64_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v & 0xFFFFFFFFu));
    return buf;
}

void block_hook(uc_engine *, uint64_t address, uint32_t size, void *user) {
    self(user)->on_block(address, size);
}
void code_hook(uc_engine *, uint64_t address, uint32_t, void *user) {
    self(user)->on_watched_instruction(address);
}
void wfi_hook(uc_engine *, uint64_t address, uint32_t, void *user) {
    self(user)->on_wfi(static_cast<uint32_t>(address));
}
void halt_loop_hook(uc_engine *, uint64_t address, uint32_t, void *user) {
    self(user)->on_halt_loop(static_cast<uint32_t>(address));
}
void intr_hook(uc_engine *, uint32_t intno, void *user) {
    self(user)->on_interrupt(intno);
}
bool bad_access_hook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                     void *user) {
    return self(user)->on_bad_access(static_cast<int>(type), address, size);
}

// A store to RAM (mapped read-only, see the constructor), made here. Host and target are both
// little-endian.
bool ram_store_hook(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value,
                    void *user) {
    self(user)->store_ram(static_cast<uint32_t>(address - kRamBase), size,
                          static_cast<uint32_t>(value));
    return true;
}

struct Page {
    Emulator *emu;
    uint32_t base;
};

uint64_t mmio_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *p = static_cast<Page *>(user);
    return p->emu->on_mmio_read(p->base + static_cast<uint32_t>(offset), size);
}
void mmio_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *p = static_cast<Page *>(user);
    p->emu->on_mmio_write(p->base + static_cast<uint32_t>(offset), size,
                          static_cast<uint32_t>(value));
}

} // namespace

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK)
        throw ImageError(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

Emulator::Emulator(board::Board &board, const ElfImage &image)
    : b_(board), image_(image), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0),
      blocks_(kFlashSize / 2, BlockInfo{}) {
    for (const auto &seg : image.segments) {
        const uint64_t end = static_cast<uint64_t>(seg.paddr) + seg.bytes.size();
        if (seg.paddr >= kFlashBase && end <= kFlashBase + kFlashSize)
            std::copy(seg.bytes.begin(), seg.bytes.end(),
                      flash_.begin() + (seg.paddr - kFlashBase));
        else if (seg.paddr >= kRamBase && end <= kRamBase + kRamSize)
            std::copy(seg.bytes.begin(), seg.bytes.end(), ram_.begin() + (seg.paddr - kRamBase));
        else
            throw ImageError("load segment at " + hex32(seg.paddr) + " (" +
                             std::to_string(seg.bytes.size()) + " bytes) is outside flash and RAM");
    }
    if (const Symbol *s = image.symbol("Default_Handler"))
        default_handler_ = s->value & ~1u;
    auto stack = image.sections.find(".stack");
    if (stack != image.sections.end() && stack->second.size != 0) {
        stack_bottom_ = stack->second.addr;
        stack_top_ = stack->second.addr + stack->second.size;
    } else if (const Symbol *top = image.symbol("__stack_top")) {
        stack_bottom_ = kRamBase;
        stack_top_ = top->value;
    }
    if (stack_bottom_ < kRamBase || stack_top_ > kRamBase + kRamSize || stack_top_ < stack_bottom_)
        stack_bottom_ = stack_top_ = 0;
    stav_ = image.symbol(profile::kModeSymbol);
    tx_head_ = image.symbol_containing(profile::kTxHeadSymbol);
    command_flag_ = image.symbol(profile::kCommandFlagSymbol);

    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    // The M0 has no vector table offset: address 0 aliases the flash (boot from main flash).
    check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash alias");
    // Unicorn 2.0.1 takes every store to writable memory through its check for code written
    // over (a page lock with a tree built and freed each time: about 1,300 host instructions).
    // RAM is mapped without write permission instead and each store is made by the hook its
    // refusal calls, at a fifth of that; loads stay on the core's fast path. Code run from RAM
    // is not translated again after a store over it.
    // Unicorn finds the region of every store (and of every load off its fast path) by a
    // binary search of the mapped regions that starts in the middle. Empty regions that
    // nothing may access, below RAM, put RAM in the middle, found at the first look: an access
    // there is refused as one where nothing is mapped, with the same message.
    for (uint32_t k = 0; k < kRamGuards; ++k)
        check(uc_mem_map(uc_, kGuardBase + k * kGuardStride, kPage, UC_PROT_NONE), "map guard");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
    check(uc_mem_protect(uc_, kRamBase, kRamSize, UC_PROT_READ | UC_PROT_EXEC), "protect RAM");
    // The board's bus, page by page: an access between its blocks reaches the bus, which
    // finds no register there.
    for (const chip::Bus::Region &r : b_.bus.regions())
        for (uint32_t page = r.base & ~(kPage - 1); page < r.base + r.size; page += kPage)
            if (std::none_of(mmio_pages_.begin(), mmio_pages_.end(),
                             [page](const MmioPage &m) { return m.base == page; }))
                mmio_pages_.push_back(MmioPage{this, page});
    for (MmioPage &m : mmio_pages_)
        check(uc_mmio_map(uc_, m.base, kPage, mmio_read, &m, mmio_write, &m), "map peripherals");
    uc_hook h;
    // Ahead of the access hook, which would refuse the store.
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void *>(ram_store_hook),
                      this, kRamBase, kRamBase + kRamSize - 1),
          "RAM store hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_hook), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(intr_hook), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                      reinterpret_cast<void *>(bad_access_hook), this, 1, 0),
          "access hook");
    // Every WFI in the image's code sleeps in a hook on its address, before it executes, so the
    // core never leaves uc_emu_start to sleep. A halfword of data that looks like one costs
    // nothing unless executed, and a WFI found nowhere here still stops the emulation (see run).
    for (const auto &[name, sec] : image.sections) {
        if (!sec.executable || sec.addr < kFlashBase ||
            static_cast<uint64_t>(sec.addr) + sec.size > kFlashBase + kFlashSize)
            continue;
        for (uint32_t a = (sec.addr + 1) & ~1u; a + 2 <= sec.addr + sec.size; a += 2) {
            const uint8_t *op = host_bytes(a, 2);
            const uint16_t hw = static_cast<uint16_t>(op[0] | op[1] << 8);
            if (hw == kWfi)
                check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(wfi_hook), this,
                                  a, a),
                      "WFI hook");
            // An endless loop ends the run as the core enters it: it never gives time back
            // to anything the firmware could see.
            if ((hw == kNopHint || hw == kNopMov) && a + 4 <= sec.addr + sec.size &&
                (op[2] | op[3] << 8) == kBranchBack2)
                check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(halt_loop_hook),
                                  this, a, a),
                      "halt hook");
        }
    }
}

Emulator::~Emulator() {
    Emulator *self = this;
    running_.compare_exchange_strong(self, nullptr);
    if (uc_)
        uc_close(uc_);
}

// ---------------------------------------------------------------------------------------------
// Time

Time Emulator::now() const {
    return time_base_ + chip::cycles_to_time(cycles_ - cycles_base_, hz_);
}

void Emulator::rebase_clock() {
    time_base_ = now();
    cycles_base_ = cycles_;
    wake_time_base_ = chip::kNever; // the clock's rate changed
    hz_ = b_.rcc.hclk_hz();
}

// Runs the board's events up to `t` (not past the end of the run), one step at a time so
// the run ends right after the step that completes it.
void Emulator::sync(Time t) {
    if (!ended_) {
        // A board event may bring the end forward.
        while (b_.step(std::min(t, end_.at))) {
            ++changes_; // an event ends a wait loop's watch
            if (on_step)
                on_step();
        }
        if (b_.now() >= end_.at)
            ended_ = true;
    }
    // The clock settings change only with a register write, which looks at them after it.
    after_read();
}

void Emulator::after_access() {
    if (b_.rcc.hclk_hz() != hz_)
        rebase_clock();
    const uint32_t acr = b_.rcc.flash_acr();
    if (acr != flash_acr_) {
        // The blocks are timed again with the new wait states.
        flash_acr_ = acr;
        waits_ = acr & flash::ACR_LATENCY;
        fetch_waits_ = (acr & flash::ACR_PRFTBE) ? 0 : waits_;
        std::fill(blocks_.begin(), blocks_.end(), BlockInfo{});
    }
    after_read();
}

// What a register read can change: the board's next event and the interrupts waiting (a
// read changes no clock setting).
void Emulator::after_read() {
    const Time next = std::min(b_.next_event_time(), end_.at);
    // The cycle count at which board time reaches the next event, worked out again only when
    // the event or the clock's base moved (most accesses change neither).
    if (next == next_event_ && time_base_ == wake_time_base_) {
        irq_ready_ = b_.core.wfi_wakes();
        return;
    }
    next_event_ = next;
    wake_time_base_ = time_base_;
    if (next_event_ == chip::kNever) {
        wake_cycles_ = UINT64_MAX;
    } else {
        const Time d = next_event_ > time_base_ ? next_event_ - time_base_ : 0;
        // In 64 bits while the product fits (the next event is minutes away at most), which
        // spares a 128-bit division on every register access.
        const uint64_t cycles =
            hz_ != 0 && d <= (UINT64_MAX - chip::kSecond) / hz_
                ? (d * hz_ + chip::kSecond - 1) / chip::kSecond
                : static_cast<uint64_t>(
                      (static_cast<unsigned __int128>(d) * hz_ + chip::kSecond - 1) /
                      chip::kSecond);
        wake_cycles_ = cycles_base_ + cycles;
    }
    irq_ready_ = b_.core.wfi_wakes();
}

// ---------------------------------------------------------------------------------------------
// Core state

bool Emulator::primask() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &v);
    return (v & 1u) != 0;
}

uint32_t Emulator::pc() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &v);
    return v;
}

void Emulator::request_stop(Stop why) {
    if (stop_ == Stop::None || why == Stop::Failure)
        stop_ = why;
    uc_emu_stop(uc_);
}

void Emulator::fail(int status, const std::string &message) {
    if (status_ == kExitOk) {
        status_ = status;
        message_ = message;
    }
    request_stop(Stop::Failure);
}

const uint8_t *Emulator::host_bytes(uint32_t address, uint32_t size) const {
    if (address >= kFlashBase && address - kFlashBase + size <= kFlashSize)
        return flash_.data() + (address - kFlashBase);
    if (address < kFlashSize && address + size <= kFlashSize)
        return flash_.data() + address;
    if (address >= kRamBase && address - kRamBase + size <= kRamSize)
        return ram_.data() + (address - kRamBase);
    return nullptr;
}

uint32_t Emulator::ram_word(uint32_t address) const {
    uint32_t v = 0;
    if (const uint8_t *p = host_bytes(address, 4))
        std::memcpy(&v, p, 4);
    return v;
}

bool Emulator::in_flash(uint32_t address) {
    return address - kFlashBase < kFlashSize || address < kFlashSize;
}

// What the block of `size` bytes at `address` takes run to its end, with the wait states set
// now: a wait state for each literal load and refill from flash (a branch's destination is
// taken to be in the memory the branch is in), and for each word fetched while the prefetch
// buffer is off.
Emulator::BlockInfo Emulator::time_info(uint32_t address, uint32_t size) const {
    BlockInfo b{static_cast<uint16_t>(size), 0, 0, kNoAddress, 0};
    const uint8_t *p = host_bytes(address, size);
    if (!p) {
        b.instructions = static_cast<uint16_t>((size + 1) / 2);
        b.cycles = b.instructions;
        return b;
    }
    const BlockTiming t = time_block(p, address, size);
    const uint32_t waits = in_flash(address) ? waits_ : 0;
    const uint32_t fetch_waits = in_flash(address) ? fetch_waits_ : 0;
    b.instructions = static_cast<uint16_t>(t.instructions);
    b.cycles = t.cycles + waits * t.literal_loads + fetch_waits * ((size + 3) / 4) +
               (t.end == BlockEnd::Branch ? waits : 0);
    if (t.end == BlockEnd::Conditional) {
        b.target = t.target;
        b.taken_cost = kTakenBranchExtra + (in_flash(t.target) ? waits_ : 0);
    }
    return b;
}

Emulator::Charge Emulator::run_charge(uint32_t address, uint32_t size) const {
    const BlockInfo b = time_info(address, size);
    return {b.instructions, b.cycles};
}

// A block about to run, timed once for blocks in flash (which the core cannot write).
const Emulator::BlockInfo &Emulator::block_info(uint32_t address, uint32_t size) {
    const uint32_t offset = address - kFlashBase;
    if (offset < kFlashSize) {
        BlockInfo &b = blocks_[offset / 2];
        if (b.size != size)
            b = time_info(address, size);
        return b;
    }
    other_block_ = time_info(address, size);
    return other_block_;
}

// ---------------------------------------------------------------------------------------------
// Hooks

void Emulator::on_block(uint64_t address, uint32_t size) {
    // Most blocks are in flash, timed already, with no debugger and nothing due: counted here
    // without a stack frame; the rest takes the whole way.
    const auto start = static_cast<uint32_t>(address);
    const uint32_t offset = start - kFlashBase;
    if (__builtin_expect(!stop_at_next_block_ && !halt_next_block_ && debugger_ == nullptr &&
                             start != uncounted_block_ && offset < kFlashSize,
                         1)) {
        const BlockInfo &b = blocks_[offset / 2];
        if (__builtin_expect(b.size == size, 1)) {
            block_start_ = start;
            block_size_ = size;
            // The last block's conditional branch taken, then this block.
            cycles_ += (start == taken_target_ ? taken_cost_ : 0) + b.cycles;
            instructions_ += b.instructions;
            last_charge_ = Charge{b.instructions, b.cycles};
            taken_target_ = b.target;
            taken_cost_ = b.taken_cost;
            if (__builtin_expect(cycles_ < wake_cycles_ && !irq_ready_, 1))
                return;
            block_due();
            return;
        }
    }
    on_any_block(address, size);
}

void Emulator::on_any_block(uint64_t address, uint32_t size) {
    if (stop_at_next_block_) {
        request_stop(Stop::Failure);
        return;
    }
    if (halt_next_block_) {
        halt_ = *halt_next_block_;
        halt_next_block_.reset();
        request_stop(Stop::Debug);
        return;
    }
    block_start_ = static_cast<uint32_t>(address);
    block_size_ = size;
    if (block_start_ == taken_target_) // the last block's conditional branch was taken
        cycles_ += taken_cost_;
    if (block_start_ == uncounted_block_) {
        uncounted_block_ = kNoAddress;
        last_charge_ = Charge{0, 0};
        taken_target_ = kNoAddress;
    } else {
        const BlockInfo &b = block_info(block_start_, size);
        last_charge_ = Charge{b.instructions, b.cycles};
        instructions_ += b.instructions;
        cycles_ += b.cycles;
        taken_target_ = b.target;
        taken_cost_ = b.taken_cost;
    }
    if (debugger_) {
        if (block_start_ != skip_breakpoint_)
            skip_breakpoint_ = kNoAddress;
        if (stepping_)
            return; // the step's end brings the board up to date and takes what is pending
        if (debugger_interrupts(1)) {
            // A stop requested here does not always keep the block from running (in handler
            // mode); the program counter written back makes the core start the block again, and
            // that start halts before it runs.
            uncharge_block();
            const uint32_t again = block_start_ | 1u;
            uc_reg_write(uc_, UC_ARM_REG_PC, &again);
            halt_next_block_ = gdb::Stop::of(gdb::Stop::Kind::Interrupt);
            return;
        }
    }
    block_due();
}

// A counted block about to run: the board's events due by now, and the interrupts waiting.
void Emulator::block_due() {
    if (cycles_ >= wake_cycles_) {
        sync(now());
        if (ended_) {
            request_stop(Stop::End);
            return;
        }
    }
    if (irq_ready_ && !primask()) {
        // The block has not run yet: the exception returns to its start, and the block counts
        // when it runs then.
        const Charge block = last_charge_;
        if (take_interrupts(block_start_, 0)) {
            instructions_ -= block.instructions;
            cycles_ -= block.cycles;
        } else {
            irq_ready_ = false;
        }
    }
}

// The block just counted will not run now (the core halts or is sent elsewhere first).
void Emulator::uncharge_block() {
    instructions_ -= last_charge_.instructions;
    cycles_ -= last_charge_.cycles;
    last_charge_ = Charge{0, 0};
    taken_target_ = kNoAddress;
}

// A WFI about to execute: sleeps here and continues after it, in a handler or at the next
// instruction, without executing it.
void Emulator::on_wfi(uint32_t address) {
    if (stop_ != Stop::None)
        return; // stopping already (an access failed earlier in the block)
    const uint32_t next = address + 2;
    // The core goes on at the next instruction, in a block of its own: what follows the WFI in
    // this block does not run here. The WFI itself takes its cycles as it goes to sleep.
    const uint32_t end = block_start_ + block_size_;
    if (last_charge_.instructions != 0 && next > block_start_ && next < end) {
        const Charge rest = run_charge(next, end - next);
        instructions_ -= rest.instructions;
        cycles_ -= rest.cycles;
    }
    taken_target_ = kNoAddress;
    sleep(next);
    if (stop_ != Stop::None)
        return;
    if (!take_interrupts(next) && status_ == kExitOk) {
        const uint32_t resume = next | 1u;
        uc_reg_write(uc_, UC_ARM_REG_PC, &resume);
    }
    if (stepping_ && status_ == kExitOk) {
        // A step of WFI ends where the core woke: at the handler's first instruction, or after
        // the WFI. The program counter just written would cancel a stop made here.
        stepping_ = false;
        step_done_ = true;
        halt_next_block_ = gdb::Stop{};
    }
}

void Emulator::on_halt_loop(uint32_t address) {
    if (stop_ != Stop::None)
        return;
    std::string where = image_.function_at(address);
    where = where.substr(0, where.find('.')); // constprop.0 and the like
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> plain(
        abi::__cxa_demangle(where.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && plain)
        where = plain.get();
    where = where.substr(0, where.find('('));
    fail(kExitHalted, "the board halted: the firmware loops for ever" +
                          (where.empty() ? std::string() : " in " + where) + " at pc " +
                          hex32(address));
}

void Emulator::on_interrupt(uint32_t intno) {
    if (intno == kIntrExceptionExit) {
        exception_return();
        return;
    }
    if (intno == kIntrSvc) {
        // SVCall is taken at once if its priority allows, otherwise it escalates.
        b_.nvic.set_pending(chip::kIrqSvc);
        if (b_.core.next_to_take(primask()) != chip::kIrqSvc) {
            fail(kExitHardFault,
                 "HardFault (exception 3): SVC where SVCall cannot be taken, pc " + hex32(pc()));
            return;
        }
        irq_ready_ = true;
        request_stop(Stop::Interrupt);
        return;
    }
    fail(kExitHardFault,
         "HardFault (exception 3): " + std::string(fault_cause(intno)) + " at pc " + hex32(pc()));
}

bool Emulator::on_bad_access(int type, uint64_t address, int size) {
    const char *kind = "access";
    switch (static_cast<uc_mem_type>(type)) {
    case UC_MEM_READ_UNMAPPED:
    case UC_MEM_READ_PROT:
        kind = "read";
        break;
    case UC_MEM_WRITE_UNMAPPED:
    case UC_MEM_WRITE_PROT:
        kind = "write";
        break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
        kind = "instruction fetch";
        break;
    default:
        break;
    }
    fail(kExitUnmapped, std::string("unmapped access: ") + kind + " of " + std::to_string(size) +
                            " bytes at " + hex32(address) + ", pc " + access_pc());
    access_failed_ = true;
    return false;
}

uint64_t Emulator::on_mmio_read(uint32_t address, unsigned size) {
    // Polled registers are read far more often than an event comes: with none due, board
    // time only moves up to the core's.
    if (cycles_ >= wake_cycles_) {
        sync(now());
    } else {
        if (debugger_ == nullptr)
            poll_watch(address);
        b_.scheduler.move_to(now()); // no event is due before the core's time
    }
    uint32_t value = 0;
    const chip::Bus::Word *w = b_.bus.read(address, size, value);
    if (!w) {
        fail(kExitUnmapped, "unmapped access: read of " + std::to_string(size) + " bytes at " +
                                hex32(address) + " (no register modelled there), pc " +
                                access_pc());
        access_failed_ = true;
        return 0;
    }
    // What the turn of a wait loop read, and whether its reads left the registers as they
    // were: a status word's read waits for the board, another must show what it read.
    PollWatch &p = poll_;
    ++p.reads;
    p.hash = (p.hash ^ (static_cast<uint64_t>(address) << 32 | value)) * 0x100000001B3ull + size;
    if (!w->moves && p.plain) {
        const std::optional<uint32_t> again = b_.bus.peek(address, size);
        p.plain = again && *again == value;
    }
    after_read();
    return value;
}

// At a register read: a wait loop whose last two turns read the same values, took the same
// instructions and cycles, changed no memory, register or exception, and left the core's
// registers as they were, turns the same way until the board's next event. Its turns until
// then are counted without being run; the run's bytes, times and counts are those of running
// them. The loop is watched at one read, the first after any change.
void Emulator::poll_watch(uint32_t address) {
    PollWatch &p = poll_;
    const uint64_t rules = b_.rules.count();
    if (p.block != block_start_ || p.address != address) {
        if (p.block == kNoAddress || p.reads >= kPollReads || changes_ != p.changes) {
            p = PollWatch{};
            p.block = block_start_;
            p.address = address;
            p.cycles = cycles_;
            p.instructions = instructions_;
            p.changes = changes_;
            p.rules = rules;
        }
        return;
    }
    const uint64_t c = cycles_ - p.cycles, i = instructions_ - p.instructions;
    const bool quiet = changes_ == p.changes && rules == p.rules && p.plain && c != 0;
    if (quiet) {
        // Two quiet turns that read the same values at the same period, between which the
        // core's registers did not change: the next turn is the last one again.
        uint32_t regs[kPollRegs];
        read_poll_registers(regs);
        if (p.last_quiet && c == p.last_cycles && i == p.last_instructions &&
            p.reads == p.last_reads && p.hash == p.last_hash &&
            std::memcmp(regs, p.regs, sizeof regs) == 0 && wake_cycles_ != UINT64_MAX &&
            status_ == kExitOk && stop_ == Stop::None) {
            // Whole turns that end before the next event, this read's turn the last.
            const uint64_t turns = (wake_cycles_ - 1 - cycles_) / c;
            cycles_ += turns * c;
            instructions_ += turns * i;
        }
        std::memcpy(p.regs, regs, sizeof regs);
    }
    p.last_quiet = quiet;
    p.last_cycles = c;
    p.last_instructions = i;
    p.last_reads = p.reads;
    p.last_hash = p.hash;
    p.cycles = cycles_;
    p.instructions = instructions_;
    p.changes = changes_;
    p.rules = rules;
    p.reads = 0;
    p.hash = 0;
    p.plain = true;
}

void Emulator::read_poll_registers(uint32_t *regs) {
    static const int kRegs[kPollRegs] = {
        UC_ARM_REG_R0,        UC_ARM_REG_R1,     UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
        UC_ARM_REG_R5,        UC_ARM_REG_R6,     UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
        UC_ARM_REG_R10,       UC_ARM_REG_R11,    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
        UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PRIMASK};
    void *vals[kPollRegs];
    for (int k = 0; k < kPollRegs; ++k) {
        regs[k] = 0;
        vals[k] = &regs[k];
    }
    uc_reg_read_batch(uc_, const_cast<int *>(kRegs), vals, kPollRegs);
}

void Emulator::on_mmio_write(uint32_t address, unsigned size, uint32_t value) {
    ++changes_;
    sync(now());
    if (tx_head_ == nullptr && address == kUsart1Tdr)
        ++tx_writes_; // how reporting calls are told apart without the symbol
    if (!b_.bus.write(address, size, value)) {
        const char *why = b_.bus.take_refusal(address);
        fail(kExitUnmapped, std::string(why ? "unmodelled behaviour" : "unmapped access") +
                                ": write of " + std::to_string(size) + " bytes at " +
                                hex32(address) + " (" + (why ? why : "no register modelled there") +
                                "), pc " + access_pc());
        access_failed_ = true;
        return;
    }
    after_access();
}

std::string Emulator::access_pc() const {
    if (watching_)
        return hex32(exact_pc_);
    return "in the block at " + hex32(block_start_);
}

bool Emulator::failed_access_block(uint32_t &start, uint32_t &size) const {
    start = block_start_;
    size = block_size_;
    return access_failed_ && size != 0;
}

void Emulator::watch_block(uint32_t start, uint32_t size) {
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(code_hook), this, start,
                      start + size - 1),
          "code hook");
    watching_ = true;
}

// ---------------------------------------------------------------------------------------------
// Exceptions

// Takes the interrupts that can be taken now, each one pre-empting the previous one before its
// first instruction, with the program continuing at `return_address` after them. Returns whether
// one was taken.
bool Emulator::take_interrupts(uint32_t return_address, int masked) {
    bool taken = false;
    while (status_ == kExitOk) {
        // PRIMASK is the core's to tell, at the price of a call into it: asked only when an
        // interrupt waits, and once, since taking one leaves it as it is.
        const int irq = b_.core.next_to_take(false);
        if (irq == chip::kNoIrq || masked > 0)
            break;
        if (!enter_exception(irq, return_address, masked)) {
            if (masked > 0)
                break; // PRIMASK holds it off
            // The program counter written for the previous one cancels this failure's stop.
            stop_at_next_block_ = taken;
            break;
        }
        taken = true;
        return_address = handler_start_;
    }
    return taken;
}

bool Emulator::enter_exception(int irq, uint32_t return_address, int &masked) {
    // r0-r3, r12, lr, then the flags, the stack pointer and, unless known, PRIMASK: one call
    // into the core.
    uint32_t r[8], apsr = 0, sp = 0, primask = 0;
    int regs[9] = {UC_ARM_REG_R0,        UC_ARM_REG_R1,  UC_ARM_REG_R2,
                   UC_ARM_REG_R3,        UC_ARM_REG_R12, UC_ARM_REG_LR,
                   UC_ARM_REG_APSR_NZCV, UC_ARM_REG_SP,  UC_ARM_REG_PRIMASK};
    void *vals[9] = {&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &apsr, &sp, &primask};
    uc_reg_read_batch(uc_, regs, vals, masked < 0 ? 9 : 8);
    if (masked < 0) {
        masked = (primask & 1u) != 0 ? 1 : 0;
        if (masked)
            return false;
    }
    r[6] = return_address;
    const bool realign = (sp & 4u) != 0; // the frame starts on an 8-byte boundary
    const uint32_t frame = sp - 32 - (realign ? 4 : 0);
    r[7] = (apsr & 0xF0000000u) | kXpsrThumb | (realign ? kXpsrAligned : 0) |
           static_cast<uint32_t>(b_.core.active_exception());
    if (frame < kRamBase || frame + 32 > kRamBase + kRamSize) {
        fail(kExitHardFault,
             "HardFault (exception 3): stack overflow while stacking for exception " +
                 std::to_string(chip::exception_number(irq)) + ", sp " + hex32(sp));
        return false;
    }
    std::memcpy(ram_.data() + (frame - kRamBase), r, sizeof r); // host and target: little-endian
    return start_handler(irq, b_.core.in_handler() ? kExcReturnHandler : kExcReturnThread, apsr,
                         &frame);
}

// Handler start, after a fresh stacking (`sp` the frame's address, written with the rest) or
// in a tail-chain (`sp` null); `nzcv` the core's flags as they are.
bool Emulator::start_handler(int irq, uint32_t exc_return, uint32_t nzcv, const uint32_t *sp) {
    const int number = chip::exception_number(irq);
    uint32_t vector = 0;
    std::memcpy(&vector, flash_.data() + 4 * number, 4);
    const bool to_default = default_handler_ != 0 && (vector & ~1u) == default_handler_;
    if (to_default || (vector & 1u) == 0) {
        if (sp) // the frame is stacked all the same
            uc_reg_write(uc_, UC_ARM_REG_SP, sp);
        if (to_default)
            fail(kExitDefaultHandler, "exception " + std::to_string(number) + " (IRQ " +
                                          std::to_string(irq) + ") entered Default_Handler");
        else
            fail(kExitHardFault, "HardFault (exception 3): vector of exception " +
                                     std::to_string(number) + " is " + hex32(vector) +
                                     ", not a Thumb address");
        return false;
    }
    b_.core.enter(irq);
    ++changes_;
    exc_returns_.push_back(exc_return);
    ++figures_.exceptions;
    // The vector is read from flash and the handler's first instructions fetched from it.
    cycles_ += kExceptionEntryCycles + waits_ + (in_flash(vector & ~1u) ? waits_ : 0);
    taken_target_ = kNoAddress;
    handler_start_ = vector & ~1u;
    uint32_t ipsr = static_cast<uint32_t>(number);
    // One call into the core. The flags rewritten after IPSR, so the core notices the mode
    // change (handler mode treats EXC_RETURN specially).
    int regs[5] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_IPSR, UC_ARM_REG_APSR_NZCV,
                   UC_ARM_REG_PC};
    void *const vals[5] = {const_cast<uint32_t *>(sp), &exc_return, &ipsr, &nzcv, &vector};
    if (sp)
        uc_reg_write_batch(uc_, regs, vals, 5);
    else
        uc_reg_write_batch(uc_, regs + 1, vals + 1, 4);
    handler_entered(irq);
    irq_ready_ = b_.core.wfi_wakes();
    return true;
}

// A branch to EXC_RETURN in handler mode: the core leaves unstacking to us.
void Emulator::exception_return() {
    uint32_t target = 0, sp = 0, nzcv = 0;
    {
        int regs[2] = {UC_ARM_REG_PC, UC_ARM_REG_SP};
        void *vals[2] = {&target, &sp};
        uc_reg_read_batch(uc_, regs, vals, 2);
    }
    target |= 1u;
    if (exc_returns_.empty() || (target & 0xFu) != (exc_returns_.back() & 0xFu)) {
        fail(kExitHardFault, "HardFault (exception 3): exception return to " + hex32(target) +
                                 " does not match the exception entry");
        return;
    }
    const uint32_t exc_return = exc_returns_.back();
    exc_returns_.pop_back();
    ++changes_;
    const int left = b_.core.leave();
    handler_left(left);
    int next = b_.core.next_to_take(false);
    if (next != chip::kNoIrq && primask())
        next = chip::kNoIrq;
    if (next != chip::kNoIrq) { // tail-chain: the frame stays
        uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
        start_handler(next, exc_return, nzcv, nullptr);
        return;
    }
    if (sp < kRamBase || sp + 32 > kRamBase + kRamSize) {
        fail(kExitHardFault, "HardFault (exception 3): exception return with sp " + hex32(sp));
        return;
    }
    uint32_t r[8];
    std::memcpy(r, ram_.data() + (sp - kRamBase), sizeof r);
    sp += 32 + ((r[7] & kXpsrAligned) ? 4 : 0);
    uint32_t ipsr = r[7] & 0x3Fu, ret = r[6] | 1u;
    nzcv = r[7] & 0xF0000000u;
    // The refill after the branch that returned was counted with the branch.
    cycles_ += kExceptionReturnCycles;
    taken_target_ = kNoAddress;
    // Unstacked in one call; the flags after IPSR, as on entry.
    int regs[10] = {UC_ARM_REG_R0,        UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                    UC_ARM_REG_R12,       UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_IPSR,
                    UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
    void *const vals[10] = {&r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &sp, &ipsr, &nzcv, &ret};
    uc_reg_write_batch(uc_, regs, vals, 10);
    irq_ready_ = b_.core.wfi_wakes();
}

// ---------------------------------------------------------------------------------------------
// Run

void Emulator::reset() {
    if (stack_top_ > stack_bottom_)
        std::fill(ram_.begin() + (stack_bottom_ - kRamBase), ram_.begin() + (stack_top_ - kRamBase),
                  kStackPaint);
    uint32_t sp = 0, entry = 0;
    std::memcpy(&sp, flash_.data(), 4);
    std::memcpy(&entry, flash_.data() + 4, 4);
    uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
    uc_reg_write(uc_, UC_ARM_REG_PC, &entry);
    hz_ = b_.rcc.hclk_hz();
    if ((entry & 1u) == 0)
        fail(kExitHardFault,
             "HardFault (exception 3): reset vector " + hex32(entry) + " is not a Thumb address");
}

// In WFI, with `wake_pc` the address after it.
void Emulator::sleep(uint32_t wake_pc) {
    for (;;) {
        if (ended_) {
            request_stop(Stop::End);
            return;
        }
        // Halted in WFI, the core shows the WFI: resumed, it sleeps on.
        if (debugger_ && !stepping_ && debugger_interrupts(kPollBlocks / kPollSleeps)) {
            uncounted_block_ = wake_pc - 2; // counted when the core went to sleep
            halt_ = gdb::Stop::of(gdb::Stop::Kind::Interrupt);
            request_stop(Stop::Debug);
            return;
        }
        if (b_.core.wfi_wakes())
            return;
        const Time t = std::min(b_.next_event_time(), end_.at);
        if (t == chip::kNever) {
            fail(kExitStuck, "the core sleeps in WFI at pc " + hex32(wake_pc) +
                                 " and no event will ever wake it");
            return;
        }
        const Time n = now();
        if (t > n) {
            figures_.sleep_time += t - n;
            time_base_ = t;
            cycles_base_ = cycles_;
        }
        sync(t);
    }
}

void Emulator::end_by(Time at) {
    end_.at = std::min(end_.at, at);
}

std::atomic<Emulator *> Emulator::running_{nullptr};
volatile std::sig_atomic_t Emulator::end_asked_ = 0;

void Emulator::end_now() {
    static_assert(std::atomic<Emulator *>::is_always_lock_free);
    end_asked_ = 1;
    // One aligned word, which the run reads again at each step of board time.
    if (Emulator *e = running_.load(std::memory_order_relaxed))
        __atomic_store_n(&e->end_.at, Time{0}, __ATOMIC_RELAXED);
}

int Emulator::run(const RunEnd &end, std::string &message, gdb::Debugger *debugger) {
    end_ = end;
    running_.store(this, std::memory_order_relaxed);
    if (end_asked_)
        end_.at = 0;
    debugger_ = debugger;
    reset();
    sync(0);
    after_access(); // the clock settings at reset
    if (debugger_ && status_ == kExitOk)
        halt_ = gdb::Stop{}; // held at the reset vector
    while (status_ == kExitOk && !ended_ && !abandoned_) {
        if (halt_) {
            serve_debugger();
            continue;
        }
        stop_ = Stop::None;
        if (!stepping_ && (take_interrupts(pc() & ~1u) || status_ != kExitOk))
            continue;
        const uc_err err = uc_emu_start(uc_, pc() | 1u, kUntil, 0, 0);
        if (status_ != kExitOk)
            break;
        if (err != UC_ERR_OK) {
            // Raised while translating, so the program counter is exact.
            fail(kExitHardFault,
                 std::string("HardFault (exception 3): ") +
                     (err == UC_ERR_INSN_INVALID ? "undefined instruction" : uc_strerror(err)) +
                     " at pc " + hex32(pc()));
            break;
        }
        if (step_done_)
            finish_step();
        if (stop_ != Stop::None)
            continue;
        const uint32_t p = pc();
        const uint8_t *op = host_bytes(p - 2, 2);
        if (op && (op[0] | op[1] << 8) == kWfi) { // one the WFI hooks do not cover
            sleep(p);
            continue;
        }
        fail(kExitImage, "the emulation stopped unexpectedly at pc " + hex32(p));
    }
    if (debugger_ && !abandoned_)
        finish_debugging();
    figures_.board_time = b_.now();
    figures_.instructions = instructions_;
    figures_.cycles = cycles_;
    message = message_;
    return status_;
}

} // namespace emu
