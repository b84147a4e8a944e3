// What the board does from reset: the first bytes on the line and the first mode entry.
#include <gtest/gtest.h>

#include "board_run.h"
#include "options.h"

namespace {

TEST(Startup, FirstBytesArePowerOnThenThePt100Header) {
    test::BoardRun run = test::run_seconds(0.5);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.serial.rfind("POWER ON\nMeasurement temperature:\n\r\r", 0), 0u) << run.serial;
}

// A set-up step that fails ends in the firmware's endless loop: on both engines the run ends
// there, with the halt's status, before anything reaches the line or the converter.
TEST(Startup, AFailedSetUpHaltsTheBoard) {
    struct Case {
        const char *fault;
        const char *leds; // LED writes before the halt
    } cases[] = {
        {"pll-no-lock", ""},       // SystemClock_Config: the PLL never locks
        {"usart-no-ack", "G0 R0"}, // MX_USART1_UART_Init: TEACK and REACK never come
    };
    for (const Case &c : cases) {
        board::BoardOptions options;
        options.faults.push_back(board::parse_fault(c.fault));
        test::BoardRun run = test::run_seconds(2, options);
        EXPECT_EQ(run.exit_status, host_core::kExitHalted) << c.fault;
        EXPECT_EQ(run.serial, "") << c.fault;
        EXPECT_TRUE(run.commands.empty()) << c.fault;
        EXPECT_EQ(test::led_writes(run, 0, board::kNever), c.leds) << c.fault;
        EXPECT_LT(run.end_time, board::kSecond) << c.fault; // not at the run's end
    }
}

} // namespace
