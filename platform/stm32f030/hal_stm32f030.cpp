// Register-level platform backend for the STM32F030x6.
//
// Every wait on a status flag is bounded by a time-out that also runs out inside an interrupt
// handler, where the tick counter stands still: it counts SysTick wraps (COUNTFLAG) as well as
// tick increments. Read-modify-writes of registers that an interrupt may also touch run with
// interrupts masked.
#include "stm32f0xx_hal.h"

#include "chip/stm32f030_regs.h"

// ---------------------------------------------------------------------------------------------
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
#endif

static_assert(nvic::PRIO_BITS == __NVIC_PRIO_BITS, "one priority width");
static_assert(base::kGpioA == GPIOA_BASE && base::kGpioB == GPIOB_BASE &&
                  base::kSpi1 == SPI1_BASE && base::kUsart1 == USART1_BASE,
              "one memory map");

namespace {

// Masks interrupts for its lifetime and restores the previous mask, so it nests.
class CriticalSection {
  public:
    CriticalSection() : saved_(__get_PRIMASK()) { __disable_irq(); }
    ~CriticalSection() { __set_PRIMASK(saved_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

  private:
    uint32_t saved_;
};

// A read whose only purpose is its side effect on the peripheral.
void touch(const reg32 &reg) {
    const uint32_t value = reg;
    (void)value;
}

void modify(reg32 &reg, uint32_t clear, uint32_t set) {
    CriticalSection cs;
    reg = (reg & ~clear) | set;
}

volatile uint32_t tick_count;
uint32_t tick_priority = nvic::PRIO_LOWEST + 1U; // invalid until HAL_InitTick has run

bool systick_running() {
    return (SYSTICK_REGS->CTRL & systick::CTRL_ENABLE) != 0U && SYSTICK_REGS->LOAD != 0U;
}

// A time-out of at least `ms` milliseconds. Elapsed time is the larger of the tick increments
// and the SysTick wraps seen while polling; the latter keeps counting where the tick interrupt
// cannot run. With SysTick stopped, a poll budget from the core clock stands in (each poll costs
// well over the assumed cycles, so the budget never runs out early).
class MsTimeout {
  public:
    explicit MsTimeout(uint32_t ms) : ms_(ms), start_tick_(tick_count) {}

    bool expired() {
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

  private:
    uint32_t ms_;
    uint32_t start_tick_;
    uint32_t wraps_ = 0;
    uint32_t polls_ = 0;
};

// Waits until (reg & mask) == want; false on time-out.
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

// Oscillator start-up and clock switch bounds, as generous as the reference manual's figures
// allow (HSI and PLL lock take microseconds).
constexpr uint32_t OSC_TIMEOUT_MS = 100U;
constexpr uint32_t CLOCKSWITCH_TIMEOUT_MS = 5000U;
constexpr uint32_t UART_ENABLE_TIMEOUT_MS = 100U;

// Takes the handle's lock; false if it is held already.
template <typename Handle> bool try_lock(Handle *h) {
    CriticalSection cs;
    if (h->Lock == HAL_LOCKED) {
        return false;
    }
    h->Lock = HAL_LOCKED;
    return true;
}

template <typename Handle> void unlock(Handle *h) {
    h->Lock = HAL_UNLOCKED;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// System, tick and delays
// (The interface header gives every operation below C linkage.)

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

// ---------------------------------------------------------------------------------------------
// Reset and clock control

namespace {

uint32_t ahb_shift(uint32_t cfgr) {
    const uint32_t hpre = (cfgr & rcc::CFGR_HPRE) >> rcc::CFGR_HPRE_POS;
    static const uint8_t shift[8] = {1, 2, 3, 4, 6, 7, 8, 9}; // /2 .. /512, /32 does not exist
    return (hpre & 8U) != 0U ? shift[hpre & 7U] : 0U;
}

uint32_t apb_shift(uint32_t cfgr) {
    const uint32_t ppre = (cfgr & rcc::CFGR_PPRE) >> rcc::CFGR_PPRE_POS;
    return (ppre & 4U) != 0U ? (ppre & 3U) + 1U : 0U;
}

bool source_ready(uint32_t sysclk_source) {
    const uint32_t cr = RCC_REGS->CR;
    switch (sysclk_source) {
    case RCC_SYSCLKSOURCE_HSI:
        return (cr & rcc::CR_HSIRDY) != 0U;
    case RCC_SYSCLKSOURCE_HSE:
        return (cr & rcc::CR_HSERDY) != 0U;
    case RCC_SYSCLKSOURCE_PLLCLK:
        return (cr & rcc::CR_PLLRDY) != 0U;
    default:
        return false;
    }
}

uint32_t sysclk_source() {
    return (RCC_REGS->CFGR & rcc::CFGR_SWS) >> rcc::CFGR_SWS_POS;
}

bool pll_feeds_sysclk() {
    return sysclk_source() == RCC_SYSCLKSOURCE_PLLCLK;
}

uint32_t pll_source() {
    return (RCC_REGS->CFGR & rcc::CFGR_PLLSRC) != 0U ? RCC_PLLSOURCE_HSE : RCC_PLLSOURCE_HSI;
}

} // namespace

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    RCC_OscInitTypeDef &osc = *RCC_OscInitStruct;
    RccRegs *rcc = RCC_REGS;
    constexpr uint32_t SUPPORTED = RCC_OSCILLATORTYPE_HSE | RCC_OSCILLATORTYPE_HSI;
    if ((osc.OscillatorType & ~SUPPORTED) != 0U) {
        return HAL_ERROR; // LSE, LSI and HSI14 are not used on this board
    }
    const bool pll_running_on = pll_feeds_sysclk();

    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        const bool in_use = sysclk_source() == RCC_SYSCLKSOURCE_HSE ||
                            (pll_running_on && pll_source() == RCC_PLLSOURCE_HSE);
        if (osc.HSEState == RCC_HSE_ON) {
            rcc->CR |= rcc::CR_HSEON;
            if (!wait_bits(rcc->CR, rcc::CR_HSERDY, rcc::CR_HSERDY, OSC_TIMEOUT_MS)) {
                return HAL_TIMEOUT;
            }
        } else if (osc.HSEState == RCC_HSE_OFF) {
            if (in_use) {
                return HAL_ERROR;
            }
            rcc->CR &= ~rcc::CR_HSEON;
            if (!wait_bits(rcc->CR, rcc::CR_HSERDY, 0U, OSC_TIMEOUT_MS)) {
                return HAL_TIMEOUT;
            }
        } else {
            return HAL_ERROR;
        }
    }

    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
        if (osc.HSICalibrationValue > (rcc::CR_HSITRIM >> rcc::CR_HSITRIM_POS)) {
            return HAL_ERROR;
        }
        const bool in_use = sysclk_source() == RCC_SYSCLKSOURCE_HSI ||
                            (pll_running_on && pll_source() == RCC_PLLSOURCE_HSI);
        if (osc.HSIState == RCC_HSI_ON) {
            rcc->CR |= rcc::CR_HSION;
            if (!wait_bits(rcc->CR, rcc::CR_HSIRDY, rcc::CR_HSIRDY, OSC_TIMEOUT_MS)) {
                return HAL_TIMEOUT;
            }
            rcc->CR =
                (rcc->CR & ~rcc::CR_HSITRIM) | (osc.HSICalibrationValue << rcc::CR_HSITRIM_POS);
        } else if (osc.HSIState == RCC_HSI_OFF) {
            if (in_use) {
                return HAL_ERROR;
            }
            rcc->CR &= ~rcc::CR_HSION;
            if (!wait_bits(rcc->CR, rcc::CR_HSIRDY, 0U, OSC_TIMEOUT_MS)) {
                return HAL_TIMEOUT;
            }
        } else {
            return HAL_ERROR;
        }
    }

    const RCC_PLLInitTypeDef &pll = osc.PLL;
    if (pll.PLLState == RCC_PLL_NONE) {
        return HAL_OK;
    }
    if (pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) {
        return HAL_ERROR;
    }
    if (pll_running_on) {
        // The PLL cannot be reprogrammed while it clocks the core; asking for what it already
        // runs with is fine.
        const uint32_t cfgr = rcc->CFGR;
        const bool same = pll.PLLState == RCC_PLL_ON &&
                          (cfgr & rcc::CFGR_PLLSRC) == pll.PLLSource &&
                          (cfgr & rcc::CFGR_PLLMUL) == pll.PLLMUL &&
                          (rcc->CFGR2 & rcc::CFGR2_PREDIV) == pll.PREDIV;
        return same ? HAL_OK : HAL_ERROR;
    }
    rcc->CR &= ~rcc::CR_PLLON;
    if (!wait_bits(rcc->CR, rcc::CR_PLLRDY, 0U, OSC_TIMEOUT_MS)) {
        return HAL_TIMEOUT;
    }
    if (pll.PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    if ((pll.PLLSource & ~rcc::CFGR_PLLSRC) != 0U || (pll.PLLMUL & ~rcc::CFGR_PLLMUL) != 0U ||
        pll.PLLMUL > RCC_PLL_MUL16 || (pll.PREDIV & ~rcc::CFGR2_PREDIV) != 0U) {
        return HAL_ERROR;
    }
    rcc->CFGR2 = (rcc->CFGR2 & ~rcc::CFGR2_PREDIV) | pll.PREDIV;
    rcc->CFGR = (rcc->CFGR & ~(rcc::CFGR_PLLSRC | rcc::CFGR_PLLXTPRE | rcc::CFGR_PLLMUL)) |
                pll.PLLSource | pll.PLLMUL;
    rcc->CR |= rcc::CR_PLLON;
    if (!wait_bits(rcc->CR, rcc::CR_PLLRDY, rcc::CR_PLLRDY, OSC_TIMEOUT_MS)) {
        return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_1) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;
    RccRegs *rcc = RCC_REGS;
    FlashRegs *fl = FLASH_REGS;

    // More wait states before the clock rises, fewer only after it has dropped.
    if (FLatency > (fl->ACR & flash::ACR_LATENCY)) {
        fl->ACR = (fl->ACR & ~flash::ACR_LATENCY) | FLatency;
        if ((fl->ACR & flash::ACR_LATENCY) != FLatency) {
            return HAL_ERROR;
        }
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
        if ((clk.AHBCLKDivider & ~rcc::CFGR_HPRE) != 0U) {
            return HAL_ERROR;
        }
        rcc->CFGR = (rcc->CFGR & ~rcc::CFGR_HPRE) | clk.AHBCLKDivider;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        if (!source_ready(clk.SYSCLKSource)) {
            return HAL_ERROR;
        }
        rcc->CFGR = (rcc->CFGR & ~rcc::CFGR_SW) | clk.SYSCLKSource;
        if (!wait_bits(rcc->CFGR, rcc::CFGR_SWS, clk.SYSCLKSource << rcc::CFGR_SWS_POS,
                       CLOCKSWITCH_TIMEOUT_MS)) {
            return HAL_TIMEOUT;
        }
    }
    if (FLatency < (fl->ACR & flash::ACR_LATENCY)) {
        fl->ACR = (fl->ACR & ~flash::ACR_LATENCY) | FLatency;
        if ((fl->ACR & flash::ACR_LATENCY) != FLatency) {
            return HAL_ERROR;
        }
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        if ((clk.APB1CLKDivider & ~rcc::CFGR_PPRE) != 0U) {
            return HAL_ERROR;
        }
        rcc->CFGR = (rcc->CFGR & ~rcc::CFGR_PPRE) | clk.APB1CLKDivider;
    }
    SystemCoreClockUpdate();
    // The tick follows the new clock; before HAL_Init there is no tick to restart.
    if (tick_priority <= nvic::PRIO_LOWEST) {
        return HAL_InitTick(tick_priority);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
    if (PeriphClkInit == nullptr ||
        (PeriphClkInit->PeriphClockSelection & ~RCC_PERIPHCLK_USART1) != 0U) {
        return HAL_ERROR;
    }
    if ((PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART1) != 0U) {
        if ((PeriphClkInit->Usart1ClockSelection & ~rcc::CFGR3_USART1SW) != 0U) {
            return HAL_ERROR;
        }
        RCC_REGS->CFGR3 =
            (RCC_REGS->CFGR3 & ~rcc::CFGR3_USART1SW) | PeriphClkInit->Usart1ClockSelection;
    }
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    const uint32_t cfgr = RCC_REGS->CFGR;
    switch ((cfgr & rcc::CFGR_SWS) >> rcc::CFGR_SWS_POS) {
    case RCC_SYSCLKSOURCE_HSE:
        return HSE_VALUE;
    case RCC_SYSCLKSOURCE_PLLCLK: {
        uint32_t mul = ((cfgr & rcc::CFGR_PLLMUL) >> rcc::CFGR_PLLMUL_POS) + 2U;
        if (mul > 16U) {
            mul = 16U; // codes 1110 and 1111 both multiply by 16
        }
        const uint32_t in = (cfgr & rcc::CFGR_PLLSRC) != 0U
                                ? HSE_VALUE / ((RCC_REGS->CFGR2 & rcc::CFGR2_PREDIV) + 1U)
                                : HSI_VALUE / 2U;
        return in * mul;
    }
    default:
        return HSI_VALUE;
    }
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
    return HAL_RCC_GetSysClockFreq() >> ahb_shift(RCC_REGS->CFGR);
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return HAL_RCC_GetHCLKFreq() >> apb_shift(RCC_REGS->CFGR);
}

void HAL_RCC_EnableGate(HAL_RCC_GateTypeDef gate) {
    reg32 *reg = nullptr;
    uint32_t bit = 0;
    switch (gate) {
    case HAL_RCC_GATE_GPIOA:
        reg = &RCC_REGS->AHBENR;
        bit = rcc::AHBENR_IOPAEN;
        break;
    case HAL_RCC_GATE_GPIOB:
        reg = &RCC_REGS->AHBENR;
        bit = rcc::AHBENR_IOPBEN;
        break;
    case HAL_RCC_GATE_SYSCFG:
        reg = &RCC_REGS->APB2ENR;
        bit = rcc::APB2ENR_SYSCFGEN;
        break;
    case HAL_RCC_GATE_SPI1:
        reg = &RCC_REGS->APB2ENR;
        bit = rcc::APB2ENR_SPI1EN;
        break;
    case HAL_RCC_GATE_USART1:
        reg = &RCC_REGS->APB2ENR;
        bit = rcc::APB2ENR_USART1EN;
        break;
    default:
        return;
    }
    modify(*reg, 0U, bit);
    touch(*reg); // the read-back lets the clock reach the block before its first access
}

// ---------------------------------------------------------------------------------------------
// SysTick and interrupt controller

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
    if (TicksNumb == 0U || TicksNumb - 1U > systick::LOAD_MAX) {
        return 1U;
    }
    SysTickRegs *st = SYSTICK_REGS;
    st->CTRL = 0U;
    st->LOAD = TicksNumb - 1U;
    HAL_NVIC_SetPriority(SysTick_IRQn, nvic::PRIO_LOWEST, 0U);
    st->VAL = 0U;
    st->CTRL = systick::CTRL_CLKSOURCE | systick::CTRL_TICKINT | systick::CTRL_ENABLE;
    return 0U;
}

void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource) {
    // COUNTFLAG, cleared as a side effect of this read, only ever shortens one poll count.
    if (CLKSource == SYSTICK_CLKSOURCE_HCLK) {
        modify(SYSTICK_REGS->CTRL, 0U, systick::CTRL_CLKSOURCE);
    } else {
        modify(SYSTICK_REGS->CTRL, systick::CTRL_CLKSOURCE, 0U);
    }
}

void HAL_SYSTICK_IRQHandler(void) {
    HAL_SYSTICK_Callback();
}

__attribute__((weak)) void HAL_SYSTICK_Callback(void) {}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
    (void)SubPriority; // the M0 has no sub-priorities
    const int n = static_cast<int>(IRQn);
    const uint32_t shift = (static_cast<uint32_t>(n) & 3U) * 8U;
    const uint32_t field = 0xFFU << shift;
    const uint32_t value = ((PreemptPriority & nvic::PRIO_LOWEST) << nvic::PRIO_SHIFT) << shift;
    if (n >= 0) {
        if (static_cast<uint32_t>(n) < nvic::DEVICE_IRQ_COUNT) {
            modify(NVIC_REGS->IPR[n / 4], field, value);
        }
        return;
    }
    const int exception = n + nvic::EXCEPTION_OFFSET;
    if (exception >= nvic::FIRST_SHPR_EXCEPTION) { // NMI and HardFault have fixed priorities
        modify(SCB_REGS->SHPR[(exception - nvic::FIRST_SHPR_EXCEPTION) / 4], field, value);
    }
}

namespace {
bool device_irq(IRQn_Type IRQn) {
    return static_cast<int>(IRQn) >= 0 && static_cast<uint32_t>(IRQn) < nvic::DEVICE_IRQ_COUNT;
}
uint32_t irq_bit(IRQn_Type IRQn) {
    return 1U << static_cast<uint32_t>(IRQn);
}
} // namespace

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (device_irq(IRQn)) {
        NVIC_REGS->ISER = irq_bit(IRQn);
    }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
    if (device_irq(IRQn)) {
        NVIC_REGS->ICER = irq_bit(IRQn);
        // No instruction after this call may still be interrupted by the line.
        __DSB();
        __ISB();
    }
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn) {
    return device_irq(IRQn) && (NVIC_REGS->ISPR & irq_bit(IRQn)) != 0U ? 1U : 0U;
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn) {
    if (device_irq(IRQn)) {
        NVIC_REGS->ISPR = irq_bit(IRQn);
    }
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn) {
    if (device_irq(IRQn)) {
        NVIC_REGS->ICPR = irq_bit(IRQn);
    }
}

// ---------------------------------------------------------------------------------------------
// GPIO and external interrupts

namespace {
constexpr uint32_t MODE_MODER = 0x3U;
constexpr uint32_t MODE_OPEN_DRAIN = 0x10U;
constexpr uint32_t MODE_EXTI_IT = 0x10000U;
constexpr uint32_t MODE_EXTI_EVT = 0x20000U;
constexpr uint32_t MODE_RISING = 0x100000U;
constexpr uint32_t MODE_FALLING = 0x200000U;
constexpr uint32_t MODE_EXTI = 0x10000000U;
constexpr uint32_t MODE_KNOWN = MODE_MODER | MODE_OPEN_DRAIN | MODE_EXTI_IT | MODE_EXTI_EVT |
                                MODE_RISING | MODE_FALLING | MODE_EXTI;

void set_bit(reg32 &reg, uint32_t bit, bool on) {
    modify(reg, bit, on ? bit : 0U);
}
} // namespace

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
    if (GPIOx == nullptr || GPIO_Init == nullptr || (GPIO_Init->Mode & ~MODE_KNOWN) != 0U) {
        return;
    }
    const uint32_t mode = GPIO_Init->Mode;
    const uint32_t moder = mode & MODE_MODER;
    const uint32_t port = (reinterpret_cast<uintptr_t>(GPIOx) - GPIOA_BASE) / gpio::PORT_STRIDE;
    for (uint32_t pin = 0; pin < 16U; ++pin) {
        const uint32_t bit = 1U << pin;
        if ((GPIO_Init->Pin & bit) == 0U) {
            continue;
        }
        const uint32_t pos2 = pin * 2U;
        if (moder == gpio::MODER_OUTPUT || moder == gpio::MODER_AF) {
            modify(GPIOx->OSPEEDR, gpio::OSPEEDR_MASK << pos2,
                   (GPIO_Init->Speed & gpio::OSPEEDR_MASK) << pos2);
            set_bit(GPIOx->OTYPER, bit, (mode & MODE_OPEN_DRAIN) != 0U);
        }
        if (moder != gpio::MODER_ANALOG) {
            modify(GPIOx->PUPDR, gpio::PUPDR_MASK << pos2,
                   (GPIO_Init->Pull & gpio::PUPDR_MASK) << pos2);
        }
        if (moder == gpio::MODER_AF) {
            // The function is chosen before the pin leaves its previous mode.
            const uint32_t pos4 = (pin & 7U) * 4U;
            modify(GPIOx->AFR[pin >> 3], gpio::AFR_MASK << pos4,
                   (GPIO_Init->Alternate & gpio::AFR_MASK) << pos4);
        }
        modify(GPIOx->MODER, gpio::MODER_MASK << pos2, moder << pos2);

        if ((mode & MODE_EXTI) != 0U && port < gpio::PORT_COUNT) {
            const uint32_t pos = (pin & 3U) * 4U;
            modify(SYSCFG_REGS->EXTICR[pin >> 2], exti::EXTICR_FIELD_MASK << pos, port << pos);
            ExtiRegs *exti = EXTI_REGS;
            set_bit(exti->RTSR, bit, (mode & MODE_RISING) != 0U);
            set_bit(exti->FTSR, bit, (mode & MODE_FALLING) != 0U);
            set_bit(exti->EMR, bit, (mode & MODE_EXTI_EVT) != 0U);
            set_bit(exti->IMR, bit, (mode & MODE_EXTI_IT) != 0U);
        }
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0U ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
    // BSRR/BRR write only the given pins: no read-modify-write, safe from any context.
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    CriticalSection cs;
    const uint32_t odr = GPIOx->ODR;
    GPIOx->BSRR = ((odr & GPIO_Pin) << 16U) | (~odr & GPIO_Pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    if ((EXTI_REGS->PR & GPIO_Pin) != 0U) {
        EXTI_REGS->PR = GPIO_Pin; // write 1 to clear
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    (void)GPIO_Pin;
}

// ---------------------------------------------------------------------------------------------
// SPI

namespace {

constexpr uint32_t SPI_CR1_FROM_MODE = spi::CR1_MSTR | spi::CR1_SSI;
constexpr uint32_t SPI_CR1_FROM_DIRECTION = spi::CR1_RXONLY | spi::CR1_BIDIMODE;
constexpr uint32_t SPI_NSS_CR2_SHIFT = 16U; // SPI_NSS_HARD_OUTPUT carries SSOE shifted up

bool spi_init_valid(const SPI_InitTypeDef &init) {
    return (init.Mode & ~SPI_CR1_FROM_MODE) == 0U &&
           (init.Direction & ~SPI_CR1_FROM_DIRECTION) == 0U && init.DataSize >= SPI_DATASIZE_4BIT &&
           (init.DataSize & ~spi::CR2_DS) == 0U && (init.CLKPolarity & ~spi::CR1_CPOL) == 0U &&
           (init.CLKPhase & ~spi::CR1_CPHA) == 0U &&
           (init.NSS == SPI_NSS_SOFT || init.NSS == SPI_NSS_HARD_INPUT ||
            init.NSS == SPI_NSS_HARD_OUTPUT) &&
           (init.BaudRatePrescaler & ~spi::CR1_BR) == 0U &&
           (init.FirstBit & ~spi::CR1_LSBFIRST) == 0U && (init.TIMode & ~spi::CR2_FRF) == 0U &&
           (init.CRCCalculation & ~spi::CR1_CRCEN) == 0U &&
           init.CRCLength <= SPI_CRC_LENGTH_16BIT && (init.NSSPMode & ~spi::CR2_NSSP) == 0U;
}

// With 8-bit frames DR must be accessed as a byte, or the FIFO moves two frames at once.
uint8_t spi_read8(SPI_TypeDef *spi) {
    return reg_read8(spi->DR);
}

void spi_write8(SPI_TypeDef *spi, uint8_t value) {
    reg_write8(spi->DR, value);
}

// Empties the receive FIFO and clears an overrun (read DR, then SR).
void spi_drain_rx(SPI_TypeDef *spi);
void spi_flush_rx(SPI_TypeDef *spi) {
    spi_drain_rx(spi);
    touch(spi->SR);
}

// Checks and clears the error flags; true if there was one.
bool spi_error(SPI_HandleTypeDef *hspi, uint32_t sr) {
    SPI_TypeDef *spi = hspi->Instance;
    if ((sr & (spi::SR_MODF | spi::SR_OVR)) == 0U) {
        return false;
    }
    if ((sr & spi::SR_OVR) != 0U) {
        hspi->ErrorCode |= HAL_SPI_ERROR_OVR;
        (void)spi_read8(spi);
        touch(spi->SR);
    }
    if ((sr & spi::SR_MODF) != 0U) {
        // A mode fault drops MSTR and SPE and holds them clear while MODF is set. The SR
        // read above and this CR1 write clear it; then master mode can be taken back.
        hspi->ErrorCode |= HAL_SPI_ERROR_MODF;
        spi->CR1 = spi->CR1;
        modify(spi->CR1, 0U, (hspi->Init.Mode & SPI_CR1_FROM_MODE) | spi::CR1_SPE);
    }
    return true;
}

// Empties the receive FIFO without looking at the overrun flag.
void spi_drain_rx(SPI_TypeDef *spi) {
    for (uint32_t i = 0; i < spi::FIFO_DEPTH && (spi->SR & spi::SR_RXNE) != 0U; ++i) {
        (void)spi_read8(spi);
    }
}

// Waits for (SR & flag) == want. A transmit-only transfer discards what it clocks in as it
// goes, so the receive FIFO cannot overrun behind it.
bool spi_wait(SPI_HandleTypeDef *hspi, uint32_t flag, uint32_t want, MsTimeout &timeout,
              HAL_StatusTypeDef &status, bool discard_rx) {
    SPI_TypeDef *spi = hspi->Instance;
    for (;;) {
        if (discard_rx) {
            spi_drain_rx(spi);
        }
        // A mode fault leaves the FIFOs quiet and BSY low, so every flag would look ready:
        // look at the error flags first.
        const uint32_t sr = spi->SR;
        if (spi_error(hspi, sr)) {
            status = HAL_ERROR;
            return false;
        }
        if ((sr & flag) == want) {
            return true;
        }
        if (timeout.expired()) {
            hspi->ErrorCode |= HAL_SPI_ERROR_TIMEOUT;
            status = HAL_TIMEOUT;
            return false;
        }
    }
}

HAL_StatusTypeDef spi_begin(SPI_HandleTypeDef *hspi, bool args_ok) {
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    if (!try_lock(hspi)) {
        return HAL_BUSY;
    }
    if (hspi->State != HAL_SPI_STATE_READY) {
        unlock(hspi);
        return HAL_BUSY;
    }
    if (!args_ok) {
        unlock(hspi);
        return HAL_ERROR;
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    SPI_TypeDef *spi = hspi->Instance;
    spi_flush_rx(spi); // leftovers of an aborted transfer must not shift this one
    if ((spi->CR1 & spi::CR1_SPE) == 0U) {
        modify(spi->CR1, 0U, spi::CR1_SPE); // switched on once and left on
    }
    return HAL_OK;
}

// Waits for the last frame to leave the shift register.
void spi_finish(SPI_HandleTypeDef *hspi, MsTimeout &timeout, HAL_StatusTypeDef &status,
                bool discard_rx) {
    if (status == HAL_OK && spi_wait(hspi, spi::SR_FTLVL, 0U, timeout, status, discard_rx)) {
        (void)spi_wait(hspi, spi::SR_BSY, 0U, timeout, status, discard_rx);
    }
    hspi->State = HAL_SPI_STATE_READY;
    unlock(hspi);
}

} // namespace

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
    if (hspi == nullptr || hspi->Instance == nullptr || !spi_init_valid(hspi->Init)) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    const SPI_InitTypeDef &init = hspi->Init;
    SPI_TypeDef *spi = hspi->Instance;
    modify(spi->CR1, spi::CR1_SPE, 0U);

    const bool wide = init.DataSize > SPI_DATASIZE_8BIT;
    uint32_t crcl = 0U;
    if (init.CRCLength == SPI_CRC_LENGTH_16BIT ||
        (init.CRCLength == SPI_CRC_LENGTH_DATASIZE && wide)) {
        crcl = spi::CR1_CRCL;
    }
    // NSS pulses exist only in Motorola format with the first-edge phase.
    const uint32_t nssp = (init.CLKPhase == SPI_PHASE_1EDGE && init.TIMode == SPI_TIMODE_DISABLE)
                              ? init.NSSPMode
                              : 0U;
    spi->CR1 = init.Mode | init.Direction | init.CLKPolarity | init.CLKPhase |
               (init.NSS & spi::CR1_SSM) | init.BaudRatePrescaler | init.FirstBit |
               init.CRCCalculation | crcl;
    spi->CR2 = ((init.NSS >> SPI_NSS_CR2_SHIFT) & spi::CR2_SSOE) | init.TIMode | nssp |
               init.DataSize | (wide ? 0U : spi::CR2_FRXTH); // RXNE per byte for 8-bit frames
    if (init.CRCCalculation == SPI_CRCCALCULATION_ENABLE) {
        spi->CRCPR = init.CRCPolynomial;
    }
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi) {
    (void)hspi;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout) {
    const HAL_StatusTypeDef begun = spi_begin(hspi, pData != nullptr && Size != 0U);
    if (begun != HAL_OK) {
        return begun;
    }
    MsTimeout timeout(Timeout);
    HAL_StatusTypeDef status = HAL_OK;
    SPI_TypeDef *spi = hspi->Instance;
    for (uint16_t i = 0; i < Size; ++i) {
        if (!spi_wait(hspi, spi::SR_TXE, spi::SR_TXE, timeout, status, true)) {
            break;
        }
        spi_write8(spi, pData[i]);
    }
    spi_finish(hspi, timeout, status, true);
    spi_flush_rx(spi); // the last frames clocked in
    return status;
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef *hspi, uint8_t *pTxData,
                                          uint8_t *pRxData, uint16_t Size, uint32_t Timeout) {
    const HAL_StatusTypeDef begun =
        spi_begin(hspi, pTxData != nullptr && pRxData != nullptr && Size != 0U);
    if (begun != HAL_OK) {
        return begun;
    }
    MsTimeout timeout(Timeout);
    HAL_StatusTypeDef status = HAL_OK;
    SPI_TypeDef *spi = hspi->Instance;
    // One frame in flight at a time: the receive FIFO can never overrun.
    for (uint16_t i = 0; i < Size; ++i) {
        if (!spi_wait(hspi, spi::SR_TXE, spi::SR_TXE, timeout, status, false)) {
            break;
        }
        spi_write8(spi, pTxData[i]);
        if (!spi_wait(hspi, spi::SR_RXNE, spi::SR_RXNE, timeout, status, false)) {
            break;
        }
        pRxData[i] = spi_read8(spi);
    }
    spi_finish(hspi, timeout, status, false);
    return status;
}

// ---------------------------------------------------------------------------------------------
// UART

namespace {

constexpr uint32_t UART_RX_ERRORS = usart::ISR_PE | usart::ISR_FE | usart::ISR_NF | usart::ISR_ORE;
static_assert(usart::ISR_PE == usart::ICR_PECF && usart::ISR_FE == usart::ICR_FECF &&
                  usart::ISR_NF == usart::ICR_NCF && usart::ISR_ORE == usart::ICR_ORECF,
              "error flags and their clear bits share positions");

bool uart_init_valid(const UART_HandleTypeDef &h) {
    const UART_InitTypeDef &init = h.Init;
    return init.BaudRate != 0U && (init.WordLength & ~usart::CR1_M) == 0U &&
           (init.StopBits & ~usart::CR2_STOP) == 0U &&
           (init.Parity & ~(usart::CR1_PCE | usart::CR1_PS)) == 0U &&
           init.Parity != usart::CR1_PS && init.Mode != 0U &&
           (init.Mode & ~(usart::CR1_TE | usart::CR1_RE)) == 0U &&
           (init.HwFlowCtl & ~(usart::CR3_RTSE | usart::CR3_CTSE)) == 0U &&
           (init.OverSampling & ~usart::CR1_OVER8) == 0U &&
           (init.OneBitSampling & ~usart::CR3_ONEBIT) == 0U &&
           h.AdvancedInit.AdvFeatureInit == UART_ADVFEATURE_NO_INIT;
}

uint32_t usart1_kernel_clock() {
    switch (RCC_REGS->CFGR3 & rcc::CFGR3_USART1SW) {
    case RCC_USART1CLKSOURCE_SYSCLK:
        return HAL_RCC_GetSysClockFreq();
    case RCC_USART1CLKSOURCE_LSE:
        return rcc::LSE_VALUE;
    case RCC_USART1CLKSOURCE_HSI:
        return HSI_VALUE;
    default:
        return HAL_RCC_GetPCLK1Freq();
    }
}

// BRR for the baud rate, rounded to the nearest divider; 0 if out of range.
uint32_t uart_brr(const UART_InitTypeDef &init) {
    const uint32_t clock = usart1_kernel_clock();
    if (init.OverSampling == UART_OVERSAMPLING_8) {
        const uint32_t div = (2U * clock + init.BaudRate / 2U) / init.BaudRate;
        // With 8 samples per bit the fraction is 3 bits wide, placed in BRR[2:0].
        const uint32_t brr = (div & ~0xFU) | ((div & 0xFU) >> 1U);
        return div >= usart::BRR_MIN && div <= usart::BRR_MAX ? brr : 0U;
    }
    const uint32_t div = (clock + init.BaudRate / 2U) / init.BaudRate;
    return div >= usart::BRR_MIN && div <= usart::BRR_MAX ? div : 0U;
}

} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
    if (huart == nullptr || huart->Instance == nullptr || !uart_init_valid(*huart)) {
        return HAL_ERROR;
    }
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    const UART_InitTypeDef &init = huart->Init;
    USART_TypeDef *usart = huart->Instance;
    usart->CR1 = 0U; // UE off: the frame format can only change while disabled
    const uint32_t brr = uart_brr(init);
    if (brr == 0U) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_ERROR;
    }
    usart->BRR = brr;
    // Asynchronous mode: no LIN, no clock output, no half duplex.
    usart->CR2 =
        (usart->CR2 & ~(usart::CR2_STOP | usart::CR2_LINEN | usart::CR2_CLKEN)) | init.StopBits;
    usart->CR3 = init.HwFlowCtl | init.OneBitSampling;
    usart->CR1 = init.WordLength | init.Parity | init.Mode | init.OverSampling;
    usart->CR1 |= usart::CR1_UE;

    uint32_t acks = 0U;
    if ((init.Mode & UART_MODE_TX) != 0U) {
        acks |= usart::ISR_TEACK;
    }
    if ((init.Mode & UART_MODE_RX) != 0U) {
        acks |= usart::ISR_REACK;
    }
    if (!wait_bits(usart->ISR, acks, acks, UART_ENABLE_TIMEOUT_MS)) {
        huart->gState = HAL_UART_STATE_ERROR;
        return HAL_TIMEOUT;
    }
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->gState = HAL_UART_STATE_READY;
    huart->RxState = HAL_UART_STATE_READY;
    return HAL_OK;
}

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
    (void)huart;
}

namespace {
// Claims the transmitter: BUSY if the handle is locked or a transmission is running.
HAL_StatusTypeDef uart_claim_tx(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size) {
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    CriticalSection cs;
    if (huart->Lock == HAL_LOCKED || huart->gState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0U) {
        return HAL_ERROR;
    }
    huart->pTxBuffPtr = pData;
    huart->TxXferSize = Size;
    huart->TxXferCount = Size;
    huart->gState = HAL_UART_STATE_BUSY_TX;
    return HAL_OK;
}
} // namespace

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
    // The claim is atomic and the lock is not kept: a reception can be armed from the USART1
    // interrupt while this call waits on the line.
    const HAL_StatusTypeDef claimed = uart_claim_tx(huart, pData, Size);
    if (claimed != HAL_OK) {
        return claimed;
    }
    MsTimeout timeout(Timeout);
    USART_TypeDef *usart = huart->Instance;
    HAL_StatusTypeDef status = HAL_OK;
    while (huart->TxXferCount > 0U) {
        if (!wait_bits(usart->ISR, usart::ISR_TXE, usart::ISR_TXE, timeout)) {
            status = HAL_TIMEOUT;
            break;
        }
        usart->TDR = *huart->pTxBuffPtr;
        huart->pTxBuffPtr = huart->pTxBuffPtr + 1;
        huart->TxXferCount = huart->TxXferCount - 1U;
    }
    if (status == HAL_OK && !wait_bits(usart->ISR, usart::ISR_TC, usart::ISR_TC, timeout)) {
        status = HAL_TIMEOUT;
    }
    huart->TxXferCount = 0U;
    huart->gState = HAL_UART_STATE_READY;
    return status;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData,
                                       uint16_t Size) {
    const HAL_StatusTypeDef claimed = uart_claim_tx(huart, pData, Size);
    if (claimed == HAL_OK) {
        modify(huart->Instance->CR1, 0U, usart::CR1_TXEIE);
    }
    return claimed;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size) {
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    CriticalSection cs;
    if (huart->Lock == HAL_LOCKED || huart->RxState != HAL_UART_STATE_READY) {
        return HAL_BUSY;
    }
    if (pData == nullptr || Size == 0U) {
        return HAL_ERROR;
    }
    huart->pRxBuffPtr = pData;
    huart->RxXferSize = Size;
    huart->RxXferCount = Size;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    huart->RxState = HAL_UART_STATE_BUSY_RX;
    USART_TypeDef *usart = huart->Instance;
    usart->CR3 |= usart::CR3_EIE; // framing and noise errors; overrun comes with RXNEIE
    usart->CR1 |= usart::CR1_RXNEIE | ((usart->CR1 & usart::CR1_PCE) != 0U ? usart::CR1_PEIE : 0U);
    return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
    // Masked as a whole: it may be polled from main or another handler while the USART1
    // interrupt could also serve the same flags.
    CriticalSection cs;
    USART_TypeDef *usart = huart->Instance;
    const uint32_t isr = usart->ISR;
    const uint32_t cr1 = usart->CR1;
    const bool rx_armed = huart->RxState == HAL_UART_STATE_BUSY_RX;

    const uint32_t errors = isr & UART_RX_ERRORS;
    if (errors != 0U) {
        // The character that came with the error is dropped; reception stays armed.
        usart->ICR = errors;
        if ((isr & usart::ISR_RXNE) != 0U) {
            touch(usart->RDR);
        }
        if (rx_armed) {
            huart->ErrorCode |= ((errors & usart::ISR_PE) != 0U ? HAL_UART_ERROR_PE : 0U) |
                                ((errors & usart::ISR_NF) != 0U ? HAL_UART_ERROR_NE : 0U) |
                                ((errors & usart::ISR_FE) != 0U ? HAL_UART_ERROR_FE : 0U) |
                                ((errors & usart::ISR_ORE) != 0U ? HAL_UART_ERROR_ORE : 0U);
            HAL_UART_ErrorCallback(huart);
        }
    } else if ((isr & usart::ISR_RXNE) != 0U && rx_armed) {
        *huart->pRxBuffPtr = static_cast<uint8_t>(usart->RDR);
        huart->pRxBuffPtr = huart->pRxBuffPtr + 1;
        huart->RxXferCount = huart->RxXferCount - 1U;
        if (huart->RxXferCount == 0U) {
            usart->CR1 &= ~(usart::CR1_RXNEIE | usart::CR1_PEIE);
            usart->CR3 &= ~usart::CR3_EIE;
            huart->RxState = HAL_UART_STATE_READY;
            HAL_UART_RxCpltCallback(huart); // may arm the next reception at once
        }
    }

    if ((isr & usart::ISR_TXE) != 0U && (cr1 & usart::CR1_TXEIE) != 0U) {
        if (huart->TxXferCount > 0U) {
            usart->TDR = *huart->pTxBuffPtr;
            huart->pTxBuffPtr = huart->pTxBuffPtr + 1;
            huart->TxXferCount = huart->TxXferCount - 1U;
        }
        if (huart->TxXferCount == 0U) {
            // Last character handed over: wait for it to leave the line.
            usart->CR1 = (usart->CR1 & ~usart::CR1_TXEIE) | usart::CR1_TCIE;
        }
    } else if ((isr & usart::ISR_TC) != 0U && (cr1 & usart::CR1_TCIE) != 0U) {
        usart->CR1 &= ~usart::CR1_TCIE;
        huart->gState = HAL_UART_STATE_READY;
        HAL_UART_TxCpltCallback(huart); // may start the next transmission at once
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
