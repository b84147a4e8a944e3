// The emulated core as a debugger sees it: halts, steps, breakpoints and watchpoints, its
// registers and memory, and the debugger's side of the run loop.
#include <cstring>

#include "core_map.h"
#include "emulator.h"

namespace emu {

namespace {

using chip::Time;

// The core's breakpoint unit has four comparators, its watchpoint unit two.
constexpr size_t kHardwareBreakpoints = 4, kWatchpoints = 2;

void breakpoint_hook(uc_engine *, uint64_t address, uint32_t, void *user) {
    self(user)->on_breakpoint(static_cast<uint32_t>(address));
}
void trace_hook(uc_engine *, uint64_t address, uint32_t, void *user) {
    self(user)->on_trace(static_cast<uint32_t>(address));
}
void watch_hook(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
    self(user)->on_watched_access(type == UC_MEM_WRITE, static_cast<uint32_t>(address), size);
}

} // namespace

// True when the debugger wants the core halted; it is asked only once `cost` has added up.
bool Emulator::debugger_interrupts(unsigned cost) {
    if (poll_countdown_ > cost) {
        poll_countdown_ -= cost;
        return false;
    }
    poll_countdown_ = kPollBlocks;
    return debugger_->interrupted();
}

// Halts the core before the instruction at `address`, which has not run: the instructions of the
// block from there on were counted with the block and are taken back, so the board time at the
// halt is that of the instructions run.
void Emulator::halt_before(uint32_t address, const gdb::Stop &why) {
    const uint32_t end = block_start_ + block_size_;
    if (address >= block_start_ && address < end) {
        const Charge rest = run_charge(address, end - address);
        instructions_ -= rest.instructions;
        cycles_ -= rest.cycles;
    }
    taken_target_ = kNoAddress; // the block's last instruction has not run
    halt_ = why;
    request_stop(Stop::Debug);
}

void Emulator::on_breakpoint(uint32_t address) {
    if (stepping_ || stop_ != Stop::None)
        return; // a step halts by itself
    if (address == skip_breakpoint_) {
        skip_breakpoint_ = kNoAddress;
        return;
    }
    gdb::Stop why;
    why.breakpoint = true;
    halt_before(address, why);
}

void Emulator::on_trace(uint32_t address) {
    if (stop_ != Stop::None)
        return;
    if (stepping_) {
        if (!step_started_) { // the instruction stepped
            step_started_ = true;
            return;
        }
        stepping_ = false;
        step_done_ = true;
        halt_before(address, watch_hit_ ? *watch_hit_ : gdb::Stop{});
        return;
    }
    // The core's watchpoint unit halts after the access, before the next instruction.
    if (watch_hit_)
        halt_before(address, *watch_hit_);
}

void Emulator::on_watched_access(bool write, uint32_t address, int size) {
    for (const auto &w : watchpoints_) {
        if ((w.kind == gdb::Watch::Write && !write) || (w.kind == gdb::Watch::Read && write))
            continue;
        if (address >= w.address + w.length || address + static_cast<uint32_t>(size) <= w.address)
            continue;
        gdb::Stop why;
        why.watch = w.kind;
        why.watch_address = w.address;
        watch_hit_ = why;
        return;
    }
}

// After the stepped instruction: the board catches up with it, and an interrupt that became
// pending is taken, the core halting at the handler's first instruction.
void Emulator::finish_step() {
    step_done_ = false;
    update_trace_hook();
    sync(now());
    if (ended_ || status_ != kExitOk)
        return;
    if (irq_ready_ && !primask())
        take_interrupts(pc() & ~1u);
}

void Emulator::serve_debugger() {
    const gdb::Stop why = *halt_;
    halt_.reset();
    watch_hit_.reset();
    switch (debugger_->halted(*this, why)) {
    case gdb::Action::Continue:
        skip_breakpoint_ = pc() & ~1u;
        break;
    case gdb::Action::Step:
        skip_breakpoint_ = pc() & ~1u;
        // Pending while the core was halted: entering the handler is the step.
        if (take_interrupts(pc() & ~1u)) {
            halt_ = gdb::Stop{};
            break;
        }
        if (status_ != kExitOk)
            break;
        stepping_ = true;
        step_started_ = false;
        update_trace_hook();
        break;
    case gdb::Action::Reset:
        restart_ = true;
        abandoned_ = true;
        break;
    case gdb::Action::Kill:
        abandoned_ = true;
        break;
    case gdb::Action::Detach:
        detach();
        break;
    case gdb::Action::None:
    case gdb::Action::NoAck:
        break;
    }
    if ((pc() & ~1u) != uncounted_block_) // the core does not resume at the WFI it slept in
        uncounted_block_ = kNoAddress;
}

// The run is over, or the core cannot go on: a fault stays halted for the debugger to look at,
// then the end is reported.
void Emulator::finish_debugging() {
    if (status_ == kExitUnmapped || status_ == kExitHardFault || status_ == kExitDefaultHandler ||
        status_ == kExitHalted) {
        gdb::Stop fault;
        fault.kind = gdb::Stop::Kind::Fault;
        fault.text = message_;
        const std::string where = image_.function_at(pc());
        if (!where.empty())
            fault.text += " (core halted in " + where + ")";
        switch (debugger_->halted(*this, fault)) {
        case gdb::Action::Reset:
            restart_ = true;
            return;
        case gdb::Action::Kill:
        case gdb::Action::Detach:
            return;
        default:
            break;
        }
    }
    gdb::Stop end;
    end.kind = gdb::Stop::Kind::Exited;
    end.status = status_;
    if (status_ == kExitStuck)
        end.text = message_;
    debugger_->ended(end);
}

void Emulator::detach() {
    for (const auto &b : breakpoints_)
        uc_hook_del(uc_, b.hook);
    breakpoints_.clear();
    for (const auto &w : watchpoints_)
        for (size_t h : w.hooks)
            uc_hook_del(uc_, h);
    watchpoints_.clear();
    stepping_ = false;
    update_trace_hook();
    debugger_ = nullptr;
    code_changed(kFlashBase, kFlashSize);
}

void Emulator::update_trace_hook() {
    const bool need = stepping_ || !watchpoints_.empty();
    if (need == (trace_hook_ != 0))
        return;
    if (need) {
        check(uc_hook_add(uc_, &trace_hook_, UC_HOOK_CODE, reinterpret_cast<void *>(trace_hook),
                          this, 1, 0),
              "trace hook");
    } else {
        uc_hook_del(uc_, trace_hook_);
        trace_hook_ = 0;
    }
    code_changed(kFlashBase, kFlashSize);
}

// Code already translated is translated again (with the hooks now in place, or the bytes now
// written).
void Emulator::code_changed(uint32_t address, uint32_t size) {
    const uint32_t offset = (address >= kFlashBase ? address - kFlashBase : address) & ~1u;
    uc_ctl_remove_cache(uc_, kFlashBase + offset, kFlashBase + offset + size + 2);
    uc_ctl_remove_cache(uc_, offset, offset + size + 2);
}

uint32_t Emulator::read_register(int reg) {
    uint32_t v = 0;
    if (reg >= 0 && reg <= 12) {
        uc_reg_read(uc_, UC_ARM_REG_R0 + reg, &v);
        return v;
    }
    switch (reg) {
    case gdb::kSp:
        uc_reg_read(uc_, UC_ARM_REG_SP, &v);
        break;
    case gdb::kLr:
        uc_reg_read(uc_, UC_ARM_REG_LR, &v);
        break;
    case gdb::kPc:
        uc_reg_read(uc_, UC_ARM_REG_PC, &v);
        v &= ~1u;
        break;
    case gdb::kXpsr:
        uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &v);
        v = (v & 0xF0000000u) | kXpsrThumb | ipsr();
        break;
    case gdb::kMsp:
        uc_reg_read(uc_, UC_ARM_REG_MSP, &v);
        break;
    case gdb::kPsp:
        uc_reg_read(uc_, UC_ARM_REG_PSP, &v);
        break;
    case gdb::kPrimask:
        uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &v);
        v &= 1u;
        break;
    case gdb::kControl:
        uc_reg_read(uc_, UC_ARM_REG_CONTROL, &v);
        break;
    default:
        break;
    }
    return v;
}

void Emulator::write_register(int reg, uint32_t value) {
    if (reg >= 0 && reg <= 12) {
        uc_reg_write(uc_, UC_ARM_REG_R0 + reg, &value);
        return;
    }
    switch (reg) {
    case gdb::kSp:
        uc_reg_write(uc_, UC_ARM_REG_SP, &value);
        break;
    case gdb::kLr:
        uc_reg_write(uc_, UC_ARM_REG_LR, &value);
        break;
    case gdb::kPc:
        value |= 1u;
        uc_reg_write(uc_, UC_ARM_REG_PC, &value);
        break;
    case gdb::kXpsr: { // the flags: the exception number is the core's own
        const uint32_t nzcv = value & 0xF0000000u;
        uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &nzcv);
        break;
    }
    case gdb::kMsp:
        uc_reg_write(uc_, UC_ARM_REG_MSP, &value);
        break;
    case gdb::kPsp:
        uc_reg_write(uc_, UC_ARM_REG_PSP, &value);
        break;
    case gdb::kPrimask:
        value &= 1u;
        uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &value);
        after_access();
        break;
    case gdb::kControl:
        uc_reg_write(uc_, UC_ARM_REG_CONTROL, &value);
        break;
    default:
        break;
    }
}

bool Emulator::read_memory(uint32_t address, uint32_t length, std::string &bytes) {
    bytes.clear();
    while (bytes.size() < length) {
        const uint32_t a = address + static_cast<uint32_t>(bytes.size());
        if (a < address)
            break; // past the top of the address space
        if (const uint8_t *p = host_bytes(a, 1)) {
            bytes += static_cast<char>(*p);
            continue;
        }
        uint32_t word = 0;
        if (!peek_register(a & ~3u, word))
            break;
        bytes += static_cast<char>(word >> (8 * (a & 3u)));
    }
    return !bytes.empty();
}

bool Emulator::write_memory(uint32_t address, std::string_view bytes) {
    const auto size = static_cast<uint32_t>(bytes.size());
    if (uint8_t *p = const_cast<uint8_t *>(host_bytes(address, size))) {
        std::memcpy(p, bytes.data(), size);
        if (!(address >= kRamBase && address - kRamBase < kRamSize)) {
            code_changed(address, size);
            std::fill(blocks_.begin(), blocks_.end(), BlockInfo{});
        }
        return true;
    }
    // A register, written as the core would write it.
    if ((size != 1 && size != 2 && size != 4) || (address & (size - 1)) != 0)
        return false;
    uint32_t value = 0;
    std::memcpy(&value, bytes.data(), size);
    return poke_register(address, size, value);
}

bool Emulator::add_breakpoint(uint32_t address, bool hardware) {
    address &= ~1u;
    if (hardware && std::count_if(breakpoints_.begin(), breakpoints_.end(),
                                  [](const Breakpoint &b) { return b.hardware; }) ==
                        static_cast<long>(kHardwareBreakpoints))
        return false;
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(breakpoint_hook), this, address,
                    address) != UC_ERR_OK)
        return false;
    breakpoints_.push_back(Breakpoint{address, hardware, h});
    code_changed(address, 2);
    return true;
}

bool Emulator::remove_breakpoint(uint32_t address, bool hardware) {
    address &= ~1u;
    auto it = std::find_if(breakpoints_.begin(), breakpoints_.end(), [&](const Breakpoint &b) {
        return b.address == address && b.hardware == hardware;
    });
    if (it == breakpoints_.end())
        return false;
    uc_hook_del(uc_, it->hook);
    breakpoints_.erase(it);
    code_changed(address, 2);
    return true;
}

bool Emulator::add_watchpoint(uint32_t address, uint32_t length, gdb::Watch kind) {
    if (watchpoints_.size() == kWatchpoints || length == 0 || address < kRamBase ||
        address - kRamBase >= kRamSize || length > kRamSize - (address - kRamBase))
        return false;
    Watchpoint w{address, length, kind, {}};
    // An access that starts below the watched bytes can still reach them.
    const uint32_t from = std::max(kRamBase, address - 3), to = address + length - 1;
    for (int type : {UC_HOOK_MEM_WRITE, UC_HOOK_MEM_READ}) {
        if ((type == UC_HOOK_MEM_WRITE && kind == gdb::Watch::Read) ||
            (type == UC_HOOK_MEM_READ && kind == gdb::Watch::Write))
            continue;
        uc_hook h = 0;
        check(uc_hook_add(uc_, &h, type, reinterpret_cast<void *>(watch_hook), this, from, to),
              "watch hook");
        w.hooks.push_back(h);
    }
    watchpoints_.push_back(std::move(w));
    update_trace_hook();
    return true;
}

bool Emulator::remove_watchpoint(uint32_t address, uint32_t length, gdb::Watch kind) {
    auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint &w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (it == watchpoints_.end())
        return false;
    for (size_t h : it->hooks)
        uc_hook_del(uc_, h);
    watchpoints_.erase(it);
    update_trace_hook();
    return true;
}

uint32_t Emulator::ipsr() const {
    return static_cast<uint32_t>(b_.core.active_exception());
}

// A register as the debugger reads it: the whole word, without the read's side effects.
bool Emulator::peek_register(uint32_t address, uint32_t &value) {
    const chip::Rules::Muted muted(b_.rules);
    const std::optional<uint32_t> v = b_.bus.peek(address, 4);
    if (!v)
        return false;
    value = *v;
    return true;
}

// A register written by the debugger, as the core would write it.
bool Emulator::poke_register(uint32_t address, unsigned size, uint32_t value) {
    const chip::Rules::Muted muted(b_.rules);
    if (!b_.bus.write(address, size, value))
        return false;
    after_access();
    return true;
}

std::optional<std::string> Emulator::monitor(const std::string &command) {
    if (command == "time") {
        const Time t = now();
        char buf[128];
        std::snprintf(buf, sizeof buf, "board time %llu.%09llu s, %llu instructions, %llu cycles\n",
                      static_cast<unsigned long long>(t / chip::kSecond),
                      static_cast<unsigned long long>(t % chip::kSecond),
                      static_cast<unsigned long long>(instructions_),
                      static_cast<unsigned long long>(cycles_));
        return std::string(buf);
    }
    return std::nullopt;
}

} // namespace emu
