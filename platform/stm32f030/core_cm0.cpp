// The Cortex-M0's intrinsics the platform layer offers: interrupt masking, sleep, barriers.
#include "stm32f0xx_hal.h"

// The memory clobber keeps the compiler from moving loads and stores out of the masked region.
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

// Zero in thread mode, otherwise the number of the running exception; HAL_Delay relies on this.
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

// A pending enabled interrupt wakes the core even while PRIMASK is set.
extern "C" void __WFI(void) {
    __asm volatile("wfi" ::: "memory");
}
