#include "pacing.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace run {

uint64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void RealtimePacer::start(chip::Time board_now) {
    board_start_ = board_now;
    wall_start_ = wall_ns();
}

void RealtimePacer::pace(chip::Time board_now) const {
    const chip::Time ahead = board_now - board_start_;
    const uint64_t due =
        wall_start_ +
        (speed_ == 1.0 ? ahead : static_cast<uint64_t>(static_cast<double>(ahead) / speed_));
    timespec ts{static_cast<time_t>(due / 1000000000u), static_cast<long>(due % 1000000000u)};
    // A signal cuts the sleep short; the caller looks at its flag and comes back.
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

namespace {
constexpr uint64_t kShowEvery = 500000000; // ns of wall time
}

Progress::Progress(std::FILE *out, chip::Time total, bool about)
    : out_(out), total_(total), about_(about), wall_start_(wall_ns()) {
    next_show_ = wall_start_ + kShowEvery;
}

void Progress::update(chip::Time board_now) {
    // Reading the clock at every step would cost more than the step itself.
    if (++calls_ % 256 != 0)
        return;
    if (wall_ns() >= next_show_)
        show(board_now);
}

void Progress::show(chip::Time board_now) {
    uint64_t wall = wall_ns();
    next_show_ = wall + kShowEvery;
    const double board_s = static_cast<double>(board_now) * 1e-9;
    const double wall_s = static_cast<double>(wall - wall_start_) * 1e-9;
    if (total_ == chip::kNever || total_ == 0) {
        std::fprintf(out_, "\rboard %.1f s, wall %.1f s ", board_s, wall_s);
    } else {
        // An estimated length can be overrun a little before the run ends.
        const double share = std::min(1.0, static_cast<double>(board_now) / total_);
        std::fprintf(out_, "\rboard %.1f s of %s%.1f s (%.0f%%), wall %.1f s ", board_s,
                     about_ ? "about " : "", static_cast<double>(total_) * 1e-9, share * 100,
                     wall_s);
    }
    std::fflush(out_);
    shown_ = true;
}

void Progress::done(chip::Time board_now) {
    if (!shown_)
        return;
    show(board_now);
    std::fputc('\n', out_);
    std::fflush(out_);
}

} // namespace run
