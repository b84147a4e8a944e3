// Board pins, peripheral handles and start-up configuration.
#ifndef MAIN_H
#define MAIN_H

#include "stm32f0xx_hal.h"

// Converter data-ready line: PB1, falling edge on EXTI line 1.
#define SPI1_DRDY_Pin GPIO_PIN_1
#define SPI1_DRDY_GPIO_Port GPIOB
#define SPI1_DRDY_EXTI_IRQn EXTI0_1_IRQn

// Status LEDs, lit when the pin is high.
#define LED_GREEN_Pin GPIO_PIN_8
#define LED_GREEN_GPIO_Port GPIOA
#define LED_RED_Pin GPIO_PIN_10
#define LED_RED_GPIO_Port GPIOA

// Interrupt priorities, 0 the most urgent. SysTick pre-empts the device handlers: SysTick keeps
// a single pending wrap, so a handler that outlasts a millisecond (a PT100 report takes about
// 3.2 ms) would swallow the ticks due meanwhile and the clock would run slow. Data ready and
// USART1 share a level: neither pre-empts the other.
constexpr uint32_t IRQ_PRIORITY_TICK = 0;
constexpr uint32_t IRQ_PRIORITY_DEVICES = 1;

extern SPI_HandleTypeDef hspi1;   // SPI1, to the converter
extern UART_HandleTypeDef huart1; // USART1, the console

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_SPI1_Init(void);
void MX_USART1_UART_Init(void);

// A clock, SPI or UART set-up that fails stops here; nothing can be reported yet.
[[noreturn]] __attribute__((noinline)) void _Error_Handler(const char *file, int line);

#endif
