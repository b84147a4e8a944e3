// STM32F030 driver: SysTick and the interrupt controller.
#include "hal_common.h"

using namespace hal_stm32f030;

// The counter runs from LOAD down to 0, so a period of N cycles needs N - 1: 8000 cycles at 8 MHz
// load 7999 and wrap every millisecond. Returns 1 and changes nothing if the count is zero or does
// not fit.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
    if (TicksNumb == 0U || TicksNumb - 1U > systick::LOAD_MAX) {
        return 1U;
    }
    SysTickRegs *st = SYSTICK_REGS;
    st->CTRL = 0U;
    st->LOAD = TicksNumb - 1U;
    // HAL_InitTick sets its own priority after this call, so the lowest one holds only until then.
    HAL_NVIC_SetPriority(SysTick_IRQn, nvic::PRIO_LOWEST, 0U);
    // Any write zeroes the counter and COUNTFLAG, so the first period is a full one.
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
    // Four 8-bit fields per register. The low two bits also work for negative numbers: SysTick is
    // -1, which gives 3 and shift 24.
    const uint32_t shift = (static_cast<uint32_t>(n) & 3U) * 8U;
    const uint32_t field = 0xFFU << shift;
    // Bits above PRIO_LOWEST are cut off, so a larger priority wraps around and is not clamped.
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
// Keeps system exceptions, which have negative numbers, away from irq_bit, where they would give
// an invalid shift.
bool device_irq(IRQn_Type IRQn) {
    return static_cast<int>(IRQn) >= 0 && static_cast<uint32_t>(IRQn) < nvic::DEVICE_IRQ_COUNT;
}
uint32_t irq_bit(IRQn_Type IRQn) {
    return 1U << static_cast<uint32_t>(IRQn);
}
} // namespace

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
    if (device_irq(IRQn)) {
        // Zeros written to ISER, ICER, ISPR and ICPR have no effect, so a plain write of one bit
        // needs no masking.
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
