#include "on_board.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"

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
constexpr uint8_t kCmdReset = 0x06;
constexpr uint8_t kWregAll = 0x43; // WREG of the four registers from REG0: a mode entry's

std::optional<Unknown> g_unknown;

// The converter's frames the firmware writes to SPI1 that hold mode entries: `reset` is called
// as a RESET begins, `wreg` with the bytes of each write of the four registers once it is whole
// or has failed (`whole` false). The board counts the frames and hands on only those that
// begin with one of these two bytes.
struct FrameReader {
    std::function<void()> reset;
    std::function<void(const std::array<uint8_t, 5> &bytes, bool whole)> wreg;
    std::array<uint8_t, 5> bytes{}; // WREG 0x43 and the four register bytes
    unsigned got = 0;
    bool in_wreg = false;
    board::Board::SpiWatch previous; // the reader hooked before this one

    void byte(uint8_t value, bool sent, bool starts) {
        if (starts) {
            got = 0;
            in_wreg = value == kWregAll;
            if (value == kCmdReset && reset)
                reset();
        }
        if (!in_wreg)
            return;
        bytes[got++] = value;
        // A byte that does not go out ends the exchange: the driver gives up the rest.
        if (!sent || got == bytes.size()) {
            in_wreg = false;
            if (wreg)
                wreg(bytes, sent && got == bytes.size());
        }
    }
};

// The frame readers of a board hang on its SPI watch, each handing the byte on to the one
// hooked before it; they live as long as the process, as the board keeps only a pointer.
std::vector<std::unique_ptr<FrameReader>> g_readers;

void read_frames(void *context, uint8_t byte, bool sent, bool starts) {
    auto &reader = *static_cast<FrameReader *>(context);
    reader.byte(byte, sent, starts);
    if (reader.previous.fn)
        reader.previous.fn(reader.previous.context, byte, sent, starts);
}

FrameReader &hook_frames(board::Board &board) {
    g_readers.push_back(std::make_unique<FrameReader>());
    FrameReader &reader = *g_readers.back();
    reader.previous = board.watch_frames({read_frames, &reader}, {kWregAll, kCmdReset});
    return reader;
}

Registers image_of(const std::array<uint8_t, 5> &wreg) {
    return {wreg[1], wreg[2], wreg[3], wreg[4]};
}

std::string hex(const Registers &image) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", image[0], image[1], image[2], image[3]);
    return text;
}

void stop(board::Board &board, const std::function<void(chip::Time)> &end, std::string text) {
    if (g_unknown)
        return;
    g_unknown = Unknown{board.now(), std::move(text)};
    end(board.now());
}

// A mode entry's register write of an image no row has: a mode the profile lacks.
void watch_images(board::Board &board, std::function<void(chip::Time)> end) {
    FrameReader &reader = hook_frames(board);
    reader.wreg = [&board, end](const std::array<uint8_t, 5> &bytes, bool whole) {
        if (!whole || mode_of(image_of(bytes)))
            return;
        stop(board, end,
             "the firmware entered a mode the profile does not know: register image " +
                 hex(image_of(bytes)) + ", which no row of tools/profile/profile.cpp has");
    };
}

// A whole line of the serial output in none of the profile's forms. A line the run's end cuts
// short is not judged. The terminal hands its text on a line at a time to a plain function,
// as it runs for every line: what it needs is kept here, for the one board of the run.
struct LineWatch {
    board::Board *board = nullptr;
    std::function<void(chip::Time)> end;
    devices::Terminal::TextSink previous;
    // A line that came in pieces, so far, its carriage returns dropped; a line longer than
    // any form is judged by its start.
    std::array<char, report::LineSplitter::kMaxLine> pending;
    size_t length = 0;
    bool in_pieces = false; // a piece of the line has come without its line feed
};
LineWatch g_lines;

// Lines already judged to be in a form, with their hashes: the firmware prints the same lines
// over and over (a steady reading, the headers), and a line's form depends on its text alone.
// A line is known by the text it came as, carriage returns and all, or (one that came in
// pieces) by its text without them: either gives the same text to judge.
struct KnownLines {
    static constexpr size_t kSize = 32;
    std::array<size_t, kSize> hashes{};
    std::array<std::string, kSize> texts;
    size_t used = 0, next = 0;
    // The line last found or added: a steady reading prints the same line again and again, so
    // it is compared first, before any hash.
    size_t last = 0;

    bool is_last(std::string_view text) const { return used != 0 && texts[last] == text; }
    bool has(size_t hash, std::string_view text) {
        for (size_t i = 0; i < used; ++i)
            if (hashes[i] == hash && texts[i] == text) {
                last = i;
                return true;
            }
        return false;
    }
    void add(size_t hash, std::string_view text) {
        last = next;
        hashes[next] = hash;
        texts[next].assign(text);
        next = (next + 1) % kSize;
        used = std::max(used, next == 0 ? kSize : next);
    }
};
KnownLines g_known_lines;

// Adds `text` to the pending line, its carriage returns dropped, up to the longest judged.
void add_pending(const char *text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c != '\r' && g_lines.length < g_lines.pending.size())
            g_lines.pending[g_lines.length++] = c;
    }
}

// A line, without its line feed: `text` as it came (`pieces` false), or the pending text of
// one that came in pieces. In none of the profile's forms, the run ends here.
[[gnu::noinline]] void judge_line(std::string_view text, bool pieces) {
    if (g_known_lines.is_last(text))
        return;
    const size_t hash = std::hash<std::string_view>{}(text);
    if (g_known_lines.has(hash, text))
        return;
    // The text the forms see: without carriage returns, and no longer than the longest.
    if (!pieces)
        add_pending(text.data(), text.size());
    const std::string_view judged(g_lines.pending.data(), g_lines.length);
    g_lines.length = 0;
    if (judged.empty())
        return; // carriage returns alone make no line
    const report::Line line = report::parse_line(judged);
    if (line.kind != report::Kind::Garbled) {
        g_known_lines.add(hash, text);
        return;
    }
    std::string shown;
    for (unsigned char c : judged) {
        char e[8];
        if (c == '\t')
            std::snprintf(e, sizeof e, "\\t");
        else if (c < 0x20 || c >= 0x7f)
            std::snprintf(e, sizeof e, "\\x%02x", c);
        else
            std::snprintf(e, sizeof e, "%c", c);
        shown += e;
    }
    stop(*g_lines.board, g_lines.end,
         "the firmware printed a line of no form the profile knows: \"" + shown + "\"");
}

// A line is the text between two line feeds, its carriage returns stripped. The terminal hands
// on each line whole, with its line feed, unless it is longer than its pieces. The text is
// handed on last, so that the hand-over is a jump: judging a line only notes when the run is
// to end.
void line_text(void *context, const char *text, size_t size) {
    if (size != 0 && text[size - 1] == '\n') {
        if (!g_lines.in_pieces) {
            judge_line(std::string_view(text, size - 1), false);
        } else {
            add_pending(text, size - 1);
            g_lines.in_pieces = false;
            if (g_lines.length != 0)
                judge_line(std::string_view(g_lines.pending.data(), g_lines.length), true);
        }
        g_lines.length = 0;
    } else {
        // A piece of a line (or whatever the run's end left): a line feed inside ends a line.
        const char *const end = text + size;
        for (const char *p = text; p != end;) {
            const char *feed = static_cast<const char *>(std::memchr(p, '\n', end - p));
            add_pending(p, (feed ? feed : end) - p);
            if (!feed) {
                g_lines.in_pieces = true;
                break;
            }
            g_lines.in_pieces = false;
            if (g_lines.length != 0)
                judge_line(std::string_view(g_lines.pending.data(), g_lines.length), true);
            g_lines.length = 0;
            p = feed + 1;
        }
    }
    (void)context;
    if (g_lines.previous.write)
        g_lines.previous.write(g_lines.previous.context, text, size);
}

void watch_lines(board::Board &board, std::function<void(chip::Time)> end) {
    g_lines.board = &board;
    g_lines.end = std::move(end);
    if (board.terminal.on_text.write != line_text)
        g_lines.previous = board.terminal.on_text;
    g_lines.length = 0;
    g_lines.in_pieces = false;
    board.terminal.on_text = {line_text, nullptr};
}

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

const std::optional<Unknown> &unknown() {
    return g_unknown;
}

void attach(board::Board &board, std::function<void(chip::Time)> end) {
    g_unknown.reset();
    watch_conversion_mode(board);
    watch_images(board, end);
    watch_lines(board, end);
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
        uint64_t starts = 0;
        chip::Time reset_at = 0; // when the current entry's RESET began
        size_t place = 0;        // the place in the cycle of the last entry known
        bool known = false;
    };
    auto count = std::make_shared<Count>();
    FrameReader &reader = hook_frames(board);
    reader.reset = [&board, count] { count->reset_at = board.now(); };
    reader.wreg = [count, cycles, end = std::move(end)](const std::array<uint8_t, 5> &bytes,
                                                        bool whole) {
        size_t place;
        if (whole) {
            const Mode *m = mode_of(image_of(bytes));
            if (!m)
                return; // a mode the profile lacks: watch_images ends the run
            place = place_of(*m);
        } else if (count->known) {
            place = (count->place + 1) % modes().size(); // the image was lost: the next row's
        } else {
            place = 0; // the run's first entry, lost: the firmware starts its cycle at power-on
        }
        count->place = place;
        count->known = true;
        // The start after the last cycle begins the next one: the run ends shortly after.
        if (place == 0 && ++count->starts == cycles + 1)
            end(count->reset_at + kCycleEndQuiet);
    };
}

} // namespace profile
