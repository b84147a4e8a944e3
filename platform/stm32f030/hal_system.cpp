// STM32F030 driver: the core intrinsics, system start-up, the tick and delays. (The interface
// header gives every operation of the drivers C linkage.)
#include "hal_common.h"

using namespace hal_stm32f030;

// Core intrinsics. On the host the simulated board's core provides them.
#if defined(__arm__)
extern "C" void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}

extern "C" void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}

extern "C" uint32_t __get_PRIMASK(void) {
    uint32_t primask;
    __asm volatile("mrs %0, primask" : "=r"(primask)::"memory");
    return primask;
}

extern "C" void __set_PRIMASK(uint32_t primask) {
    __asm volatile("msr primask, %0" ::"r"(primask) : "memory");
}

extern "C" uint32_t __get_IPSR(void) {
    uint32_t value;
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}

extern "C" void __DSB(void) {
    __asm volatile("dsb" ::: "memory");
}

extern "C" void __ISB(void) {
    __asm volatile("isb" ::: "memory");
}

extern "C" void __WFI(void) {
    __asm volatile("wfi" ::: "memory");
}

extern "C" void __NOP(void) {
    __asm volatile("nop");
}
#endif

static_assert(nvic::PRIO_BITS == __NVIC_PRIO_BITS, "one priority width");
static_assert(base::kGpioA == GPIOA_BASE && base::kGpioB == GPIOB_BASE &&
                  base::kSpi1 == SPI1_BASE && base::kUsart1 == USART1_BASE,
              "one memory map");

namespace hal_stm32f030 {

void touch(const reg32 &reg) {
    const uint32_t value = reg;
    (void)value;
}

void modify(reg32 &reg, uint32_t clear, uint32_t set) {
    CriticalSection cs;
    reg = (reg & ~clear) | set;
}

volatile uint32_t tick_count;
uint32_t tick_priority = nvic::PRIO_LOWEST + 1U;

bool systick_running() {
    return (SYSTICK_REGS->CTRL & systick::CTRL_ENABLE) != 0U && SYSTICK_REGS->LOAD != 0U;
}

bool MsTimeout::expired() {
    reg_poll_wait();
    // One read of CTRL: reading it clears COUNTFLAG.
    const uint32_t ctrl = SYSTICK_REGS->CTRL;
    if ((ctrl & systick::CTRL_ENABLE) != 0U && SYSTICK_REGS->LOAD != 0U) {
        if ((ctrl & systick::CTRL_COUNTFLAG) != 0U) {
            ++wraps_;
        }
        const uint32_t ticks = tick_count - start_tick_;
        const uint32_t elapsed = ticks > wraps_ ? ticks : wraps_;
        return elapsed > ms_; // ms + 1 observations: the first may come at once
    }
    // About one poll per 4 cycles (clock / 4096 per ms, no division needed); a real poll
    // takes well over 10 cycles.
    constexpr uint32_t POLLS_PER_MS_SHIFT = 12U;
    if (++polls_ >= (SystemCoreClock >> POLLS_PER_MS_SHIFT)) {
        polls_ = 0;
        ++wraps_;
    }
    return wraps_ > ms_;
}

bool wait_bits(const reg32 &reg, uint32_t mask, uint32_t want, MsTimeout &timeout) {
    while ((reg & mask) != want) {
        if (timeout.expired()) {
            return false;
        }
    }
    return true;
}

bool wait_bits(const reg32 &reg, uint32_t mask, uint32_t want, uint32_t ms) {
    MsTimeout timeout(ms);
    return wait_bits(reg, mask, want, timeout);
}

} // namespace hal_stm32f030

// System, tick and delays

uint32_t SystemCoreClock = HSI_VALUE;

// Back to the reset clock tree: HSI as system clock, PLL and HSE off, no prescalers, no clock
// interrupts. Matters when the reset handler is entered without a reset (debugger, boot loader).
void SystemInit(void) {
    // Runs before the data section is initialised; the poll budget of the waits below needs
    // the clock figure now. HSI is what the core runs on after a reset.
    SystemCoreClock = HSI_VALUE;
    RccRegs *rcc = RCC_REGS;
    rcc->CR |= rcc::CR_HSION;
    (void)wait_bits(rcc->CR, rcc::CR_HSIRDY, rcc::CR_HSIRDY, OSC_TIMEOUT_MS);
    rcc->CFGR &= ~(rcc::CFGR_SW | rcc::CFGR_HPRE | rcc::CFGR_PPRE | rcc::CFGR_ADCPRE |
                   rcc::CFGR_MCO | rcc::CFGR_MCOPRE | rcc::CFGR_PLLNODIV);
    (void)wait_bits(rcc->CFGR, rcc::CFGR_SWS, 0U, CLOCKSWITCH_TIMEOUT_MS);
    rcc->CR &= ~(rcc::CR_HSEON | rcc::CR_CSSON | rcc::CR_PLLON);
    rcc->CR &= ~rcc::CR_HSEBYP; // only once HSE is off
    (void)wait_bits(rcc->CR, rcc::CR_PLLRDY, 0U, OSC_TIMEOUT_MS);
    rcc->CFGR &= ~(rcc::CFGR_PLLSRC | rcc::CFGR_PLLXTPRE | rcc::CFGR_PLLMUL);
    rcc->CFGR2 &= ~rcc::CFGR2_PREDIV;
    rcc->CFGR3 = 0U;
    rcc->CR2 &= ~rcc::CR2_HSI14ON;
    rcc->CIR = rcc::CIR_FLAGS_CLEAR; // interrupts off, stale flags cleared
    // 8 MHz needs no wait state; lowered only after the switch to HSI.
    FLASH_REGS->ACR &= ~flash::ACR_LATENCY;
    SystemCoreClock = HSI_VALUE;
}

void SystemCoreClockUpdate(void) {
    SystemCoreClock = HAL_RCC_GetHCLKFreq();
}

HAL_StatusTypeDef HAL_Init(void) {
#if PREFETCH_ENABLE
    FLASH_REGS->ACR |= flash::ACR_PRFTBE;
#endif
    const HAL_StatusTypeDef status = HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return status;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    if (TickPriority > nvic::PRIO_LOWEST) {
        return HAL_ERROR;
    }
    if (HAL_SYSTICK_Config(SystemCoreClock / 1000U) != 0U) {
        return HAL_ERROR;
    }
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0U);
    tick_priority = TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void) {
    tick_count = tick_count + 1U;
}

uint32_t HAL_GetTick(void) {
    return tick_count;
}

void HAL_Delay(uint32_t Delay) {
    // One more tick than asked: the first increment may come right away.
    const uint32_t wait = Delay == HAL_MAX_DELAY ? Delay : Delay + 1U;
    const bool tick_advances = __get_IPSR() == 0U && __get_PRIMASK() == 0U && systick_running() &&
                               (SYSTICK_REGS->CTRL & systick::CTRL_TICKINT) != 0U;
    if (tick_advances) {
        const uint32_t start = tick_count;
        while (tick_count - start < wait) {
            __WFI(); // the tick interrupt wakes the core
        }
        return;
    }
    // In a handler or with interrupts masked the tick stands still: count SysTick wraps.
    MsTimeout timeout(wait - 1U);
    while (!timeout.expired()) {
    }
}

__attribute__((weak)) void HAL_MspInit(void) {}
