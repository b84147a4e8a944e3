// The whole firmware against the datasheets: several noisy cycles with each fault on and off
// again, and not one rule of the models broken (the run fixture fails the test on any).
#include <gtest/gtest.h>

#include "board_run.h"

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
            options.faults.push_back(board::parse_fault(fault));
        const test::BoardRun run = test::run_cycles(3, options);
        EXPECT_EQ(run.exit_status, 0) << fault;
        EXPECT_FALSE(run.halted) << fault;
        EXPECT_GT(run.serial.size(), 1000u) << fault;
        EXPECT_TRUE(run.broken.empty()) << fault;
    }
}

} // namespace
