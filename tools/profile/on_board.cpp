#include "on_board.h"

#include <deque>
#include <memory>
#include <vector>

namespace profile {

void attach(board::Board &board) {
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

void end_after_cycles(board::Board &board, uint64_t cycles, std::function<void(board::Time)> end) {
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
            count->data_left = board::Ads1120::exchange_bytes(byte);
        --count->data_left;
        if (!sent)
            count->data_left = 0; // the driver gives up the rest of the exchange
        // The entry after the last one starts the next cycle: the run ends shortly after.
        if (starts && (byte & 0xFEu) == 0x06u && ++count->entries == last + 1)
            end(board.now() + kCycleEndQuiet);
    };
}

} // namespace profile
