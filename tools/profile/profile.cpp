#include "profile.h"

#include <deque>
#include <memory>

namespace profile {

const std::array<Registers, kModes> kModeImages = {{
    {0x05, 0x04, 0x46, 0x80},
    {0xA5, 0x04, 0x46, 0x80},
    {0x91, 0x04, 0x06, 0x80},
    {0x81, 0x04, 0x06, 0x80},
    {0xA1, 0x06, 0x06, 0x80},
    {0xD1, 0x04, 0x06, 0x80},
    {0xC1, 0x04, 0x46, 0x80},
}};

int mode_of(const Registers &registers) {
    for (int i = 0; i < kModes; ++i)
        if (registers == kModeImages[static_cast<size_t>(i)])
            return i + 1;
    return 0;
}

const char *mode_name(int mode) {
    static const char *const names[] = {"no mode yet", "PT100",    "external reference",
                                        "AIN1",        "AIN0",     "converter temperature",
                                        "supply",      "reference"};
    return mode >= 1 && mode <= kModes ? names[mode] : names[0];
}

void attach(board::Board &board) {
    if (board.options.replay.empty())
        return;
    // Each result the firmware reads in a mode is the next queued for that mode; a
    // conversion overwritten before it is read takes none. An empty queue leaves the analog
    // model's result.
    auto queues = std::make_shared<std::array<std::deque<uint16_t>, kModes + 1>>();
    for (const auto &r : board.options.replay)
        if (r.mode >= 1 && r.mode <= kModes)
            (*queues)[static_cast<size_t>(r.mode)].push_back(r.result);
    board.adc.serve = [queues](const Registers &registers) -> std::optional<uint16_t> {
        auto &queue = (*queues)[static_cast<size_t>(mode_of(registers))];
        if (mode_of(registers) == 0 || queue.empty())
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
    const uint64_t last = cycles * kModeEntriesPerCycle;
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
