// The whole firmware against the datasheets: several noisy cycles with each fault on and off
// again, and not one rule of the models broken (the run fixture fails the test on any).
#include <gtest/gtest.h>

#include <algorithm>

#include "board_run.h"
#include "options.h"

namespace {

TEST(DatasheetRules, WholeFirmwareRunsCleanWithEachFault) {
    const char *const faults[] = {"",
                                  "open@5-40",
                                  "short@5-40",
                                  "supply-low@5-40",
                                  "supply-high@5-40",
                                  "absent@5-40",
                                  "spi-error@5",
                                  "spi-error@5-40"};
    for (const char *fault : faults) {
        board::BoardOptions options;
        options.conditions.noise_lsb = 3.0;
        options.conditions.seed = 11;
        if (*fault != '\0')
            options.faults.push_back(run::parse_fault(fault));
        const test::BoardRun run = test::run_cycles(3, options);
        EXPECT_EQ(run.exit_status, 0) << fault;
        EXPECT_FALSE(run.halted) << fault;
        EXPECT_GT(run.serial.size(), 1000u) << fault;
        EXPECT_TRUE(run.broken.empty()) << fault;
    }
}

// On the firmware's bus: a read raises DRDY at its first clock edge, and no frame starts in
// the nanosecond the chip select falls (the simulated master keeps half a bit clock).
TEST(DatasheetRules, DataReadyRisesAtTheFirstClockOfARead) {
    const test::BoardRun run = test::run_seconds(3.0);
    std::vector<board::TraceEvent> drdy;
    for (const auto &e : run.trace)
        if (e.signal == board::Signal::Drdy)
            drdy.push_back(e);
    size_t reads = 0;
    for (size_t i = 0; i + 1 < drdy.size(); ++i) {
        if (drdy[i].level)
            continue;
        // DRDY fell: the first frame at or after it, if before DRDY rose again, is a read.
        const chip::Time fell = drdy[i].time, rose = drdy[i + 1].time;
        for (const auto &f : run.frames)
            if (f.start >= fell) {
                if (f.start <= rose) {
                    ++reads;
                    EXPECT_EQ(rose, f.start) << "DRDY fell at " << fell;
                }
                break;
            }
    }
    // A result every conversion period of the first mode, after its entry.
    const chip::Time period = test::conversion_period(profile::modes().front());
    EXPECT_GE(reads, (3000 - 500) * chip::kMs / period);
    for (const auto &e : run.trace) {
        if (e.signal != board::Signal::Nss || e.level)
            continue;
        for (const auto &f : run.frames)
            EXPECT_GT(f.start, e.time);
    }
}

} // namespace
