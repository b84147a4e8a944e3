// Console on USART1 and the status LEDs.
#ifndef UTILS_H
#define UTILS_H

#include <stdint.h>

#include "main.h"

#define led_green_on() HAL_GPIO_WritePin(LED_GREEN_GPIO_Port, LED_GREEN_Pin, GPIO_PIN_SET)
#define led_green_off() HAL_GPIO_WritePin(LED_GREEN_GPIO_Port, LED_GREEN_Pin, GPIO_PIN_RESET)
#define led_red_on() HAL_GPIO_WritePin(LED_RED_GPIO_Port, LED_RED_Pin, GPIO_PIN_SET)
#define led_red_off() HAL_GPIO_WritePin(LED_RED_GPIO_Port, LED_RED_Pin, GPIO_PIN_RESET)

// Last command character received: 'r' or 's', 0 until the first one. Nothing in the
// firmware reads it yet; volatile keeps it, and its stores, in the optimised image for other
// modules and the debugger.
extern volatile uint8_t adc_main_loop_flag;

// Queues a NUL-terminated string for the console, in order and whole. Callable from main and
// from any handler.
void debug(const char *str);

// Arms the reception of the next console character.
void uart_rx_it_start(void);

// Turns the red LED off once everything queued so far has left the line: a report's error
// flash lasts as long as the report takes to send, without waiting for it here.
void led_red_off_when_sent(void);

#endif
