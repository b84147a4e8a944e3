// Measurement cycles as the line shows them: a cycle opens with the header of the cycle's
// first channel (PT100) and closes with the next one. The acceptance check judges whole cycles
// only. Only the cycle in progress is kept; a whole one leaves only what it failed, and that
// for a bounded number of failing cycles, so a run of any length (or a file of nothing but
// headers) costs the same memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report.h"

namespace monitor {

struct ChannelTally {
    unsigned records = 0; // reports and error lines
    unsigned failing = 0; // of them not in range
    report::Verdict first_failure = report::Verdict::None;
    std::string first_value; // the printed value of the first failing line, with its unit
    unsigned garbled = 0;    // lines of the channel in no form the board prints
    uint64_t first_garbled_line = 0;
    std::string first_garbled; // its text as records show it
};

struct Cycle {
    uint64_t number = 0;
    std::vector<ChannelTally> channels =
        std::vector<ChannelTally>(static_cast<size_t>(report::channel_count()));
    unsigned spi_errors = 0;
    ChannelTally unplaced; // garbled lines that show no channel
    bool broken = false;   // the line broke off or the board restarted within it
};

// One failing item of a whole cycle, as the check names it.
struct Failure {
    uint64_t cycle;
    report::Channel channel; // kNoChannel for SPI errors
    std::string text;        // "supply: out-of-range in 2 of 2 lines, first +2.9000 V"
};

class Cycles {
  public:
    // `text` is the line as received, `number` its place in the source from 1.
    void on_line(const report::Line &line, std::string_view text = {}, uint64_t number = 0);
    // The line broke off (a port gone): what follows may have lost lines.
    void on_break();
    // No more lines: the open cycle is whole if every channel gave a line.
    void on_end();
    // Number of the cycle in progress; 0 before the first header that opens one.
    uint64_t current() const { return number_; }
    size_t whole() const { return whole_; }
    // Whole cycles after the first `count` are counted, not judged (the check asked for
    // `count`).
    void judge_first(size_t count) { judged_ = count; }
    // Failures of the first `count` whole cycles, of the first kListed failing ones.
    std::vector<Failure> failures(size_t count) const;
    // Failing cycles judged beyond the first kListed, which failures() leaves out.
    uint64_t unlisted() const { return unlisted_; }
    static constexpr size_t kListed = 100;

  private:
    void close(bool whole);
    uint64_t number_ = 0;
    bool open_ = false;
    Cycle cycle_;
    size_t whole_ = 0, judged_ = SIZE_MAX;
    struct Judged {
        size_t index; // among the whole cycles, from 0
        std::vector<Failure> failures;
    };
    std::vector<Judged> failing_; // the first kListed failing cycles
    uint64_t unlisted_ = 0;
};

} // namespace monitor
