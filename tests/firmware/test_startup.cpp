// What the board does from reset: the first bytes on the line and the first mode entry.
#include <gtest/gtest.h>

#include "board_run.h"
#include "chip/stm32f030_regs.h"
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
        options.faults.push_back(run::parse_fault(c.fault));
        test::BoardRun run = test::run_seconds(2, options);
        EXPECT_EQ(run.exit_status, host_core::kExitHalted) << c.fault;
        EXPECT_EQ(run.serial, "") << c.fault;
        EXPECT_TRUE(run.commands.empty()) << c.fault;
        EXPECT_EQ(test::led_writes(run, 0, chip::kNever), c.leds) << c.fault;
        EXPECT_LT(run.end_time, chip::kSecond) << c.fault; // not at the run's end
    }
}

// An interrupt with no handler of its own ends in Default_Handler's endless loop: on both
// engines the run ends there with its status, and nothing more reaches the line.
TEST(Startup, AnInterruptWithoutAHandlerHaltsTheBoard) {
    constexpr int kWwdgIrq = 0; // bound to Default_Handler
    constexpr chip::Time kAt = 1500 * chip::kMs;
    test::RunSetup setup;
    setup.length.seconds = 3 * chip::kSecond;
    setup.length.cycles = 0;
    setup.prepare = [](board::Board &bd) {
        bd.scheduler.at(kAt, [&bd] {
            // As if the firmware had enabled it, and the watchdog had fired.
            bd.bus.write(base::kNvic + offsetof(NvicRegs, ISER), 4, 1u << kWwdgIrq);
            bd.nvic.set_pending(kWwdgIrq);
        });
    };
    const test::BoardRun run = test::run_board(setup);
    EXPECT_EQ(run.exit_status, host_core::kExitDefaultHandler);
    EXPECT_LT(run.end_time, kAt + chip::kMs);
    EXPECT_EQ(test::serial_between(run, kAt + chip::kMs, chip::kNever), "");
}

} // namespace
