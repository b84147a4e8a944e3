// The live one-screen view: what the board said last, and since the monitor started.
#pragma once

#include <array>
#include <vector>
#include <chrono>
#include <cstdint>
#include <string>

#include "report.h"

namespace monitor {

class View {
  public:
    using Clock = std::chrono::steady_clock;
    View();
    void on_line(const report::Line &line, uint64_t cycle);
    void on_whole_cycle() { ++whole_; }
    // The screen, one line per row, refreshed in place by the caller.
    std::string render(const std::string &source, const std::string &state) const;

  private:
    struct Latest {
        std::string value; // printed, with unit
        report::Verdict verdict = report::Verdict::None;
        uint64_t cycle = 0;
    };
    Clock::time_point started_, last_line_;
    bool any_line_ = false;
    uint64_t lines_ = 0, cycle_ = 0, whole_ = 0;
    // PT100 temperature since start, over in-range reports.
    double t_min_ = 0, t_max_ = 0, t_sum_ = 0;
    uint64_t t_count_ = 0;
    std::vector<Latest> latest_ = std::vector<Latest>(static_cast<size_t>(report::channel_count()));
    std::array<uint64_t, 7> verdicts_{}; // by report::Verdict
    std::array<uint64_t, 5> kinds_{};    // by report::Kind
    // Garbled lines by channel, the last for those that show none.
    std::vector<uint64_t> garbled_ =
        std::vector<uint64_t>(static_cast<size_t>(report::channel_count()) + 1);
};

} // namespace monitor
