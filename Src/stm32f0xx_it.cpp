// Interrupt handlers. SysTick pre-empts data ready and USART1 (see IRQ_PRIORITY_TICK); those
// two share a level, so neither pre-empts the other.
#include "stm32f0xx_it.h"

#include "adc.h"
#include "main.h"

extern "C" void NMI_Handler(void) {}

extern "C" void HardFault_Handler(void) {
    while (1) {
        __NOP();
    }
}

extern "C" void SVC_Handler(void) {}

extern "C" void PendSV_Handler(void) {}

extern "C" void SysTick_Handler(void) {
    HAL_IncTick();
    HAL_SYSTICK_IRQHandler();
}

// Converter data ready (PB1 falling): acknowledge the edge, then read and handle the sample.
extern "C" void EXTI0_1_IRQHandler(void) {
    HAL_GPIO_EXTI_IRQHandler(SPI1_DRDY_Pin);
    adc_get_sample();
}

extern "C" void USART1_IRQHandler(void) {
    HAL_UART_IRQHandler(&huart1);
}
