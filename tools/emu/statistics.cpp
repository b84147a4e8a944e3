// Figures of the firmware as it runs: instructions and cycles per call of the data-ready handler,
// by the mode the firmware was in and whether the call reported; the stack's high-water mark; the
// console's command flag.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core_map.h"
#include "emulator.h"
#include "profile.h"

namespace emu {

// Takes a snapshot of the running counters that handler_left subtracts from, so nothing enters the
// figures until the handler returns. Other interrupts leave the snapshot alone.
void Emulator::handler_entered(int irq) {
    if (irq != chip::kIrqExti0_1)
        return;
    in_drdy_ = true;
    drdy_start_ = instructions_;
    drdy_start_cycles_ = cycles_;
    // ram_word is asked for the aligned word, and the shift brings the wanted byte down: for an
    // address ending in 2 the word starts 2 bytes lower and is shifted by 16. Without the symbol,
    // calls are filed under mode 0.
    drdy_mode_ =
        stav_ ? static_cast<int>(ram_word(stav_->value & ~3u) >> (8 * (stav_->value & 3u)) & 0xFFu)
              : 0;
    drdy_head_ = tx_head_ ? ram_word(tx_head_->value) : 0;
    drdy_tx_writes_ = tx_writes_;
}

void Emulator::handler_left(int irq) {
    // An exit with no recorded entry is ignored, as its start values would be stale.
    if (irq != chip::kIrqExti0_1 || !in_drdy_)
        return;
    in_drdy_ = false;
    // A call counts as reporting if the transmit head changed between entry and exit. When the
    // image has no such symbol, the count of transmit writes is compared instead.
    const bool reported =
        tx_head_ ? ram_word(tx_head_->value) != drdy_head_ : tx_writes_ != drdy_tx_writes_;
    // The list grows by one entry for each call, hence the switch.
    if (keep_handler_calls)
        figures_.drdy_calls.push_back(HandlerCall{drdy_mode_, reported, instructions_ - drdy_start_,
                                                  cycles_ - drdy_start_cycles_});
}

Figures Emulator::figures() const {
    Figures f = figures_;
    // The symbol's address must lie inside RAM before it serves as an index. Otherwise the field
    // keeps its value from figures_, and print_figures takes a negative one as absent.
    if (command_flag_ && command_flag_->value >= kRamBase &&
        command_flag_->value < kRamBase + ram_.size())
        f.command_flag = ram_[command_flag_->value - kRamBase];
    f.stack_size = stack_top_ - stack_bottom_;
    f.stack_used = 0;
    // The stack grows down, so the first byte from the bottom that lost its paint marks the
    // deepest use. In a 1024-byte stack with the lowest 300 bytes still painted, 724 were used. A
    // stack painted throughout gives 0.
    for (uint32_t a = stack_bottom_; a < stack_top_; ++a) {
        if (ram_[a - kRamBase] != kStackPaint) {
            f.stack_used = stack_top_ - a;
            break;
        }
    }
    return f;
}

// Least / median / most of `v`, sorted here.
std::string spread(std::vector<uint64_t> &v) {
    // `v` must not be empty, since front() and back() are read. With an even count the median is
    // the upper of the middle two: the third of four.
    std::sort(v.begin(), v.end());
    char buf[80];
    std::snprintf(buf, sizeof buf, "%8llu / %8llu / %8llu",
                  static_cast<unsigned long long>(v.front()),
                  static_cast<unsigned long long>(v[v.size() / 2]),
                  static_cast<unsigned long long>(v.back()));
    return buf;
}

void print_figures(const Figures &f, double wall_seconds, uint64_t hclk_hz) {
    std::fprintf(stderr, "data-ready handler per call, instructions and core cycles "
                         "(least / median / most):\n");
    struct Calls {
        std::vector<uint64_t> instructions, cycles;
    };
    // Ordered by mode, then with calls that did not report ahead of those that did. A group is
    // created only when a call is added, so spread() never gets an empty list.
    std::map<std::pair<int, bool>, Calls> groups;
    for (const auto &c : f.drdy_calls) {
        Calls &g = groups[{c.mode, c.reported}];
        g.instructions.push_back(c.instructions);
        g.cycles.push_back(c.cycles);
    }
    for (auto &[key, g] : groups) {
        const size_t calls = g.cycles.size();
        // spread() also leaves g.cycles sorted, which the median in milliseconds below relies on.
        const std::string instructions = spread(g.instructions), cycles = spread(g.cycles);
        std::fprintf(stderr, "  %-22s %-14s %s instructions (%zu calls)\n",
                     profile::mode_name(profile::mode(key.first)),
                     key.second ? "reporting" : "not reporting", instructions.c_str(), calls);
        std::fprintf(stderr, "  %-22s %-14s %s cycles, median %.3f ms\n", "", "", cycles.c_str(),
                     hclk_hz ? 1e3 * static_cast<double>(g.cycles[calls / 2]) /
                                   static_cast<double>(hclk_hz)
                             : 0.0);
    }
    std::fprintf(stderr, "stack high-water mark: %u of %u bytes\n", f.stack_used, f.stack_size);
    // Below zero means no flag was found; 0x20 to 0x7E are printable and shown as characters.
    if (f.command_flag < 0)
        std::fprintf(stderr, "console command flag: not in the image\n");
    else if (f.command_flag >= 0x20 && f.command_flag < 0x7F)
        std::fprintf(stderr, "console command flag: '%c'\n", f.command_flag);
    else
        std::fprintf(stderr, "console command flag: 0x%02x\n", f.command_flag);
    // Board time is held in nanoseconds.
    const double board_s = static_cast<double>(f.board_time) / 1e9;
    std::fprintf(stderr, "core asleep: %.1f %% of board time\n",
                 f.board_time
                     ? 100.0 * static_cast<double>(f.sleep_time) / static_cast<double>(f.board_time)
                     : 0.0);
    std::fprintf(
        stderr,
        "instructions: %llu, core cycles: %llu (%.2f per instruction), exceptions "
        "taken: %llu\n",
        static_cast<unsigned long long>(f.instructions), static_cast<unsigned long long>(f.cycles),
        f.instructions ? static_cast<double>(f.cycles) / static_cast<double>(f.instructions) : 0.0,
        static_cast<unsigned long long>(f.exceptions));
    std::fprintf(stderr, "speed: %.3f board s in %.3f wall s, %.0f board s per wall s\n", board_s,
                 wall_seconds, wall_seconds > 0 ? board_s / wall_seconds : 0.0);
}

} // namespace emu
