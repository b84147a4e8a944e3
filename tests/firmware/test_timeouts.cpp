// The chip backend's time-outs where the tick stands still: with interrupts masked (or in a
// handler) a wait counts SysTick wraps through COUNTFLAG, so a peripheral that never gets
// ready costs the time-out and no more. SPI1 with its clock off never sets TXE.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "chip/spi.h"
#include "board_run.h"
#include "main.h"
#include "chip/stm32f030_regs.h"

namespace {

using chip::kMs;

TEST(Timeouts, AWaitWithInterruptsMaskedRunsOutAfterItsTime) {
    test::RunSetup setup;
    setup.length.seconds = 40 * kMs;
    setup.length.cycles = 0;
    setup.expected_rules = {chip::Spi::kRuleClockOff.name};
    setup.probe = [](board::Board &bd) {
        alarm(5); // a wait that never runs out kills the run instead of hanging the test
        RCC_REGS->APB2ENR &= ~rcc::APB2ENR_SPI1EN;
        uint8_t tx[2] = {0, 0}, rx[2];
        const chip::Time start = bd.now();
        __disable_irq();
        const HAL_StatusTypeDef status = HAL_SPI_TransmitReceive(&hspi1, tx, rx, 2, 5);
        __enable_irq();
        char out[64];
        std::snprintf(out, sizeof out, "status %d after %llu ms", status,
                      static_cast<unsigned long long>((bd.now() - start) / kMs));
        return std::string(out);
    };
    const test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    // Five milliseconds, and one more for the first wrap, which may come at once.
    EXPECT_EQ(run.probe, "status 3 after 6 ms");
}

} // namespace
