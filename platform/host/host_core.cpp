// The simulated board's core. See host_core.h.
#include "host_core.h"

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "board/board.h"
#include "stm32f0xx_hal.h"
#include "stm32f0xx_it.h" // the firmware's handlers, as the vector table names them

using board::Board;
using chip::Time;

namespace host_core {
namespace {

// A loop that reads status registers over and over, writing none, sees the same values until
// the board's next event: after this many such reads its spinning is board time. The chip
// backend's own waits say so at once (chip_bus_poll_wait); this catches any other loop, such
// as one that polls a handler. No straight run of the backend's accesses reads one status
// register this often without a write between.
constexpr unsigned kSpinningReads = 16;
// Nor does one make this many status reads at all without a write between: only the reads
// after these are watched for a loop, so that the usual few cost no more than a count.
constexpr unsigned kUnwatchedReads = 16;

// The writer of an entry whose register has none of its own (or takes the general way): the
// write goes to the model's write() (write_by_model), so an entry needs no look for a writer.
bool no_writer(chip::Peripheral &, unsigned, uint32_t) {
    return false;
}

struct Host {
    Board *board = nullptr;
    bool primask = false;
    Time end_time = chip::kNever;
    std::function<void()> on_end;
    std::function<void()> on_step;
    std::vector<HandlerEntry> entries;
    bool record_entries = false;
    // No hook wants to see each step or handler: a SysTick wrap may be taken on its own.
    bool plain_ticks = true;
    // An event before this time is run at once by a wake-up or a poll: one past the run's
    // limit (limit()) while plain_ticks, else 0. Worked out again as either changes.
    Time run_before = 0;
    // The quiet SysTick wraps still to take without looking again, counted down: everything
    // that may change what a sleeping core waits for (register accesses, PRIMASK, steps of
    // board time and the run's settings) takes kChange off, a quiet wrap 1. While it stays at
    // 0 or above, nothing but quiet wraps happened since they began, and the next wrap is
    // still before the next event: it is taken without looking again. A stretch of quiet
    // wraps sets it afresh; below 0 (as a signed count) the next WFI looks.
    uint64_t credit = 0;
    // The wraps of a quiet stretch after its first move board time by their period and are
    // counted in `credit`; SysTick catches up with them (catch_up()) before anything of the
    // firmware's or the host core's looks at it.
    bool wraps_behind = false;
    uint64_t quiet_base = 0; // `credit` after the stretch's first wrap
    uint64_t stretches = 0;  // quiet stretches begun, which set `credit` afresh
    bool halted = false;
    int halt_status = 0;
    std::string halt_message;
    bool ending = false;
    // `credit` and `stretches` at the last NOP: a NOP with nothing done since the one before
    // is a loop of NOPs alone.
    uint64_t nop_credit = ~uint64_t{0};
    uint64_t nop_stretches = 0;
    // Status reads since the last write or step of board time, to tell a polling loop: each
    // moving word keeps the value it last gave and the `reads_since` it was read in.
    uint32_t reads_since = 1;
    // Status reads still unwatched (see kUnwatchedReads), counted down from each write or
    // step: below 0 every one is watched.
    int32_t unwatched = kUnwatchedReads;
    unsigned unchanged_reads = 0;
    // The accesses the firmware made last, by address and width, with what answers them:
    // most accesses go to a dozen registers, and a look here is shorter than the bus
    // table's. An entry without a reader or writer sends the access the general way.
    struct HotWord {
        // address ^ size in the low half, what a read finds above it: one compare tells a read
        // of a moving word that has a reader, a second one of a plain word.
        uint64_t key = kNoReader; // an empty entry has neither reader nor writer
        chip::Peripheral *model = nullptr;
        chip::WordReader reader = nullptr; // for a read of that width
        chip::RegisterWriter writer = no_writer;
    };
    static constexpr uint64_t kPlainRead = uint64_t{1} << 32; // the word does not move
    static constexpr uint64_t kNoReader = uint64_t{1} << 33;
    // A word's place is its address's low bits: the blocks the firmware keeps accessing
    // (SPI1, USART1, EXTI, the GPIO ports' output registers) fall on places of their own.
    static constexpr unsigned kHotWords = 1024;
    HotWord hot[kHotWords];
    // The write under way, for the paths that take it out of line (its width they are given).
    struct Write {
        uint32_t address;
        uint32_t value;
    } write{};
    // SysTick's CTRL and LOAD on the bus, for their direct reads.
    const chip::Bus::Word *systick_ctrl = nullptr;
    // CTRL moves and LOAD does not, as the direct reads take them; else they go the general way.
    bool systick_direct = false;
};

Host host;

// What an access or any other change takes off Host::credit; quiet wraps 1 each, and at most
// kChange / 2 of them are taken in a row without looking again.
constexpr uint64_t kChange = uint64_t{1} << 24;

// Something may have changed what a sleeping core waits for.
__attribute__((always_inline)) inline void note_change() {
    host.credit -= kChange;
}
// A quiet wrap may be taken without looking again (the wrap counted).
__attribute__((always_inline)) inline bool take_credit() {
    return static_cast<int64_t>(--host.credit) >= 0;
}

// SysTick after the quiet wraps counted since the stretch's first: its next wrap and
// COUNTFLAG as those wraps left them.
__attribute__((noinline)) void apply_wraps_behind() {
    host.wraps_behind = false;
    const uint64_t wraps = (host.quiet_base - host.credit) & (kChange - 1);
    if (wraps != 0)
        host.board->systick.wraps_taken(wraps);
}
// The hot entry for an access of `size` bytes at `address`, whatever it holds.
// (A place is 32 bytes: its offset is the address's word bits shifted, without a multiply.)
__attribute__((always_inline)) inline Host::HotWord &hot_entry(uint32_t address) {
    static_assert(sizeof(Host::HotWord) == 32, "an entry's offset is its index shifted by 5");
    const uint32_t offset = (address << 3) & ((Host::kHotWords - 1) << 5);
    return *reinterpret_cast<Host::HotWord *>(reinterpret_cast<char *>(host.hot) + offset);
}
// The access an entry holds, as its key's low half.
__attribute__((always_inline)) inline bool holds(const Host::HotWord &hot, uint32_t address,
                                                 unsigned size) {
    return static_cast<uint32_t>(hot.key) == (address ^ size);
}
// The entry filled for that access from the bus table; false where no register is.
__attribute__((noinline)) bool fill_hot(uint32_t address, unsigned size) {
    const chip::Bus::Word *w = host.board->bus.word(address);
    if (!w)
        return false;
    Host::HotWord &hot = hot_entry(address);
    // SysTick's words, and RCC's (a clock change moves the timer), take the way that lets the
    // timer catch up with quiet wraps first.
    const bool behind_ok = w->model != &host.board->systick && w->model != &host.board->rcc;
    const chip::WordReader reader =
        !behind_ok
            ? nullptr
            : (size == chip::kWord ? w->reader : (size == chip::kByte ? w->byte_reader : nullptr));
    const uint64_t read = !reader ? Host::kNoReader : w->moves ? 0 : Host::kPlainRead;
    const chip::RegisterWriter writer = behind_ok && w->writer ? w->writer : no_writer;
    hot = Host::HotWord{(address ^ size) | read, w->model, reader, writer};
    return true;
}

// Before anything looks at SysTick, or changes the clock it counts.
__attribute__((always_inline)) inline void catch_up() {
    if (__builtin_expect(host.wraps_behind, 0))
        apply_wraps_behind();
}

Board &b() {
    if (!host.board) {
        std::fprintf(stderr, "platform: no board attached\n");
        std::abort();
    }
    return *host.board;
}

void update_run_before();

void check_end() {
    Board &bd = *host.board;
    if (bd.now() >= host.end_time && !host.ending) {
        host.ending = true;
        update_run_before();
        if (host.on_end)
            host.on_end();
        std::exit(0);
    }
}

[[noreturn]] void halt(int status, std::string message);

// Board time stops at the end of the run, except for what the end's report does itself.
Time limit() {
    return host.ending ? chip::kNever : host.end_time;
}

void update_run_before() {
    const Time until = limit();
    host.run_before = !host.plain_ticks ? 0 : until == chip::kNever ? chip::kNever : until + 1;
}

// After the events due at `t`, run at once: the end, if it has come.
__attribute__((always_inline)) inline void check_end_at(Time t) {
    if (__builtin_expect(t >= host.end_time, 0))
        check_end();
}

void call_handler(int irq) {
    switch (irq) {
    case chip::kIrqSysTick:
        SysTick_Handler();
        break;
    case chip::kIrqSvc:
        SVC_Handler();
        break;
    case chip::kIrqPendSv:
        PendSV_Handler();
        break;
    case chip::kIrqExti0_1:
        EXTI0_1_IRQHandler();
        break;
    case chip::kIrqUsart1:
        USART1_IRQHandler();
        break;
    default:
        // Bound to the default handler on the chip: an endless loop.
        halt(kExitDefaultHandler, "exception " + std::to_string(irq + 16) + " (IRQ " +
                                      std::to_string(irq) + ") entered Default_Handler");
    }
}

// Takes every interrupt that may run now, tail-chained, as the core would.
__attribute__((noinline)) void take_interrupts() {
    Board &bd = *host.board;
    chip::Core &core = bd.core;
    for (;;) {
        const int irq = core.next_to_take(host.primask);
        if (irq == chip::kNoIrq)
            return;
        core.enter(irq);
        if (host.record_entries)
            host.entries.push_back(HandlerEntry{bd.now(), irq});
        call_handler(irq);
        core.leave();
        if (!bd.nvic.any_ready()) // mostly the handler served the only request
            return;
    }
}

// An interrupt taken alone from thread mode, its handler inline, without the general path's
// look; then whatever request the handler left.
template <void (*Handler)()> __attribute__((always_inline)) inline void take_alone(int irq) {
    chip::Core &core = host.board->core;
    core.enter_from_thread(irq);
    Handler();
    core.leave_to_thread(irq);
    if (host.board->nvic.any_ready())
        take_interrupts();
}

// Data ready's, in a function of its own.
__attribute__((noinline)) void take_data_ready() {
    take_alone<EXTI0_1_IRQHandler>(chip::kIrqExti0_1);
}

// dispatch() once some enabled interrupt is pending, PRIMASK clear; only dispatch() calls it.
// Mostly USART1's request alone, from thread mode: taken in this function's small frame,
// without the general path's, which holds the other handlers inline; or data ready's alone.
__attribute__((noinline)) void dispatch_ready() {
    chip::Core &core = host.board->core;
    if (!core.in_handler() && !host.record_entries) {
        // From thread mode, PRIMASK clear and a request pending (dispatch() asked): what
        // next_to_take() gives.
        if (!host.board->nvic.any_ready())
            __builtin_unreachable();
        const int irq = host.board->nvic.next_in_thread();
        if (irq == chip::kIrqUsart1)
            return take_alone<USART1_IRQHandler>(chip::kIrqUsart1);
        if (irq == chip::kIrqExti0_1)
            return take_data_ready();
    }
    if (core.could_preempt())
        take_interrupts();
}

inline void dispatch() {
    if (host.board->nvic.any_ready() && !host.primask)
        dispatch_ready();
}

// Something may have changed: a register write or a step of board time.
void forget_reads() {
    ++host.reads_since;
    host.unchanged_reads = 0;
    host.unwatched = kUnwatchedReads;
}

// One step of board time: the next event, if one comes before the run ends.
void step() {
    catch_up();
    host_core::note_change();
    // A firmware that never sleeps between wraps never sets the credit afresh: it stops far
    // below 0, where no run's count of changes takes it round to a credit again.
    constexpr int64_t kFloor = -(int64_t{1} << 62);
    if (__builtin_expect(static_cast<int64_t>(host.credit) < kFloor, 0))
        host.credit = static_cast<uint64_t>(kFloor);
    forget_reads();
    Board &bd = *host.board;
    const Time until = limit();
    if (!bd.step(until) && until == chip::kNever) {
        // Nothing will ever happen again: the firmware waits for ever. The run ends as any
        // other stop does, with its outputs written.
        halt(kExitStuck, "the firmware waits for an event that never comes");
    }
    if (host.on_step)
        host.on_step();
    check_end();
}

// The event at `next`, which comes before the next wrap and the run's limit with no hook to
// see the step: run at once, without step()'s looks.
__attribute__((always_inline)) inline void run_at_once(Time next) {
    host_core::note_change();
    forget_reads();
    host.board->scheduler.run_due(next);
    check_end_at(next);
}

// step(), for the caller that has just found the next event's time and the next wrap's: an
// event before the wrap and the run's limit is run at once.
__attribute__((always_inline)) inline void step_to(Time next, Time wrap) {
    if (next < wrap && next < host.run_before)
        run_at_once(next);
    else
        step();
}

// The firmware has stopped for good. On the simulated board the CPU takes no time, so its
// endless loop would never give time back: the run ends here, with what the end reports.
void halt(int status, std::string message) {
    catch_up();
    host.halted = true;
    host.halt_status = status;
    host.halt_message = std::move(message);
    if (!host.ending) {
        host.ending = true;
        update_run_before();
        if (host.on_end)
            host.on_end();
    }
    std::exit(status);
}

// The function holding `address`, from the program's own symbol table (the firmware's
// functions are local to the program, and their clones too); empty when it has none.
std::string function_at(const void *address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string found;
    elf_version(EV_CURRENT);
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    if (Elf *elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        // A position-independent program's symbols are offsets from where it was loaded; a
        // program linked at a fixed address holds the addresses themselves.
        GElf_Ehdr header;
        const bool fixed = gelf_getehdr(elf, &header) && header.e_type == ET_EXEC;
        const uint64_t offset = reinterpret_cast<uintptr_t>(address) -
                                (fixed ? 0 : reinterpret_cast<uintptr_t>(info.dli_fbase));
        for (Elf_Scn *scn = nullptr; found.empty() && (scn = elf_nextscn(elf, scn));) {
            GElf_Shdr shdr;
            if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || !shdr.sh_entsize)
                continue;
            Elf_Data *data = elf_getdata(scn, nullptr);
            for (size_t i = 0; data && i < shdr.sh_size / shdr.sh_entsize; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) &&
                    GELF_ST_TYPE(sym.st_info) == STT_FUNC && offset >= sym.st_value &&
                    offset < sym.st_value + sym.st_size) {
                    found = elf_strptr(elf, shdr.sh_link, sym.st_name);
                    break;
                }
            }
        }
        elf_end(elf);
    }
    ::close(fd);
    found = found.substr(0, found.find('.')); // constprop.0 and the like
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> plain(
        abi::__cxa_demangle(found.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && plain)
        found = plain.get();
    return found.substr(0, found.find('('));
}

} // namespace

void attach(Board &board) {
    // A new run starts fresh; what to record was chosen before.
    const bool record_entries = host.record_entries;
    host = Host{};
    host.board = &board;
    host.record_entries = record_entries;
    host.systick_ctrl = board.bus.word(base::kSysTick + offsetof(SysTickRegs, CTRL));
    const chip::Bus::Word *load = board.bus.word(base::kSysTick + offsetof(SysTickRegs, LOAD));
    host.systick_direct = host.systick_ctrl && host.systick_ctrl->moves && load && !load->moves;
    host.plain_ticks = !record_entries;
    update_run_before();
}

Board &attached() {
    catch_up();
    return b();
}

// A stop asked by a signal: the end is at once, whatever set_end says later.
static volatile std::sig_atomic_t g_end_asked = 0;

void set_end(Time at, std::function<void()> on_end) {
    host_core::note_change();
    host.end_time = g_end_asked ? 0 : at;
    host.on_end = std::move(on_end);
    update_run_before();
}

void end_by(Time at) {
    host_core::note_change();
    host.end_time = std::min(host.end_time, at);
    update_run_before();
}

void end_now() {
    g_end_asked = 1;
    // One aligned word, which the steps read again as they check for the end.
    __atomic_store_n(&host.end_time, Time{0}, __ATOMIC_RELAXED);
    __atomic_store_n(&host.run_before, Time{0}, __ATOMIC_RELAXED); // no event at once
}

void set_on_step(std::function<void()> on_step) {
    host_core::note_change();
    host.on_step = std::move(on_step);
    host.plain_ticks = !host.on_step && !host.record_entries;
    update_run_before();
}

const std::vector<HandlerEntry> &handler_entries() {
    return host.entries;
}
void record_handler_entries(bool on) {
    host_core::note_change();
    host.record_entries = on;
    host.plain_ticks = !host.on_step && !host.record_entries;
    update_run_before();
}
bool halted() {
    return host.halted;
}
int halt_status() {
    return host.halt_status;
}
const std::string &halt_message() {
    return host.halt_message;
}

} // namespace host_core

using host_core::b;
using host_core::dispatch;
using host_core::host;
using host_core::kChange;

// ---------------------------------------------------------------------------------------------
// The chip backend's register accesses

namespace host_core {
namespace {

std::string unmapped(const char *kind, unsigned size, uint32_t address) {
    char text[96];
    std::snprintf(text, sizeof text, "unmapped access: %s of %u bytes at 0x%08x", kind, size,
                  address);
    return text;
}

// A write to a register whose model does not do what the write asks (`why`).
std::string unmodelled(unsigned size, uint32_t address, const char *why) {
    char text[96];
    std::snprintf(text, sizeof text, "unmodelled behaviour: write of %u bytes at 0x%08x", size,
                  address);
    return std::string(text) + " (" + why + ")";
}

// Notes a status read; true when the reads since the last change show a loop spinning.
__attribute__((always_inline)) inline bool spinning(const chip::Bus::Word *word, uint32_t value) {
    if (word->seen_at == host.reads_since) {
        if (word->seen_value == value)
            return ++host.unchanged_reads >= kSpinningReads;
        host.unchanged_reads = 0; // the read itself changed something
    } else {
        word->seen_at = host.reads_since;
    }
    word->seen_value = value;
    return false;
}

} // namespace
} // namespace host_core

namespace host_core {
namespace {

// A bus error on the chip: HardFault, whose handler loops. Out of line, as is the spinning
// loop's step, so that an access costs only its own work.
[[noreturn]] __attribute__((noinline, cold)) void bus_error(const char *access, unsigned size,
                                                            uint32_t address) {
    // A model that refused a write for a behaviour it does not have says which.
    if (const char *why = host.board->bus.take_refusal(address))
        halt(kExitUnmapped, unmodelled(size, address, why));
    halt(kExitUnmapped, unmapped(access, size, address));
}

// The loop spins until the next event; what it reads next is read after it.
__attribute__((noinline)) void spin_to_next_event() {
    step();
    dispatch();
}

} // namespace
} // namespace host_core

namespace host_core {
namespace {

// A watched read of a moving word: a loop found spinning goes on at the board's next event.
__attribute__((always_inline)) inline uint32_t watch_status_read(const chip::Bus::Word *w,
                                                                 uint32_t value) {
    host.unwatched = -1; // the count stops where every read is watched
    if (spinning(w, value))
        spin_to_next_event();
    return value;
}

// After a read of a moving word: counted, and watched past the first kUnwatchedReads.
__attribute__((always_inline)) inline uint32_t after_status_read(const chip::Bus::Word *w,
                                                                 uint32_t value) {
    return --host.unwatched < 0 ? watch_status_read(w, value) : value;
}

// watch_status_read() out of line, for a caller kept small.
__attribute__((noinline)) uint32_t watch_status_read_apart(const chip::Bus::Word *w,
                                                           uint32_t value) {
    return watch_status_read(w, value);
}

// A watched word read of a moving word with a reader of its own (counted by the caller).
__attribute__((noinline)) uint32_t read_status(uint32_t address) {
    const Host::HotWord &hot = hot_entry(address);
    return watch_status_read(host.board->bus.word(address), hot.reader(*hot.model));
}

// A read of a word without a reader, or of another width: the model's read, or a bus error
// (`w` null where no register is).
__attribute__((noinline)) uint32_t read_by_model(const chip::Bus::Word *w, uint32_t address,
                                                 unsigned size) {
    const std::optional<uint32_t> value =
        w ? w->model->read(address - w->base, size) : std::nullopt;
    if (!value)
        bus_error("read", size, address);
    return w->moves ? after_status_read(w, *value) : *value;
}

// A read whose hot entry does not answer it.
__attribute__((noinline)) uint32_t read_not_hot(uint32_t address, unsigned size) {
    catch_up();
    const Host::HotWord &hot = hot_entry(address);
    if (!holds(hot, address, size) && !fill_hot(address, size))
        return read_by_model(nullptr, address, size);
    const chip::Bus::Word *w = host.board->bus.word(address);
    if (hot.reader)
        return w->moves ? after_status_read(w, hot.reader(*hot.model)) : hot.reader(*hot.model);
    return read_by_model(w, address, size);
}

} // namespace
} // namespace host_core

// Every path ends in a tail call, so that a read of a plain word costs the hot entry's look
// and the reader's own work.
namespace host_core {
namespace {
__attribute__((always_inline)) inline uint32_t read_access(uint32_t address, unsigned size) {
    note_change();
    const Host::HotWord &hot = hot_entry(address);
    const uint64_t key = address ^ size;
    if (__builtin_expect(hot.key == key, 1)) { // a moving word with a reader
        if (__builtin_expect(--host.unwatched < 0, 0))
            return read_status(address);
        return hot.reader(*hot.model);
    }
    if (__builtin_expect(hot.key != (key | Host::kPlainRead), 0))
        return read_not_hot(address, size);
    return hot.reader(*hot.model);
}
} // namespace
} // namespace host_core

// A width an entry point of its own, so that the firmware's calls pass the address alone.
extern "C" uint32_t chip_bus_read_word(uint32_t address) {
    return host_core::read_access(address, chip::kWord);
}
extern "C" uint32_t chip_bus_read_byte(uint32_t address) {
    return host_core::read_access(address, chip::kByte);
}

// What chip_bus_read_word() does for these two words, the timer read without the bus's search and
// the model's call; a board without them takes the general path.
extern "C" uint32_t chip_systick_ctrl_read(void) {
    host_core::catch_up();
    if (__builtin_expect(!host.systick_direct, 0))
        return chip_bus_read_word(base::kSysTick + offsetof(SysTickRegs, CTRL));
    host_core::note_change();
    const uint32_t value = host.board->systick.read_ctrl();
    if (__builtin_expect(--host.unwatched < 0, 0)) // counted, and watched past the first few
        return host_core::watch_status_read_apart(host.systick_ctrl, value);
    return value;
}

// LOAD is the same whatever wraps SysTick has still to catch up with.
extern "C" uint32_t chip_systick_load_read(void) {
    if (__builtin_expect(!host.systick_direct, 0))
        return chip_bus_read_word(base::kSysTick + offsetof(SysTickRegs, LOAD));
    host_core::note_change();
    return host.board->systick.load();
}

namespace host_core {
namespace {

// After a write the register took: an interrupt it made pending is taken after it.
__attribute__((always_inline)) inline void after_write() {
    forget_reads();
    dispatch();
}

// A write the register's own writer does not take (or with the bus watched): the model's
// write, or a bus error.
__attribute__((noinline)) void write_by_model(bool written, unsigned size) {
    catch_up(); // no_writer's way to SysTick's and RCC's registers
    const Host::Write &wr = host.write;
    chip::Bus &bus = host.board->bus;
    if (!written) {
        const chip::Bus::Word *w = bus.word(wr.address);
        if (!w || !w->model->write(wr.address - w->base, size, wr.value))
            bus_error("write", size, wr.address);
    }
    if (bus.on_write)
        bus.on_write(wr.address, size, wr.value);
    after_write();
}

// A write the hot entry does not hold.
__attribute__((noinline)) void write_not_hot(unsigned size) {
    catch_up();
    const Host::Write &wr = host.write;
    const Host::HotWord &hot = hot_entry(wr.address);
    if (!holds(hot, wr.address, size) && !fill_hot(wr.address, size))
        return write_by_model(false, size);
    if (!hot.writer(*hot.model, size, wr.value))
        return write_by_model(false, size);
    write_by_model(true, size);
}

// The write under way is kept in `host.write` rather than in registers across the writer's
// call, and every other case is out of line, so that the usual write needs no stack frame
// beyond the call's.
__attribute__((always_inline)) inline void write_access(uint32_t address, unsigned size,
                                                        uint32_t value) {
    note_change();
    host.write = {address, value};
    const Host::HotWord &hot = hot_entry(address);
    if (__builtin_expect(!holds(hot, address, size), 0))
        return write_not_hot(size);
    if (__builtin_expect(!hot.writer(*hot.model, size, value), 0))
        return write_by_model(false, size);
    if (__builtin_expect(host.board->bus.on_write != nullptr, 0)) // the bus watched
        return write_by_model(true, size);
    after_write();
}

} // namespace
} // namespace host_core

// A width an entry point of its own, so that the firmware's calls pass the address alone.
extern "C" void chip_bus_write_word(uint32_t address, uint32_t value) {
    host_core::write_access(address, chip::kWord, value);
}
extern "C" void chip_bus_write_byte(uint32_t address, uint32_t value) {
    host_core::write_access(address, chip::kByte, value);
}

// A wait loop found the registers it polls unchanged: none can change before the board's next
// event, so the loop's spinning until then is board time. With no event to come the loop goes
// on (its poll budget ends it).
extern "C" void chip_bus_poll_wait(void) {
    host_core::catch_up();
    Board &bd = *host.board;
    const Time next = bd.scheduler.next_time(), wrap = bd.systick.next_wrap();
    // Mostly an event before the next wrap and the end: run at once, as step_to() would.
    if (next < wrap && next < host.run_before) {
        host_core::run_at_once(next);
        return dispatch();
    }
    if (__builtin_expect((next & wrap & host_core::limit()) == chip::kNever, 0))
        return; // nothing will come
    host_core::step();
    dispatch();
}

// ---------------------------------------------------------------------------------------------
// Core intrinsics

namespace host_core {
namespace {

// WFI with the SysTick wrap at `wrap` to come. Most of the board's life is main asleep between
// SysTick wraps with nothing else going on: such a wrap is taken at once, without the general
// event machinery, and so are the ones after it while nothing changes. True when the wrap is
// to be taken that way; otherwise the general path has run and WFI returns. Inline in the out
// of line wfi_unquiet(): a wake-up for an event makes one call less.
__attribute__((always_inline)) inline bool quiet_until_next_event(Time wrap) {
    Board &bd = *host.board;
    const chip::Core &core = bd.core;
    const Time next = bd.scheduler.next_time();
    const Time quiet = std::min(next, limit());
    // Mostly an event comes before the next wrap: that is asked first.
    if (wrap >= quiet || !host.plain_ticks || host.primask || bd.nvic.any_ready() ||
        core.in_handler() || !bd.systick.interrupt_enabled() ||
        bd.nvic.priority(chip::kIrqSysTick) >= chip::kThreadPriority) {
        if (!bd.nvic.any_ready() || !core.wfi_wakes())
            step_to(next, wrap);
        dispatch();
        return false;
    }
    // The wraps after this one that still come before the event or the end, taken without
    // looking again while nothing else changes (a period of whole nanoseconds only, as
    // wrapped() adds it; at most kChange / 2 of them before the next look).
    const Time period = bd.systick.whole_period();
    const uint64_t more =
        period == 0 ? 0 : std::min<uint64_t>((quiet - 1 - wrap) / period, kChange / 2);
    host.credit = more + 1; // the first wrap, taken by the caller, takes one
    host.quiet_base = more;
    ++host.stretches;
    host.wraps_behind = more != 0;
    // Nothing is read from here to the end of the quiet wraps: no access counts as changed.
    forget_reads();
    return true;
}

// A quiet wrap: its period added, the handler taken without the general event path. Inline,
// so that the wraps taken one after the other cost only what they do.
__attribute__((always_inline)) inline void take_quiet_wrap(Board &bd, Time wrap) {
    const uint64_t credit = --host.credit;
    bd.scheduler.move_to(wrap); // no wrap is ever behind board time
    bd.systick.wrapped();
    bd.core.take_at_once(chip::kIrqSysTick, SysTick_Handler);
    if (__builtin_expect(host.credit != credit, 0)) // the handler did more than count
        dispatch();
}

// WFI when something changed since the quiet wraps began, or they came to their end.
__attribute__((noinline)) void wfi_unquiet() {
    ++host.credit; // taken by WFI's look, for no wrap
    catch_up();
    Board &bd = *host.board;
    const Time wrap = bd.systick.next_wrap();
    const Time next = bd.scheduler.next_time();
    // Mostly an event comes before the next wrap and the end, with nothing pending: it is run
    // at once, as step_to() would.
    if (next < wrap && next < host.run_before && !bd.nvic.any_ready()) {
        run_at_once(next);
        return dispatch();
    }
    if (quiet_until_next_event(wrap))
        take_quiet_wrap(bd, wrap);
}

} // namespace
} // namespace host_core

extern "C" {

void __disable_irq(void) {
    host_core::note_change();
    host.primask = true;
}

void __enable_irq(void) {
    host_core::note_change();
    host.primask = false;
    dispatch();
}

uint32_t __get_PRIMASK(void) {
    return host.primask ? 1u : 0u;
}

void __set_PRIMASK(uint32_t primask) {
    host_core::note_change();
    host.primask = (primask & 1u) != 0;
    if (!host.primask)
        dispatch();
}

uint32_t __get_IPSR(void) {
    return static_cast<uint32_t>(b().core.active_exception());
}

void __DSB(void) {}
void __ISB(void) {}

// Inline (with link-time optimisation) in the delay loop, which calls it at every wrap; kept
// as a function of its own too for every other caller.
__attribute__((always_inline, used)) inline void __WFI(void) {
    if (__builtin_expect(!host_core::take_credit(), 0))
        return host_core::wfi_unquiet();
    // A wrap after the first of a quiet stretch (whose period only a write to SysTick or RCC,
    // which ends the stretch, can change): board time moved to it, the wrap counted, its
    // handler taken; SysTick catches up later (catch_up()).
    const uint64_t credit = host.credit;
    Board &bd = *host.board;
    bd.scheduler.move_to(bd.scheduler.now() + bd.systick.whole_period());
    bd.core.take_again(chip::kIrqSysTick, SysTick_Handler); // nothing entered in a stretch
    if (__builtin_expect(host.credit != credit, 0))         // the handler did more than count
        dispatch();
}

// On the chip the unused vectors lead here: an endless loop.
void Default_Handler(void) {
    host_core::halt(host_core::kExitDefaultHandler, "Default_Handler entered");
}

// The firmware's endless loops spin on NOP, and nothing else in it uses one. A NOP with no
// register access, PRIMASK change or step of board time since the last is such a loop: nothing
// it could see will ever change. Out of line, so that its return address lies in the loop.
__attribute__((noinline)) void __NOP(void) {
    if (host.nop_credit == host.credit && host.nop_stretches == host.stretches) {
        const std::string where = host_core::function_at(__builtin_return_address(0));
        host_core::halt(host_core::kExitHalted,
                        "the board halted: the firmware loops for ever" +
                            (where.empty() ? std::string() : " in " + where));
    }
    host.nop_credit = host.credit;
    host.nop_stretches = host.stretches;
}

} // extern "C"
