// Reset entry and vector table of the STM32F030x6.
#include <stdint.h>

#include "stm32f0xx_hal.h"

extern "C" {

// Linker script symbols: addresses, declared as arrays so that walking from one to the other
// compares pointers into arrays rather than past single objects.
extern uint32_t __stack_top[];
extern uint32_t __data_load[], __data_start[], __data_end[]; // .data and .tdata, one block
extern uint32_t __bss_start[], __bss_end[];                  // .tbss and .bss, one block
extern char __tls_base[];
typedef void (*InitFunc)(void);
extern InitFunc __preinit_array_start[], __preinit_array_end[];
extern InitFunc __init_array_start[], __init_array_end[];

int main(void);
void _set_tls(void *tls); // picolibc: where the thread pointer (errno and friends) points

void Reset_Handler(void);
void Default_Handler(void);

// Handlers of the firmware: referenced strongly, so a missing one fails the link.
void NMI_Handler(void);
void HardFault_Handler(void);
void SVC_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void EXTI0_1_IRQHandler(void);
void USART1_IRQHandler(void);

// Device interrupts without a handler of their own end in Default_Handler.
#define DEFAULT_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
DEFAULT_HANDLER(WWDG_IRQHandler);
DEFAULT_HANDLER(RTC_IRQHandler);
DEFAULT_HANDLER(FLASH_IRQHandler);
DEFAULT_HANDLER(RCC_IRQHandler);
DEFAULT_HANDLER(EXTI2_3_IRQHandler);
DEFAULT_HANDLER(EXTI4_15_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel1_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel2_3_IRQHandler);
DEFAULT_HANDLER(DMA1_Channel4_5_IRQHandler);
DEFAULT_HANDLER(ADC1_IRQHandler);
DEFAULT_HANDLER(TIM1_BRK_UP_TRG_COM_IRQHandler);
DEFAULT_HANDLER(TIM1_CC_IRQHandler);
DEFAULT_HANDLER(TIM3_IRQHandler);
DEFAULT_HANDLER(TIM14_IRQHandler);
DEFAULT_HANDLER(TIM16_IRQHandler);
DEFAULT_HANDLER(TIM17_IRQHandler);
DEFAULT_HANDLER(I2C1_IRQHandler);
DEFAULT_HANDLER(SPI1_IRQHandler);
#undef DEFAULT_HANDLER

typedef void (*Vector)(void);

// 16 processor entries, then device interrupts 0 to 27. Reserved entries stay zero.
__attribute__((section(".isr_vector"), used)) const Vector vector_table[16 + 28] = {
    reinterpret_cast<Vector>(__stack_top),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    nullptr,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,                // 0
    nullptr,                        // 1
    RTC_IRQHandler,                 // 2
    FLASH_IRQHandler,               // 3
    RCC_IRQHandler,                 // 4
    EXTI0_1_IRQHandler,             // 5
    EXTI2_3_IRQHandler,             // 6
    EXTI4_15_IRQHandler,            // 7
    nullptr,                        // 8
    DMA1_Channel1_IRQHandler,       // 9
    DMA1_Channel2_3_IRQHandler,     // 10
    DMA1_Channel4_5_IRQHandler,     // 11
    ADC1_IRQHandler,                // 12
    TIM1_BRK_UP_TRG_COM_IRQHandler, // 13
    TIM1_CC_IRQHandler,             // 14
    nullptr,                        // 15
    TIM3_IRQHandler,                // 16
    nullptr,                        // 17
    nullptr,                        // 18
    TIM14_IRQHandler,               // 19
    nullptr,                        // 20
    TIM16_IRQHandler,               // 21
    TIM17_IRQHandler,               // 22
    I2C1_IRQHandler,                // 23
    nullptr,                        // 24
    SPI1_IRQHandler,                // 25
    nullptr,                        // 26
    USART1_IRQHandler,              // 27
};

// Runs once, laid out as written: GCC's block reordering moves the set-up's endless loops away
// from their checks and costs the image long branches around them.
#if defined(__GNUC__) && !defined(__clang__)
#define LAID_OUT_AS_WRITTEN __attribute__((optimize("no-reorder-blocks")))
#else
#define LAID_OUT_AS_WRITTEN
#endif

// Plain word loops: the compiler is kept from turning them into library calls (and libc must
// not run before its data is in place).
LAID_OUT_AS_WRITTEN void Reset_Handler(void) {
    SystemInit();
    const uint32_t *src = __data_load;
    for (uint32_t *dst = __data_start; dst < __data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t *dst = __bss_start; dst < __bss_end;) {
        *dst++ = 0U;
    }
    // The thread-local block sits in .data/.bss above, already initialised.
    _set_tls(__tls_base);
    for (InitFunc *f = __preinit_array_start; f < __preinit_array_end; ++f) {
        (*f)();
    }
    for (InitFunc *f = __init_array_start; f < __init_array_end; ++f) {
        (*f)();
    }
    (void)main();
    // Endless loops spin on a NOP, which no compiler may remove: an empty one may be assumed to
    // end, and compiled to nothing.
    for (;;) {
        __NOP();
    }
}

void Default_Handler(void) {
    for (;;) {
        __NOP();
    }
}

__attribute__((weak)) void HardFault_Handler(void) {
    for (;;) {
        __NOP();
    }
}

} // extern "C"
