// STM32F030 driver: reset and clock control.
#include "hal_common.h"

using namespace hal_stm32f030;

namespace {

// Turns the HPRE code into a right shift. The top bit says whether the clock is divided at all:
// 1011 picks entry 3, shift 4, which is /16; codes below 1000 give 0.
uint32_t ahb_shift(uint32_t cfgr) {
    const uint32_t hpre = (cfgr & rcc::CFGR_HPRE) >> rcc::CFGR_HPRE_POS;
    static const uint8_t shift[8] = {1, 2, 3, 4, 6, 7, 8, 9}; // /2 .. /512, /32 does not exist
    return (hpre & 8U) != 0U ? shift[hpre & 7U] : 0U;
}

// Same idea for PPRE: 101 gives (1 + 1) = 2, which is /4; codes below 100 mean undivided.
uint32_t apb_shift(uint32_t cfgr) {
    const uint32_t ppre = (cfgr & rcc::CFGR_PPRE) >> rcc::CFGR_PPRE_POS;
    return (ppre & 4U) != 0U ? (ppre & 3U) + 1U : 0U;
}

// An unknown source counts as not ready, so HAL_RCC_ClockConfig refuses it.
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

// Reads SWS, the source the hardware really runs on, not the one requested in SW.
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

// Handles HSE, then HSI, then the PLL, so that an oscillator started here is stable before the PLL
// takes it as input. The first failure returns at once and the steps already done stay in force.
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
    // Sampled once: nothing below switches the system clock, so the answer holds for the whole
    // call.
    const bool pll_running_on = pll_feeds_sysclk();

    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
        // An oscillator is in use when it clocks the core directly or through the PLL; switching
        // it off then would stop the core, so the OFF branch refuses.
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
        // A larger value would spill into the neighbouring bits of CR when shifted into place.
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
    // NONE leaves the PLL as it is, running or not.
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
    // The PLL settings may be written only while it is stopped, and it has stopped only when
    // PLLRDY drops.
    rcc->CR &= ~rcc::CR_PLLON;
    if (!wait_bits(rcc->CR, rcc::CR_PLLRDY, 0U, OSC_TIMEOUT_MS)) {
        return HAL_TIMEOUT;
    }
    if (pll.PLLState == RCC_PLL_OFF) {
        return HAL_OK;
    }
    // The range check on PLLMUL excludes the code 1111, which lies inside the mask. By now the PLL
    // is already off, and a rejected setting leaves it off.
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

// Changes flash wait states, AHB divider, system clock and APB divider in an order that keeps
// flash access within its limits throughout. An early return leaves the steps already taken in
// force.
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
        // The read-back confirms that the new wait states have been accepted before the clock may
        // rise.
        if ((fl->ACR & flash::ACR_LATENCY) != FLatency) {
            return HAL_ERROR;
        }
    }
    // The divider is set before the source is switched, so a faster source reaches the bus already
    // divided.
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
        if ((clk.AHBCLKDivider & ~rcc::CFGR_HPRE) != 0U) {
            return HAL_ERROR;
        }
        rcc->CFGR = (rcc->CFGR & ~rcc::CFGR_HPRE) | clk.AHBCLKDivider;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        // The source must have been started beforehand, normally by HAL_RCC_OscConfig; this
        // function starts none.
        if (!source_ready(clk.SYSCLKSource)) {
            return HAL_ERROR;
        }
        rcc->CFGR = (rcc->CFGR & ~rcc::CFGR_SW) | clk.SYSCLKSource;
        // SW only requests the switch; SWS shows when it has happened.
        if (!wait_bits(rcc->CFGR, rcc::CFGR_SWS, clk.SYSCLKSource << rcc::CFGR_SWS_POS,
                       CLOCKSWITCH_TIMEOUT_MS)) {
            return HAL_TIMEOUT;
        }
    }
    // Reached only once any requested switch is confirmed, so the old, faster clock never meets
    // the lower latency.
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
    // Must precede HAL_InitTick, which derives the SysTick reload from SystemCoreClock.
    SystemCoreClockUpdate();
    // The tick follows the new clock; before HAL_Init there is no tick to restart.
    if (tick_priority <= nvic::PRIO_LOWEST) {
        return HAL_InitTick(tick_priority);
    }
    return HAL_OK;
}

// Only USART1's clock can be selected; any other peripheral bit is an error. An empty selection
// succeeds without a change.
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

// Works the frequency out from the registers, so it reflects the clock in use even if a requested
// switch did not take place.
uint32_t HAL_RCC_GetSysClockFreq(void) {
    const uint32_t cfgr = RCC_REGS->CFGR;
    switch ((cfgr & rcc::CFGR_SWS) >> rcc::CFGR_SWS_POS) {
    case RCC_SYSCLKSOURCE_HSE:
        return HSE_VALUE;
    case RCC_SYSCLKSOURCE_PLLCLK: {
        // The field counts from x2. With HSI as PLL input, code 10 means x12: 8 MHz / 2 * 12 = 48
        // MHz.
        uint32_t mul = ((cfgr & rcc::CFGR_PLLMUL) >> rcc::CFGR_PLLMUL_POS) + 2U;
        if (mul > 16U) {
            mul = 16U; // codes 1110 and 1111 both multiply by 16
        }
        // PREDIV holds the divisor minus one, and HSI enters the PLL through a fixed /2.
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
    // Each divider is a power of two, so a shift replaces the division: 48 MHz with shift 1 gives
    // 24 MHz.
    return HAL_RCC_GetSysClockFreq() >> ahb_shift(RCC_REGS->CFGR);
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return HAL_RCC_GetHCLKFreq() >> apb_shift(RCC_REGS->CFGR);
}

// Only ever switches a clock on; an unknown gate is ignored. Call it before the first access to
// the block's registers.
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
    // The enable registers are shared by several blocks, so the update runs masked lest an
    // interrupt's own change be lost.
    modify(*reg, 0U, bit);
    touch(*reg); // the read-back lets the clock reach the block before its first access
}
