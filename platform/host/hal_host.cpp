// Host backend of the platform layer: the chip library's calls carried out on the board model.
//
// The CPU costs no board time here: time moves only while the firmware waits (delays, polled
// transfers, sleeping) and at those points pending interrupts are taken as the chip would
// take them, by calling the firmware's handlers. Configuration calls program the models as
// the chip's registers would be programmed, so a wrong setting shows as wrong behaviour of
// the board.
#include "hal_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board/board.h"
#include "stm32f0xx_hal.h"

using board::Board;
using board::Time;

extern "C" {
// The firmware's handlers.
void NMI_Handler(void);
void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void EXTI0_1_IRQHandler(void);
void USART1_IRQHandler(void);
}

namespace hal_host {
namespace {

// All state of one run, kept in a single global instance that both the helpers and the C calls
// below work on.
struct Host {
    Board *board = nullptr;
    // While this is set, dispatch takes nothing; interrupts stay pending in the controller model
    // until it is cleared.
    bool primask = false;
    std::vector<int> active; // handlers running, innermost last
    Time end_time = board::kNever;
    std::function<void()> on_end;
    std::function<void()> on_step;
    std::vector<SpiTransfer> transfers;
    std::vector<IrqGate> gates;
    std::vector<HandlerEntry> entries;
    bool record_entries = false;
    bool record_calls = true;
    bool halted = false;
    // Set before on_end runs, so that a callback which itself steps the board does not start the
    // ending a second time.
    bool ending = false;
};

Host host;

// The checked way to the board: a call made before attach stops the process here instead of
// following a null pointer.
Board &b() {
    if (!host.board) {
        std::fprintf(stderr, "platform: no board attached\n");
        std::abort();
    }
    return *host.board;
}

// The end time is inclusive. The run finishes through std::exit from deep inside whatever call the
// firmware is waiting in, so the firmware's own stack is never unwound and on_end is the last
// chance to collect results.
void check_end() {
    Board &bd = *host.board;
    if (bd.now() >= host.end_time && !host.ending) {
        host.ending = true;
        if (host.on_end)
            host.on_end();
        std::exit(0);
    }
}

// A lower number is more urgent. The priority is looked up afresh, so changing that of a running
// handler takes effect at the next dispatch.
int running_priority() {
    return host.active.empty() ? board::kThreadPriority : b().nvic.priority(host.active.back());
}

void halt();

// Handlers run as plain nested function calls. A more urgent interrupt gets in when the running
// handler makes a call that reaches dispatch, not between two arbitrary statements.
void call_handler(int irq) {
    switch (irq) {
    case board::kIrqSysTick:
        SysTick_Handler();
        break;
    case board::kIrqSvc:
        SVC_Handler();
        break;
    case board::kIrqPendSv:
        PendSV_Handler();
        break;
    case board::kIrqExti0_1:
        EXTI0_1_IRQHandler();
        break;
    case board::kIrqUsart1:
        USART1_IRQHandler();
        break;
    default:
        // Bound to the default handler on the chip: an endless loop.
        std::fprintf(stderr, "platform: unexpected interrupt %d, the firmware stops\n", irq);
        halt();
    }
}

// Takes every pending interrupt that may run now, tail-chained, as the core would.
void dispatch() {
    Board &bd = b();
    // PRIMASK and the pending set are tested again on every round, because the handler just run
    // may have changed either.
    while (!host.primask && bd.nvic.any_ready()) {
        int irq = bd.nvic.next(running_priority());
        // What is pending cannot pre-empt the running handler. It stays pending and is picked up
        // by the outer dispatch loop once that handler has returned.
        if (irq == board::kNoIrq)
            return;
        // The controller is told of the entry and the handler is put on the active list before the
        // call, so that a nested dispatch compares against the new priority. Both are undone in
        // reverse order afterwards.
        bd.nvic.enter(irq);
        if (host.record_entries)
            host.entries.push_back(HandlerEntry{bd.now(), irq});
        host.active.push_back(irq);
        call_handler(irq);
        host.active.pop_back();
        bd.nvic.leave(irq);
    }
}

// One step of board time: the next event, or `deadline` if that comes first.
bool step(Time deadline) {
    Board &bd = b();
    bool moved = bd.step(deadline);
    // No event and no deadline means time has nothing to move to. With an end time set, the board
    // jumps there and check_end finishes the run; without one the process exits with code 3 rather
    // than spinning.
    if (!moved && bd.next_event_time() == board::kNever && deadline == board::kNever) {
        // Nothing will ever happen again: the firmware waits for ever.
        if (host.end_time == board::kNever) {
            std::fprintf(stderr, "platform: the firmware waits for an event that never comes\n");
            std::exit(3);
        }
        bd.advance_to(host.end_time);
    }
    // Runs before the end check, so the observer also sees the step that reaches the end time.
    if (host.on_step)
        host.on_step();
    check_end();
    return moved;
}

// Waits, taking interrupts where the context allows, until `done` holds or board time reaches
// `deadline`. Returns whether `done` holds.
template <typename Done> bool wait_until(Done done, Time deadline) {
    Board &bd = b();
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (bd.now() >= deadline)
            return false;
        // Most of the board's life is main waiting between SysTick wraps with nothing else
        // going on: take those wraps without the general event machinery.
        if (host.active.empty() && !host.primask && !host.on_step &&
            bd.systick.interrupt_enabled() && !bd.nvic.any_ready()) {
            // The shortcut only covers wraps strictly before the next scheduled event, the
            // deadline and the end of the run. A wrap that coincides with one of these goes
            // through step, which handles them.
            Time limit = std::min({bd.scheduler.next_time(), deadline, host.end_time});
            // SysTick must be able to pre-empt main, and entry recording must be off because this
            // shortcut adds nothing to the entries list.
            if (bd.systick.next_wrap() < limit &&
                bd.nvic.priority(board::kIrqSysTick) < board::kThreadPriority &&
                !host.record_entries) {
                // One entry on the active list serves the whole batch of wraps, so calls made by
                // the handler see SysTick's priority and cannot take SysTick again inside itself.
                host.active.push_back(board::kIrqSysTick);
                do {
                    // Time moves to the wrap before the handler is called, so whatever the handler
                    // reads or schedules is based on the moment of the wrap.
                    bd.scheduler.move_to(bd.systick.next_wrap());
                    bd.systick.wrapped();
                    // Taken at once: nothing else is pending and main runs below it.
                    SysTick_Handler();
                } while (!done() && bd.systick.next_wrap() < limit && !host.primask &&
                         !bd.nvic.any_ready());
                host.active.pop_back();
                // Back to the head of the loop, since the batch may have stopped because the
                // condition came true or because something else now needs the general path.
                continue;
            }
        }
        // The event comes first and the handlers it made pending follow, so the next test of the
        // condition sees what those handlers changed.
        step(deadline);
        dispatch();
    }
    return true;
}

// HAL_MAX_DELAY stands for no deadline at all. Any other value counts from the present board time,
// and 0 makes a wait test its condition just once.
Time deadline_after_ms(uint32_t timeout_ms) {
    return timeout_ms == HAL_MAX_DELAY ? board::kNever : b().now() + timeout_ms * board::kMs;
}

// The firmware is stuck in an endless loop: the board goes on without it until the run ends.
void halt() {
    // Never returns: the way out is the process exit inside step. Nothing here calls dispatch, so
    // no further handlers run while the models and the step observer carry on.
    host.halted = true;
    for (;;)
        step(board::kNever);
}

// Only ports A and B exist on this board. Other pointers give null, which the pin calls treat as a
// port that ignores writes and reads low.
board::GpioPort *port_of(GPIO_TypeDef *gpio) {
    if (gpio == GPIOA)
        return &b().gpioa;
    if (gpio == GPIOB)
        return &b().gpiob;
    return nullptr;
}

// Any pointer other than port A's is taken for port B, so callers must rule out null first.
bool port_clocked(board::GpioPort *port) {
    return port == &b().gpioa ? b().rcc.gpioa_on() : b().rcc.gpiob_on();
}

} // namespace

// The board is borrowed, not owned, and must outlive the run. The end time, the callbacks and all
// records are cleared here, so set_end, end_by and set_on_step have to be called after attaching.
void attach(Board &board) {
    // A new run starts fresh; what to record was chosen before.
    bool record_entries = host.record_entries, record_calls = host.record_calls;
    host = Host{};
    host.board = &board;
    host.record_entries = record_entries;
    host.record_calls = record_calls;
}

Board &attached() {
    return b();
}

// Replaces the end time outright, whether the new one is earlier or later.
void set_end(Time at, std::function<void()> on_end) {
    host.end_time = at;
    host.on_end = std::move(on_end);
}

// Can only bring the end forward: with an end at 10 s, a call with 5 s makes it 5 s and a call
// with 20 s changes nothing.
void end_by(Time at) {
    host.end_time = std::min(host.end_time, at);
}

// Setting an observer also turns off the SysTick shortcut in wait_until, so that each wrap is
// reported as a step; long waits cost more host time as a result.
void set_on_step(std::function<void()> on_step) {
    host.on_step = std::move(on_step);
}

// This and the next two return the live lists, not copies. They grow while the firmware runs, so
// iterators into them do not survive further steps, and attach empties them.
const std::vector<SpiTransfer> &spi_transfers() {
    return host.transfers;
}
const std::vector<IrqGate> &irq_gates() {
    return host.gates;
}
const std::vector<HandlerEntry> &handler_entries() {
    return host.entries;
}
// This switch and the next one survive attach, so they can be set before the board is attached.
void record_handler_entries(bool on) {
    host.record_entries = on;
}
void record_calls(bool on) {
    host.record_calls = on;
}
bool halted() {
    return host.halted;
}

} // namespace hal_host

using hal_host::b;
using hal_host::dispatch;

// -------------------------------------------------------------------------------------------
// Core

extern "C" {

// Starts at the 8 MHz of the internal oscillator. HAL_InitTick derives the tick from this
// variable, not from the clock model, so it has to be refreshed whenever HCLK changes.
uint32_t SystemCoreClock = 8000000;

void __disable_irq(void) {
    hal_host::host.primask = true;
}

// Interrupts held back by the mask are taken before this call returns, so code after it already
// sees their effects.
void __enable_irq(void) {
    hal_host::host.primask = false;
    dispatch();
}

uint32_t __get_PRIMASK(void) {
    return hal_host::host.primask ? 1u : 0u;
}

// Only bit 0 counts. Restoring a saved mask makes critical sections nest: the inner one puts back
// 1 and nothing runs, the outermost puts back 0 and the pending handlers run here.
void __set_PRIMASK(uint32_t primask) {
    hal_host::host.primask = (primask & 1u) != 0;
    if (!hal_host::host.primask)
        dispatch();
}

// Sleeps for at most one step, and that step need not raise an interrupt. The call can therefore
// return with nothing handled, and the caller has to test its own condition again.
void __WFI(void) {
    // Wakes on any interrupt that could pre-empt, even while PRIMASK holds it back.
    if (b().nvic.next(hal_host::running_priority()) == board::kNoIrq)
        hal_host::step(board::kNever);
    dispatch();
}

void SystemInit(void) {}

void SystemCoreClockUpdate(void) {
    SystemCoreClock = static_cast<uint32_t>(b().rcc.hclk_hz());
}

// -------------------------------------------------------------------------------------------
// Tick and delays

static volatile uint32_t uwTick;
// One above the largest two-bit priority, so HAL_InitTick refuses it. Until HAL_Init has stored a
// usable value, HAL_RCC_ClockConfig switches the clock but ends with HAL_ERROR.
static uint32_t uwTickPrio = 4; // not set yet

// The tick is started before HAL_MspInit, so that board setup code can already measure time.
HAL_StatusTypeDef HAL_Init(void) {
    b().rcc.write_flash_acr(b().rcc.flash_acr | (PREFETCH_ENABLE ? (1u << 4) : 0u));
    HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return HAL_OK;
}

// One wrap per millisecond: 8 MHz / 1000 gives 8000 clocks. HAL_SYSTICK_Config leaves SysTick at
// the lowest priority, so the requested one is applied afterwards. A priority out of range returns
// an error with the timer already running at that lowest level.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (HAL_SYSTICK_Config(SystemCoreClock / 1000U) != 0)
        return HAL_ERROR;
    if (TickPriority >= (1u << __NVIC_PRIO_BITS))
        return HAL_ERROR;
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

// Nothing in the platform layer calls this; the firmware's SysTick handler has to, or HAL_Delay
// never ends.
void HAL_IncTick(void) {
    uwTick = uwTick + 1;
}

uint32_t HAL_GetTick(void) {
    return uwTick;
}

// The first period is already partly over when the call starts, hence the extra tick: a delay of
// 10 waits for 11 increments, which is between 10 and 11 ms. HAL_MAX_DELAY is left alone because
// adding 1 would wrap it to 0.
void HAL_Delay(uint32_t Delay) {
    uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY)
        wait += 1; // at least the full number of periods
    // The unsigned difference survives the counter's wrap: from 0xFFFFFFFE to 3 is 5 ticks. The
    // tick only advances if SysTick can pre-empt the caller, so a delay in a handler of equal or
    // higher priority, or under PRIMASK, does not finish.
    hal_host::wait_until([&] { return HAL_GetTick() - start >= wait; }, board::kNever);
}

__attribute__((weak)) void HAL_MspInit(void) {}

// -------------------------------------------------------------------------------------------
// Reset and clock control

namespace {
using board::Rcc;
constexpr uint32_t kCfgrSw = Rcc::kCfgrSw, kCfgrSws = Rcc::kCfgrSws, kCfgrHpre = Rcc::kCfgrHpre,
                   kCfgrPpre = Rcc::kCfgrPpre, kCfgrPllSrc = Rcc::kCfgrPllSrc,
                   kCfgrPllMul = Rcc::kCfgrPllMul;
// The trim value is five bits wide from bit 3, so the mask is 0xF8.
constexpr uint32_t kCrHsiTrimShift = 3, kCrHsiTrim = 0x1Fu << kCrHsiTrimShift;
constexpr uint32_t kAcrLatency = 1u;
} // namespace

// Works through HSE, HSI and PLL in that order and returns at the first refusal. Parts handled
// before that stay applied, so an error does not mean the clock registers are unchanged.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *osc) {
    board::Rcc &rcc = b().rcc;
    if (osc == nullptr || osc->OscillatorType > 0x1Fu)
        return HAL_ERROR;
    // The status field in bits 3:2 tells which clock is really in use: 0 is HSI, 1 is HSE and 2 is
    // the PLL.
    bool pll_is_sysclk = ((rcc.cfgr & kCfgrSws) >> 2) == 2;
    if (osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) {
        if (osc->HSEState == RCC_HSE_ON)
            return HAL_TIMEOUT; // no crystal on this board: it never becomes ready
    }
    if (osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) {
        if (osc->HSIState > RCC_HSI_ON || osc->HSICalibrationValue > 0x1Fu)
            return HAL_ERROR;
        // HSI counts as running the system both when selected directly and when the PLL is
        // selected, whichever source feeds that PLL.
        if (osc->HSIState == RCC_HSI_OFF && ((rcc.cfgr & kCfgrSws) == 0 || pll_is_sysclk))
            return HAL_ERROR; // the running clock cannot be switched off
        uint32_t cr = (rcc.cr & ~(kCrHsiTrim | board::Rcc::kCrHsiOn)) |
                      (osc->HSICalibrationValue << kCrHsiTrimShift) |
                      (osc->HSIState == RCC_HSI_ON ? board::Rcc::kCrHsiOn : 0u);
        rcc.write_cr(cr);
    }
    if (osc->PLL.PLLState != RCC_PLL_NONE) {
        if (osc->PLL.PLLState > RCC_PLL_ON)
            return HAL_ERROR;
        // A PLL that drives the system clock cannot be touched, not even to write the same
        // settings again. The firmware has to move to another clock first.
        if (pll_is_sysclk)
            return HAL_ERROR;
        // The source and multiplier can only be changed while the PLL is off, so it is stopped
        // first and started again once the new values are in.
        rcc.write_cr(rcc.cr & ~board::Rcc::kCrPllOn);
        if (osc->PLL.PLLState == RCC_PLL_ON) {
            if ((osc->PLL.PLLSource != RCC_PLLSOURCE_HSI &&
                 osc->PLL.PLLSource != RCC_PLLSOURCE_HSE) ||
                (osc->PLL.PLLMUL & ~kCfgrPllMul) != 0 || osc->PLL.PREDIV > 0xFu)
                return HAL_ERROR;
            rcc.cfgr2 = osc->PLL.PREDIV;
            rcc.write_cfgr((rcc.cfgr & ~(kCfgrPllSrc | kCfgrPllMul)) | osc->PLL.PLLSource |
                           osc->PLL.PLLMUL);
            rcc.write_cr(rcc.cr | board::Rcc::kCrPllOn);
            // Looked at once and not waited for: if the model does not report the PLL ready right
            // after the write, the call gives up without using any board time.
            if (!(rcc.cr & board::Rcc::kCrPllRdy))
                return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

// The order keeps the flash within its limits throughout: wait states go up before the clock
// changes and come down only after it. As in HAL_RCC_OscConfig, an error return leaves the earlier
// steps in force.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *clk, uint32_t FLatency) {
    board::Rcc &rcc = b().rcc;
    if (clk == nullptr || FLatency > FLASH_LATENCY_1)
        return HAL_ERROR;
    // More wait states first, so the flash keeps up while the clock rises.
    if (FLatency > (rcc.flash_acr & kAcrLatency)) {
        rcc.write_flash_acr((rcc.flash_acr & ~kAcrLatency) | FLatency);
        if ((rcc.flash_acr & kAcrLatency) != FLatency)
            return HAL_ERROR;
    }
    // The AHB divider goes in before the source is switched, so a faster source never drives HCLK
    // undivided for a moment.
    if (clk->ClockType & RCC_CLOCKTYPE_HCLK) {
        if ((clk->AHBCLKDivider & ~kCfgrHpre) != 0)
            return HAL_ERROR;
        rcc.write_cfgr((rcc.cfgr & ~kCfgrHpre) | clk->AHBCLKDivider);
    }
    if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
        uint32_t src = clk->SYSCLKSource;
        bool ready = (src == RCC_SYSCLKSOURCE_HSI && (rcc.cr & board::Rcc::kCrHsiRdy)) ||
                     (src == RCC_SYSCLKSOURCE_HSE && (rcc.cr & board::Rcc::kCrHseRdy)) ||
                     (src == RCC_SYSCLKSOURCE_PLLCLK && (rcc.cr & board::Rcc::kCrPllRdy));
        if (!ready)
            return HAL_ERROR;
        rcc.write_cfgr((rcc.cfgr & ~kCfgrSw) | src);
        // The status field must echo the requested source. Selecting the PLL writes 2 to bits 1:0,
        // and the switch counts as done only when bits 3:2 read 2 as well.
        if (((rcc.cfgr & kCfgrSws) >> 2) != src)
            return HAL_TIMEOUT;
    }
    // The clock has its new rate by now, so wait states that are no longer needed can go.
    if (FLatency < (rcc.flash_acr & kAcrLatency))
        rcc.write_flash_acr((rcc.flash_acr & ~kAcrLatency) | FLatency);
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) {
        if ((clk->APB1CLKDivider & ~kCfgrPpre) != 0)
            return HAL_ERROR;
        rcc.write_cfgr((rcc.cfgr & ~kCfgrPpre) | clk->APB1CLKDivider);
    }
    if (rcc.flash_too_slow()) {
        // On the chip the core would fetch garbage from the flash from here on.
        std::fprintf(stderr, "platform: HCLK %llu Hz with no flash wait state\n",
                     static_cast<unsigned long long>(rcc.hclk_hz()));
        hal_host::halt();
    }
    // Must come before HAL_InitTick, which divides this value. After a change from 8 to 48 MHz a
    // stale value would load 8000 instead of 48000 clocks, and each tick would last a sixth of a
    // millisecond.
    SystemCoreClock = static_cast<uint32_t>(rcc.hclk_hz());
    return HAL_InitTick(uwTickPrio);
}

} // extern "C"

// -------------------------------------------------------------------------------------------
// SysTick and interrupt controller

extern "C" {

// The counter runs from the load value down to 0, so N clocks need N - 1: 48000 is loaded as
// 47999. The register has 24 bits, which limits N to 0x1000000. A refused value leaves the timer
// as it was.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
    if (TicksNumb == 0 || TicksNumb - 1 > 0xFFFFFFu)
        return 1;
    Board &bd = b();
    bd.systick.write_load(TicksNumb - 1);
    HAL_NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1, 0);
    // Writing the current value restarts the count, so the first period has full length. The
    // control write that enables the timer comes last, when load and priority are in place.
    bd.systick.write_val(bd.now());
    bd.systick.write_ctrl(board::SysTickTimer::kClkSource | board::SysTickTimer::kTickInt |
                              board::SysTickTimer::kEnable,
                          bd.now(), bd.rcc.hclk_hz());
    return 0;
}

void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource) {
    Board &bd = b();
    // The count flag is a status bit that comes back with the read; it is masked out so that only
    // settings are written back.
    uint32_t ctrl = bd.systick.read_ctrl(bd.now()) & ~board::SysTickTimer::kCountFlag;
    ctrl = CLKSource == SYSTICK_CLKSOURCE_HCLK ? (ctrl | board::SysTickTimer::kClkSource)
                                               : (ctrl & ~board::SysTickTimer::kClkSource);
    bd.systick.write_ctrl(ctrl, bd.now(), bd.rcc.hclk_hz());
}

// Only forwards to the callback. Counting milliseconds is the separate job of HAL_IncTick.
void HAL_SYSTICK_IRQHandler(void) {
    HAL_SYSTICK_Callback();
}

__attribute__((weak)) void HAL_SYSTICK_Callback(void) {}

// Raising the urgency of a pending interrupt may allow it to run now, hence the dispatch.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    (void)SubPriority; // no sub-priorities on this core
    b().nvic.set_priority(IRQn, static_cast<uint8_t>(PreemptPriority));
    dispatch();
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    Board &bd = b();
    bd.nvic.enable(IRQn);
    // Logged before dispatch, so that anything the newly enabled handler records comes after the
    // gate that let it in.
    if (hal_host::host.record_calls)
        hal_host::host.gates.push_back(hal_host::IrqGate{bd.now(), IRQn, true});
    dispatch();
}

// No dispatch is needed, as closing a gate cannot make anything runnable. The pending state is not
// cleared here either; HAL_NVIC_ClearPendingIRQ does that.
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
    Board &bd = b();
    bd.nvic.disable(IRQn);
    if (hal_host::host.record_calls)
        hal_host::host.gates.push_back(hal_host::IrqGate{bd.now(), IRQn, false});
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    return b().nvic.pending(IRQn) ? 1u : 0u;
}

// If the interrupt is enabled and may pre-empt the caller, its handler has finished by the time
// this returns.
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    b().nvic.set_pending(IRQn);
    dispatch();
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    b().nvic.clear_pending(IRQn);
}

// -------------------------------------------------------------------------------------------
// Clock gates

void HAL_RCC_EnableGate(HAL_RCC_GateTypeDef gate) {
    // Gates are only opened here, never closed. They must be open before a block is set up: with
    // its gate closed, HAL_GPIO_Init changes nothing, HAL_SPI_Init skips the registers and
    // HAL_UART_Init returns HAL_TIMEOUT.
    board::Rcc &rcc = b().rcc;
    switch (gate) {
    case HAL_RCC_GATE_GPIOA:
        rcc.ahbenr |= board::Rcc::kAhbGpioA;
        break;
    case HAL_RCC_GATE_GPIOB:
        rcc.ahbenr |= board::Rcc::kAhbGpioB;
        break;
    case HAL_RCC_GATE_SYSCFG:
        rcc.apb2enr |= board::Rcc::kApb2Syscfg;
        break;
    case HAL_RCC_GATE_SPI1:
        rcc.apb2enr |= board::Rcc::kApb2Spi1;
        break;
    case HAL_RCC_GATE_USART1:
        rcc.apb2enr |= board::Rcc::kApb2Usart1;
        break;
    }
}

// USART1 is the only selection accepted; any other bit refuses the whole request. Call it before
// HAL_UART_Init, which works out its divider from the clock selected at that moment and is not run
// again when the selection changes.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
    if (PeriphClkInit == nullptr || (PeriphClkInit->PeriphClockSelection & ~1u) != 0)
        return HAL_ERROR;
    if (PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART1) {
        if (PeriphClkInit->Usart1ClockSelection > RCC_USART1CLKSOURCE_HSI)
            return HAL_ERROR;
        board::Rcc &rcc = b().rcc;
        rcc.write_cfgr3((rcc.cfgr3 & ~3u) | PeriphClkInit->Usart1ClockSelection);
    }
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    return static_cast<uint32_t>(b().rcc.sysclk_hz());
}
uint32_t HAL_RCC_GetHCLKFreq(void) {
    return static_cast<uint32_t>(b().rcc.hclk_hz());
}
uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return static_cast<uint32_t>(b().rcc.pclk_hz());
}

// -------------------------------------------------------------------------------------------
// GPIO and EXTI

namespace {
// A pin mode packs several settings in one word. The low two bits go to the mode register as they
// are, and the higher bits carry the output type and the EXTI choices. An interrupt on the rising
// edge is 0x10110000, whose low bits of 0 make the pin an input.
constexpr uint32_t kModeMask = 3u, kModeOpenDrain = 0x10u;
constexpr uint32_t kModeExti = 1u << 28, kModeIt = 1u << 16, kModeEvt = 1u << 17,
                   kModeRising = 1u << 20, kModeFalling = 1u << 21;

// Replaces one pin's field and leaves its neighbours alone. Pin 5 with width 2 gives shift 10 and
// mask 0xC00; bits of the value beyond the width are cut off.
void set_field(uint32_t &reg, int pin, unsigned width, uint32_t value) {
    unsigned shift = static_cast<unsigned>(pin) * width;
    uint32_t mask = ((1u << width) - 1u) << shift;
    reg = (reg & ~mask) | ((value << shift) & mask);
}
} // namespace

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
    board::GpioPort *port = hal_host::port_of(GPIOx);
    Board &bd = b();
    if (port == nullptr || GPIO_Init == nullptr || !hal_host::port_clocked(port))
        return; // writes to an unclocked block have no effect
    for (int pin = 0; pin < 16; ++pin) {
        if (!(GPIO_Init->Pin & (1u << pin)))
            continue;
        uint32_t mode = GPIO_Init->Mode & kModeMask;
        // Speed and output type only matter to a pin that drives, so they are written for output
        // (1) and alternate function (2) and otherwise keep their old values.
        if (mode == 1 || mode == 2) {
            set_field(port->ospeedr, pin, 2, GPIO_Init->Speed);
            set_field(port->otyper, pin, 1, (GPIO_Init->Mode & kModeOpenDrain) ? 1u : 0u);
        }
        // Analog mode (3) leaves the pull setting as it was.
        if (mode != 3)
            set_field(port->pupdr, pin, 2, GPIO_Init->Pull);
        // Each register holds eight pins of four bits: pin 9 is field 1 of afr[1], bits 7:4. It is
        // written before the mode, so the pin never comes up connected to the previous function.
        if (mode == 2)
            set_field(port->afr[static_cast<size_t>(pin / 8)], pin % 8, 4, GPIO_Init->Alternate);
        set_field(port->moder, pin, 2, mode);
        if (GPIO_Init->Mode & kModeExti) {
            // Each register selects the port for four lines, with A as 0 and B as 1: pin 1 on port
            // B writes 1 to bits 7:4 of exticr[0]. Without the SYSCFG clock the write is lost and
            // the line keeps its old port.
            if (bd.rcc.syscfg_on())
                set_field(bd.exti.exticr[static_cast<size_t>(pin / 4)], pin % 4, 4,
                          static_cast<uint32_t>(port->name() - 'A'));
            uint32_t bit = 1u << pin;
            bd.exti.rtsr =
                (GPIO_Init->Mode & kModeRising) ? (bd.exti.rtsr | bit) : (bd.exti.rtsr & ~bit);
            bd.exti.ftsr =
                (GPIO_Init->Mode & kModeFalling) ? (bd.exti.ftsr | bit) : (bd.exti.ftsr & ~bit);
            bd.exti.emr = (GPIO_Init->Mode & kModeEvt) ? (bd.exti.emr | bit) : (bd.exti.emr & ~bit);
            // The interrupt mask comes last, after port and edges, so a line is not opened while
            // it still follows its earlier setup. Lines not asked to interrupt are masked here.
            bd.exti.write_imr((GPIO_Init->Mode & kModeIt) ? (bd.exti.imr | bit)
                                                          : (bd.exti.imr & ~bit));
        }
    }
    dispatch();
}

// With several pins in the mask, one high pin is enough for GPIO_PIN_SET. Reading does not depend
// on the port's clock gate, unlike writing.
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    board::GpioPort *port = hal_host::port_of(GPIOx);
    return (port && (port->idr() & GPIO_Pin)) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    board::GpioPort *port = hal_host::port_of(GPIOx);
    if (port == nullptr || !hal_host::port_clocked(port))
        return;
    if (PinState != GPIO_PIN_RESET)
        port->write_bsrr(GPIO_Pin);
    else
        port->write_brr(GPIO_Pin);
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    board::GpioPort *port = hal_host::port_of(GPIOx);
    if (port == nullptr || !hal_host::port_clocked(port))
        return;
    // The upper half of BSRR clears and the lower half sets, so one write flips every selected pin
    // together. For mask 0x20, a high pin gives 0x00200000 and a low one gives 0x20. Pins outside
    // the mask get no bit in either half.
    uint32_t odr = port->odr;
    port->write_bsrr(((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin));
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    Board &bd = b();
    // The flag is cleared before the callback, so an edge that arrives while the callback runs
    // sets it again and is handled as a new one.
    if (bd.exti.pr & GPIO_Pin) {
        bd.exti.write_pr(GPIO_Pin);
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    (void)GPIO_Pin;
}

// -------------------------------------------------------------------------------------------
// SPI

namespace {
using board::Spi;

// The CR1 bits that HAL_SPI_Init may set. The enable bit is not among them, so initialisation
// leaves the block off and the first transfer turns it on.
constexpr uint32_t kSpiCr1Config = Spi::kCr1Cpha | Spi::kCr1Cpol | Spi::kCr1Mstr | (7u << 3) |
                                   Spi::kCr1LsbFirst | Spi::kCr1Ssi | Spi::kCr1Ssm | (1u << 10) |
                                   (1u << 15);

// Carries out both kinds of transfer, one byte at a time. A single deadline covers the whole
// exchange rather than each byte, and other handlers can run in each of the waits.
HAL_StatusTypeDef spi_exchange(SPI_HandleTypeDef *hspi, const uint8_t *tx, uint8_t *rx,
                               uint16_t size, uint32_t timeout, bool receive) {
    if (hspi == nullptr || hspi->Instance != SPI1)
        return HAL_ERROR;
    // A handler that starts a transfer while main is inside one gets HAL_BUSY, and the running
    // transfer is not disturbed.
    if (hspi->Lock == HAL_LOCKED || hspi->State != HAL_SPI_STATE_READY)
        return HAL_BUSY;
    if (tx == nullptr || size == 0 || (receive && rx == nullptr))
        return HAL_ERROR;
    Board &bd = b();
    hspi->Lock = HAL_LOCKED;
    hspi->State = HAL_SPI_STATE_BUSY;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    // Read once, so a transfer is recorded whole or not at all even if a handler flips the switch
    // midway.
    const bool keep = hal_host::host.record_calls;
    hal_host::SpiTransfer record{bd.now(), 0, {}, {}, receive, HAL_OK};
    Time deadline = hal_host::deadline_after_ms(timeout);
    Spi &spi = bd.spi1;
    HAL_StatusTypeDef status = HAL_OK;
    if (!bd.rcc.spi1_on()) {
        status = HAL_TIMEOUT; // an unclocked block never gets ready
        hal_host::wait_until([] { return false; }, deadline);
    } else {
        // Needed on the first transfer after HAL_SPI_Init. The block then stays enabled between
        // transfers.
        if (!(spi.cr1() & Spi::kCr1Spe))
            spi.write_cr1(spi.cr1() | Spi::kCr1Spe);
        auto failed = [&] { return (spi.read_sr() & Spi::kSrModf) != 0; };
        for (uint16_t i = 0; i < size && status == HAL_OK; ++i) {
            if (!hal_host::wait_until([&] { return failed() || (spi.read_sr() & Spi::kSrTxe); },
                                      deadline)) {
                status = HAL_TIMEOUT;
                break;
            }
            // The wait above also ends on a mode fault, so success alone does not mean there is
            // room for a byte. The fault is checked again before writing and after it.
            if (!failed()) {
                spi.write_dr(tx[i]);
                if (keep)
                    record.tx.push_back(tx[i]);
            }
            if (failed()) {
                status = HAL_ERROR;
                break;
            }
            // Full duplex: every frame sent brings one in, taken so the FIFO never overruns.
            if (!hal_host::wait_until([&] { return failed() || (spi.read_sr() & Spi::kSrRxne); },
                                      deadline)) {
                status = HAL_TIMEOUT;
                break;
            }
            if (failed()) {
                status = HAL_ERROR;
                break;
            }
            uint8_t in = static_cast<uint8_t>(spi.read_dr());
            if (keep)
                record.rx.push_back(in);
            if (receive)
                rx[i] = in;
        }
        // An empty transmit buffer does not mean the line is quiet. Waiting for BSY to clear
        // ensures the last clock edge has passed, so the caller can release chip select without
        // cutting the frame short.
        if (status == HAL_OK &&
            !hal_host::wait_until([&] { return !(spi.read_sr() & Spi::kSrBsy); }, deadline))
            status = HAL_TIMEOUT;
        if (failed()) {
            // Mode fault: the controller left master mode. An SR access then a CR1 write
            // clears MODF; only then do MSTR and SPE take.
            hspi->ErrorCode |= HAL_SPI_ERROR_MODF;
            (void)spi.read_sr();
            spi.write_cr1(spi.cr1());
            spi.write_cr1(spi.cr1() | Spi::kCr1Mstr | Spi::kCr1Spe);
        }
        // A leftover overrun is cleared here so that the next transfer does not inherit it.
        if (spi.read_sr() & Spi::kSrOvr) {
            (void)spi.read_dr();
            spi.clear_overrun();
        }
    }
    if (status == HAL_TIMEOUT)
        hspi->ErrorCode |= HAL_SPI_ERROR_TIMEOUT;
    // Failed and timed-out transfers are recorded too. Their byte lists are then shorter than the
    // requested size and show how far the exchange got.
    record.end = bd.now();
    record.status = status;
    if (keep)
        hal_host::host.transfers.push_back(std::move(record));
    hspi->State = HAL_SPI_STATE_READY;
    hspi->Lock = HAL_UNLOCKED;
    return status;
}
} // namespace

// All settings are checked before anything is touched, so a refused configuration leaves both the
// handle and the block as they were.
HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
    if (hspi == nullptr || hspi->Instance != SPI1)
        return HAL_ERROR;
    const SPI_InitTypeDef &in = hspi->Init;
    bool valid =
        (in.Mode == SPI_MODE_MASTER || in.Mode == SPI_MODE_SLAVE) &&
        (in.Direction == SPI_DIRECTION_2LINES || in.Direction == SPI_DIRECTION_2LINES_RXONLY ||
         in.Direction == SPI_DIRECTION_1LINE) &&
        (in.DataSize & ~0xF00u) == 0 && in.DataSize >= SPI_DATASIZE_4BIT &&
        in.CLKPolarity <= SPI_POLARITY_HIGH && (in.CLKPolarity & 1u) == 0 &&
        in.CLKPhase <= SPI_PHASE_2EDGE &&
        (in.NSS == SPI_NSS_SOFT || in.NSS == SPI_NSS_HARD_INPUT || in.NSS == SPI_NSS_HARD_OUTPUT) &&
        (in.BaudRatePrescaler & ~0x38u) == 0 &&
        (in.FirstBit == SPI_FIRSTBIT_MSB || in.FirstBit == SPI_FIRSTBIT_LSB) &&
        (in.TIMode == SPI_TIMODE_DISABLE || in.TIMode == SPI_TIMODE_ENABLE) &&
        (in.NSSPMode == SPI_NSS_PULSE_DISABLE || in.NSSPMode == SPI_NSS_PULSE_ENABLE) &&
        in.CRCLength <= SPI_CRC_LENGTH_16BIT;
    if (!valid)
        return HAL_ERROR;
    // Only a handle in its reset state runs the board hook, so initialising again with new
    // settings does not repeat it. The hook comes before the clock test below, which lets it open
    // the SPI1 gate.
    if (hspi->State == HAL_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    Board &bd = b();
    if (bd.rcc.spi1_on()) {
        Spi &spi = bd.spi1;
        // The block is disabled before its format and clock settings are replaced, as these must
        // not change while it is running.
        spi.write_cr1(spi.cr1() & ~Spi::kCr1Spe);
        // CRC stays off: this firmware is built without SPI CRC support.
        uint32_t cr1 = (in.Mode | in.Direction | in.CLKPolarity | in.CLKPhase |
                        (in.NSS & Spi::kCr1Ssm) | in.BaudRatePrescaler | in.FirstBit) &
                       kSpiCr1Config;
        // The slave select setting carries its CR1 bit in the lower half and its CR2 bit in the
        // upper half, hence the shift by 16. For frames of up to 8 bits the receive threshold is
        // one byte; otherwise RXNE would wait for two bytes and the byte-by-byte exchange would
        // stall.
        uint32_t cr2 = ((in.NSS >> 16) & Spi::kCr2Ssoe) | in.TIMode | in.NSSPMode | in.DataSize |
                       (in.DataSize <= SPI_DATASIZE_8BIT ? Spi::kCr2Frxth : 0u);
        spi.write_cr1(cr1);
        spi.write_cr2(cr2);
    }
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi) {
    (void)hspi;
}

// Bytes that come in meanwhile are read and recorded but not handed to the caller.
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout) {
    return spi_exchange(hspi, pData, nullptr, Size, Timeout, false);
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef *hspi, uint8_t *pTxData,
                                          uint8_t *pRxData, uint16_t Size, uint32_t Timeout) {
    return spi_exchange(hspi, pTxData, pRxData, Size, Timeout, true);
}

// -------------------------------------------------------------------------------------------
// UART

namespace {
using board::Usart;

// Used by all calls except HAL_UART_Init, which tells a wrong handle (HAL_ERROR) from a missing
// clock (HAL_TIMEOUT).
bool usart_ready(UART_HandleTypeDef *huart) {
    return huart != nullptr && huart->Instance == USART1 && b().rcc.usart1_on();
}
} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
    if (huart == nullptr || huart->Instance != USART1)
        return HAL_ERROR;
    const UART_InitTypeDef &in = huart->Init;
    bool valid =
        in.BaudRate != 0 &&
        (in.WordLength == UART_WORDLENGTH_8B || in.WordLength == UART_WORDLENGTH_9B) &&
        (in.StopBits == UART_STOPBITS_1 || in.StopBits == UART_STOPBITS_2) &&
        (in.Parity == UART_PARITY_NONE || in.Parity == UART_PARITY_EVEN ||
         in.Parity == UART_PARITY_ODD) &&
        in.Mode != 0 && (in.Mode & ~UART_MODE_TX_RX) == 0 &&
        (in.HwFlowCtl & ~UART_HWCONTROL_RTS_CTS) == 0 &&
        (in.OverSampling == UART_OVERSAMPLING_16 || in.OverSampling == UART_OVERSAMPLING_8) &&
        (in.OneBitSampling == UART_ONE_BIT_SAMPLE_DISABLE ||
         in.OneBitSampling == UART_ONE_BIT_SAMPLE_ENABLE) &&
        huart->AdvancedInit.AdvFeatureInit == UART_ADVFEATURE_NO_INIT;
    if (!valid)
        return HAL_ERROR;
    // The board hook has to run before the clock test below, as it is the place where the firmware
    // can open the USART1 gate.
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    Board &bd = b();
    if (!bd.rcc.usart1_on())
        return HAL_TIMEOUT; // the enable acknowledge never comes from an unclocked block
    Usart &u = bd.usart1;
    uint64_t kernel = bd.rcc.usart1_hz();
    // Adding half the baud rate rounds to the nearest divider: 48 MHz / 115200 is 416.67 and
    // becomes 417. With oversampling by 8 the clock counts double, giving 833.
    uint64_t div = (in.OverSampling == UART_OVERSAMPLING_8)
                       ? (2 * kernel + in.BaudRate / 2) / in.BaudRate
                       : (kernel + in.BaudRate / 2) / in.BaudRate;
    if (div < 16 || div > 0xFFFF)
        return HAL_ERROR; // the rate cannot be made from this clock
    uint32_t brr = static_cast<uint32_t>(div);
    // With oversampling by 8 the fraction takes only three bits, so the low four bits are shifted
    // right by one: 833 is 0x341 and becomes 0x340.
    if (in.OverSampling == UART_OVERSAMPLING_8)
        brr = (brr & ~0xFu) | ((brr & 0xFu) >> 1);
    // The format may only change while the USART is disabled, so the enable bit goes off first and
    // comes back last. The plain CR1 write in between also drops any interrupt enables, which ends
    // an interrupt-driven transfer still in progress.
    u.write_cr1(u.cr1() & ~Usart::kCr1Ue);
    u.write_cr1(in.WordLength | in.Parity | in.Mode | in.OverSampling);
    u.write_cr2(in.StopBits);
    u.write_cr3(in.HwFlowCtl | in.OneBitSampling);
    u.write_brr(brr);
    u.write_cr1(u.cr1() | Usart::kCr1Ue);
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
    (void)huart;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
    if (!usart_ready(huart))
        return HAL_ERROR;
    // Sending and receiving have separate states, so a reception armed with HAL_UART_Receive_IT
    // does not block a transmission.
    if (huart->gState != HAL_UART_STATE_READY || huart->Lock == HAL_LOCKED)
        return HAL_BUSY;
    if (pData == nullptr || Size == 0)
        return HAL_ERROR;
    huart->Lock = HAL_LOCKED;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    huart->Lock = HAL_UNLOCKED;
    Usart &u = b().usart1;
    Time deadline = hal_host::deadline_after_ms(Timeout);
    for (uint16_t i = 0; i < Size; ++i) {
        // One deadline covers all bytes. On a timeout, the bytes already written still go out, and
        // the caller is not told how many there were.
        if (!hal_host::wait_until([&] { return (u.read_isr() & Usart::kIsrTxe) != 0; }, deadline)) {
            huart->gState = HAL_UART_STATE_READY;
            return HAL_TIMEOUT;
        }
        u.write_tdr(pData[i]);
    }
    // TXE only says the last byte has moved on to the shifter; TC says its frame has left the
    // line.
    bool done = hal_host::wait_until([&] { return (u.read_isr() & Usart::kIsrTc) != 0; }, deadline);
    huart->gState = HAL_UART_STATE_READY;
    return done ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData,
                                       uint16_t Size) {
    if (!usart_ready(huart))
        return HAL_ERROR;
    if (huart->gState != HAL_UART_STATE_READY || huart->Lock == HAL_LOCKED)
        return HAL_BUSY;
    if (pData == nullptr || Size == 0)
        return HAL_ERROR;
    huart->Lock = HAL_LOCKED;
    // Only the pointer is kept, so the buffer must stay valid and unchanged until
    // HAL_UART_TxCpltCallback.
    huart->pTxBuffPtr = pData;
    huart->TxXferSize = Size;
    huart->TxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    huart->Lock = HAL_UNLOCKED;
    Usart &u = b().usart1;
    // The transmit register is normally empty at this point, so enabling its interrupt makes it
    // pending at once. If it may pre-empt the caller, dispatch writes the first byte before this
    // call returns.
    u.write_cr1(u.cr1() | Usart::kCr1TxeIe);
    dispatch();
    return HAL_OK;
}

// Arms reception of exactly Size characters and returns. The buffer is filled by
// HAL_UART_IRQHandler and must stay valid until HAL_UART_RxCpltCallback, which has to arm again if
// more is wanted.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size) {
    if (!usart_ready(huart))
        return HAL_ERROR;
    if (huart->RxState != HAL_UART_STATE_READY || huart->Lock == HAL_LOCKED)
        return HAL_BUSY;
    if (pData == nullptr || Size == 0)
        return HAL_ERROR;
    huart->Lock = HAL_LOCKED;
    huart->pRxBuffPtr = pData;
    huart->RxXferSize = Size;
    huart->RxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
    huart->Lock = HAL_UNLOCKED;
    Usart &u = b().usart1;
    // Lets framing, noise and overrun errors interrupt as well as arriving characters. It is
    // enabled first, so no character is taken without its error reporting.
    u.write_cr3(u.cr3() | Usart::kCr3Eie);
    u.write_cr1(u.cr1() | Usart::kCr1RxneIe);
    dispatch();
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
    if (!usart_ready(huart))
        return;
    Usart &u = b().usart1;
    // True when the code below would have something to do: a receive, transmit or completion flag
    // whose interrupt is also enabled.
    auto ready = [&] {
        uint32_t isr = u.read_isr(), cr1 = u.cr1();
        return ((isr & (Usart::kIsrRxne | Usart::kIsrOre | Usart::kIsrFe)) &&
                (cr1 & Usart::kCr1RxneIe)) ||
               ((isr & Usart::kIsrTxe) && (cr1 & Usart::kCr1TxeIe)) ||
               ((isr & Usart::kIsrTc) && (cr1 & Usart::kCr1TcIe));
    };
    // Polled from elsewhere than the USART1 interrupt while a transmission runs: the CPU would
    // spin here until the transmitter is ready; that is board time.
    bool polled = hal_host::host.active.empty() || hal_host::host.active.back() != USART1_IRQn;
    // Other interrupts are taken during this wait and may move the transfer on, which is why the
    // registers are read afresh afterwards.
    if (polled && huart->gState == HAL_UART_STATE_BUSY_TX && !ready())
        hal_host::wait_until(ready, board::kNever);

    uint32_t isr = u.read_isr();
    uint32_t cr1 = u.cr1();
    uint32_t errors = isr & (Usart::kIsrPe | Usart::kIsrFe | Usart::kIsrNf | Usart::kIsrOre);
    if ((cr1 & Usart::kCr1RxneIe) && (isr & (Usart::kIsrRxne | errors))) {
        bool garbled = (errors & (Usart::kIsrPe | Usart::kIsrFe | Usart::kIsrNf)) != 0;
        if (errors) {
            // Cleared at once, or the same error would raise the interrupt again as soon as this
            // handler returned.
            u.write_icr(errors);
            huart->ErrorCode |= ((errors & Usart::kIsrPe) ? HAL_UART_ERROR_PE : 0u) |
                                ((errors & Usart::kIsrFe) ? HAL_UART_ERROR_FE : 0u) |
                                ((errors & Usart::kIsrNf) ? HAL_UART_ERROR_NE : 0u) |
                                ((errors & Usart::kIsrOre) ? HAL_UART_ERROR_ORE : 0u);
        }
        if (isr & Usart::kIsrRxne) {
            // Reading is what clears RXNE, so it happens even for a character that is then
            // dropped; otherwise the interrupt would repeat without end.
            uint8_t value = u.read_rdr();
            // A character that came in damaged is dropped; the overrun lost the one after the
            // held character, which is still good.
            if (!garbled && huart->RxState == HAL_UART_STATE_BUSY_RX && huart->RxXferCount > 0) {
                *huart->pRxBuffPtr++ = value;
                if (--huart->RxXferCount == 0) {
                    // The interrupts are off and the state is ready before the callback runs, so
                    // the callback can call HAL_UART_Receive_IT again without getting HAL_BUSY or
                    // having its new setup undone.
                    u.write_cr1(u.cr1() & ~Usart::kCr1RxneIe);
                    u.write_cr3(u.cr3() & ~Usart::kCr3Eie);
                    huart->RxState = HAL_UART_STATE_READY;
                    HAL_UART_RxCpltCallback(huart);
                }
            }
        }
        // Reported after the data, so on an overrun the good character is already stored when the
        // callback runs. ErrorCode keeps collecting bits until the next transfer or initialisation
        // resets it.
        if (errors)
            HAL_UART_ErrorCallback(huart);
    }
    // Read again because the callbacks above may have started a transmission.
    isr = u.read_isr();
    cr1 = u.cr1();
    if ((cr1 & Usart::kCr1TxeIe) && (isr & Usart::kIsrTxe)) {
        // For two bytes, the first two TXE interrupts each write one. The third finds the count at
        // 0 and changes over to the completion interrupt, so the transfer is reported finished
        // only after the last frame has left.
        if (huart->TxXferCount == 0) {
            u.write_cr1((u.cr1() & ~Usart::kCr1TxeIe) | Usart::kCr1TcIe);
        } else {
            u.write_tdr(*huart->pTxBuffPtr++);
            --huart->TxXferCount;
        }
    } else if ((cr1 & Usart::kCr1TcIe) && (isr & Usart::kIsrTc)) {
        u.write_cr1(u.cr1() & ~Usart::kCr1TcIe);
        // Ready before the callback, so the callback can start the next transmission directly.
        huart->gState = HAL_UART_STATE_READY;
        HAL_UART_TxCpltCallback(huart);
    }
}

__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart) {
    (void)huart;
}
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
    (void)huart;
}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) {
    (void)huart;
}

// On the chip the unused vectors lead here: an endless loop.
void Default_Handler(void) {
    hal_host::halt();
}

} // extern "C"
