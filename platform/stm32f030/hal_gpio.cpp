// STM32F030 driver: GPIO and external interrupts.
#include "hal_common.h"

using namespace hal_stm32f030;

namespace {
constexpr uint32_t MODE_MODER = 0x3U;
constexpr uint32_t MODE_OPEN_DRAIN = 0x10U;
constexpr uint32_t MODE_EXTI_IT = 0x10000U;
constexpr uint32_t MODE_EXTI_EVT = 0x20000U;
constexpr uint32_t MODE_RISING = 0x100000U;
constexpr uint32_t MODE_FALLING = 0x200000U;
constexpr uint32_t MODE_EXTI = 0x10000000U;
// HAL_GPIO_Init rejects a mode with any bit outside this set before it touches a register.
constexpr uint32_t MODE_KNOWN = MODE_MODER | MODE_OPEN_DRAIN | MODE_EXTI_IT | MODE_EXTI_EVT |
                                MODE_RISING | MODE_FALLING | MODE_EXTI;

void set_bit(reg32 &reg, uint32_t bit, bool on) {
    modify(reg, bit, on ? bit : 0U);
}
} // namespace

// Configures each pin whose bit is set in Pin. Speed, output type, pull and alternate function are
// written before MODER, so a pin does not start driving with stale settings. A null pointer or
// unknown mode bit returns silently.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
    if (GPIOx == nullptr || GPIO_Init == nullptr || (GPIO_Init->Mode & ~MODE_KNOWN) != 0U) {
        return;
    }
    const uint32_t mode = GPIO_Init->Mode;
    const uint32_t moder = mode & MODE_MODER;
    // The port's index counted from GPIOA; it doubles as the port code written to EXTICR below.
    const uint32_t port = (reinterpret_cast<uintptr_t>(GPIOx) - GPIOA_BASE) / gpio::PORT_STRIDE;
    for (uint32_t pin = 0; pin < 16U; ++pin) {
        const uint32_t bit = 1U << pin;
        if ((GPIO_Init->Pin & bit) == 0U) {
            continue;
        }
        const uint32_t pos2 = pin * 2U;
        // Speed and output type matter only when the pin drives; for input and analog they keep
        // their old values.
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
            // Eight 4-bit fields per register: pin 10 uses AFR[1] at shift 8.
            modify(GPIOx->AFR[pin >> 3], gpio::AFR_MASK << pos4,
                   (GPIO_Init->Alternate & gpio::AFR_MASK) << pos4);
        }
        modify(GPIOx->MODER, gpio::MODER_MASK << pos2, moder << pos2);

        if ((mode & MODE_EXTI) != 0U && port < gpio::PORT_COUNT) {
            // Four lines per EXTICR register: pin 6 uses EXTICR[1] at shift 8. Pins with the same
            // number on different ports share one line, so the last one configured owns it.
            const uint32_t pos = (pin & 3U) * 4U;
            modify(SYSCFG_REGS->EXTICR[pin >> 2], exti::EXTICR_FIELD_MASK << pos, port << pos);
            ExtiRegs *exti = EXTI_REGS;
            // The edges are chosen before EMR and IMR open the line. Without MODE_EXTI in the
            // mode, an earlier line setup stays as it was.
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
    // An interrupt between the ODR read and the BSRR write could change the same pins and have its
    // change undone.
    CriticalSection cs;
    const uint32_t odr = GPIOx->ODR;
    // The upper half of BSRR clears pins, the lower half sets them. For pins 0x3 with ODR 0x1 the
    // value is 0x00010002: pin 0 goes low, pin 1 high.
    GPIOx->BSRR = ((odr & GPIO_Pin) << 16U) | (~odr & GPIO_Pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
    if ((EXTI_REGS->PR & GPIO_Pin) != 0U) {
        // Cleared before the callback, so an edge that arrives while the callback runs is latched
        // again and not lost.
        EXTI_REGS->PR = GPIO_Pin; // write 1 to clear
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
    (void)GPIO_Pin;
}
