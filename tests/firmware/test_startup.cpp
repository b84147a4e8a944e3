// What the board does from reset: the first bytes on the line and the first mode entry.
#include <gtest/gtest.h>

#include "board_run.h"

namespace {

TEST(Startup, FirstBytesArePowerOnThenThePt100Header) {
    test::BoardRun run = test::run_seconds(0.5);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.serial.rfind("POWER ON\nMeasurement temperature:\n\r\r", 0), 0u) << run.serial;
}

} // namespace
