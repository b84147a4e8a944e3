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

// A long delay with nothing else going on is the board's cheapest time: the wraps after the
// first are only counted while main sleeps. Board time still moves with every wrap, and the
// timer is where its wraps left it when the firmware next looks: the delay lasts its time,
// COUNTFLAG is set, VAL counts down from the reload and the next wrap is a period away.
TEST(Tick, AQuietDelayLastsItsTimeAndLeavesTheTimerWhereItsWrapsWent) {
    test::RunSetup setup;
    setup.length.seconds = 40 * kMs;
    setup.length.cycles = 0;
    setup.probe = [](board::Board &bd) {
        alarm(5);
        const chip::Time start = bd.now();
        const uint32_t ticks = HAL_GetTick();
        HAL_Delay(500);
        const chip::Time slept = bd.now() - start;
        const uint32_t counted = HAL_GetTick() - ticks;
        const uint32_t ctrl = SYSTICK_REGS->CTRL, val = SYSTICK_REGS->VAL;
        const uint32_t load = SYSTICK_REGS->LOAD;
        const board::Board &caught_up = host_core::attached();
        char out[160];
        std::snprintf(out, sizeof out,
                      "slept %llu us, %u ticks, COUNTFLAG %u, VAL %s, next wrap in %llu us",
                      static_cast<unsigned long long>(slept / chip::kUs), counted,
                      (ctrl & systick::CTRL_COUNTFLAG) != 0 ? 1u : 0u,
                      val != 0 && val <= load ? "in the period" : "off",
                      static_cast<unsigned long long>(
                          (caught_up.systick.next_wrap() - caught_up.now()) / chip::kUs));
        return std::string(out);
    };
    const test::BoardRun run = test::run_board(setup);
    ASSERT_EQ(run.exit_status, 0);
    // The loop ends at the wrap of its 501st tick: the first may come at once.
    EXPECT_EQ(run.probe,
              "slept 500000 us, 501 ticks, COUNTFLAG 1, VAL in the period, next wrap in 1000 us");
}
