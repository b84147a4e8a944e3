#include "on_board.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

namespace profile {

namespace {

std::vector<Finding> g_findings;
uint64_t g_findings_made = 0;

void find(board::Board &board, std::string text) {
    ++g_findings_made;
    if (g_findings.size() >= kShownFindings)
        return;
    const Finding f{board.now(), std::move(text)};
    g_findings.push_back(f);
    if (board.rules.out)
        std::fprintf(board.rules.out, "finding at %.9f s: %s%s\n", static_cast<double>(f.at) / 1e9,
                     f.text.c_str(),
                     g_findings.size() == kShownFindings ? " (further findings not shown)" : "");
}

constexpr uint8_t kCmdStart = 0x08;

// The firmware reads each result on data ready, without RDATA: a START/SYNC with continuous
// conversions off, as when the register write before it did not get through, leaves it one
// result and then a silent converter until the next mode entry.
void watch_conversion_mode(board::Board &board) {
    auto previous = board.adc.on_command;
    board.adc.on_command = [&board, previous](uint8_t command) {
        if (previous)
            previous(command);
        if ((command & 0xFEu) == kCmdStart &&
            !(board.adc.registers()[1] & devices::Ads1120::kReg1Continuous))
            find(board, "START/SYNC with the converter in single-shot mode (REG1 CM clear): "
                        "the firmware reads on data ready and expects continuous conversions; "
                        "one result comes, then none until the next mode entry");
    };
}

} // namespace

const std::vector<Finding> &findings() {
    return g_findings;
}
uint64_t findings_made() {
    return g_findings_made;
}

void attach(board::Board &board) {
    watch_conversion_mode(board);
    if (board.options.replay.empty())
        return;
    // Each result the firmware reads in a mode is the next queued for that mode; a
    // conversion overwritten before it is read takes none. An empty queue leaves the analog
    // model's result.
    // Queues by place in the cycle.
    auto queues = std::make_shared<std::vector<std::deque<uint16_t>>>(modes().size());
    for (const auto &r : board.options.replay)
        if (const Mode *m = mode(r.mode))
            (*queues)[place_of(*m)].push_back(r.result);
    board.adc.serve = [queues](const Registers &registers) -> std::optional<uint16_t> {
        const Mode *m = mode_of(registers);
        if (!m)
            return std::nullopt;
        auto &queue = (*queues)[place_of(*m)];
        if (queue.empty())
            return std::nullopt;
        const uint16_t result = queue.front();
        queue.pop_front();
        return result;
    };
}

void end_after_cycles(board::Board &board, uint64_t cycles, std::function<void(chip::Time)> end) {
    if (cycles == 0)
        return;
    struct Count {
        uint64_t entries = 0;
        unsigned data_left = 0;
    };
    auto count = std::make_shared<Count>();
    const uint64_t last = cycles * mode_entries_per_cycle();
    auto previous = board.on_spi_write;
    board.on_spi_write = [&board, count, last, end = std::move(end), previous](uint8_t byte,
                                                                               bool sent) {
        if (previous)
            previous(byte, sent);
        const bool starts = count->data_left == 0;
        if (starts)
            count->data_left = devices::Ads1120::exchange_bytes(byte);
        --count->data_left;
        if (!sent)
            count->data_left = 0; // the driver gives up the rest of the exchange
        // The entry after the last one starts the next cycle: the run ends shortly after.
        if (starts && (byte & 0xFEu) == 0x06u && ++count->entries == last + 1)
            end(board.now() + kCycleEndQuiet);
    };
}

} // namespace profile
