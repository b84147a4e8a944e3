// Console on USART1: queued interrupt-driven output, one-character command input.
//
// Output is queued in a ring and sent in contiguous runs with HAL_UART_Transmit_IT; the
// transmit-complete callback drops the run sent and starts the next. Reports come from the
// data-ready interrupt and headers from main, so every push is done with interrupts masked:
// no character is lost and no string is split by another. The data-ready handler only waits
// for the UART when the ring is full, which normal traffic never reaches.
#include "utils.h"

volatile uint8_t adc_main_loop_flag;
uint8_t uart_rx_buffer[2]; // every character lands in element 0

constexpr uint32_t UART_TX_RING_SIZE = 256;
constexpr uint32_t UART_TX_RING_MASK = UART_TX_RING_SIZE - 1;
static_assert((UART_TX_RING_SIZE & UART_TX_RING_MASK) == 0, "ring size must be a power of two");

// Touched only with interrupts masked or from the USART1 handler (priority 0, never
// pre-empted by the other handlers).
static uint8_t uart_tx_ring[UART_TX_RING_SIZE];
// Free-running counts of bytes queued and bytes sent; their difference is the fill, 0..256.
static volatile uint32_t uart_tx_head;
static volatile uint32_t uart_tx_tail;
// Length of the run handed to the UART, 0 while the transmitter is idle.
static volatile uint16_t uart_tx_run;
// A re-arm the platform refused; retried at the next transmit-complete or debug call, so the
// console never stops listening.
static volatile bool uart_rx_rearm_pending;
// While set, the red LED goes off when the bytes sent reach uart_red_off_at.
static volatile bool uart_red_off_pending;
static volatile uint32_t uart_red_off_at;

// Hands the longest contiguous run of queued bytes to the UART unless one is already going.
static void uart_tx_kick(void) {
    if (uart_tx_run != 0) {
        return;
    }
    const uint32_t queued = uart_tx_head - uart_tx_tail;
    if (queued == 0) {
        return;
    }
    const uint32_t start = uart_tx_tail & UART_TX_RING_MASK;
    uint32_t run = UART_TX_RING_SIZE - start; // up to the end of the ring
    if (run > queued) {
        run = queued;
    }
    // A run ends where the red LED's report ends, so its completion comes as the report's
    // last stop bit leaves.
    const uint32_t to_red_off = uart_red_off_at - uart_tx_tail;
    if (uart_red_off_pending && to_red_off < run) {
        run = to_red_off;
    }
    uart_tx_run = static_cast<uint16_t>(run);
    if (HAL_UART_Transmit_IT(&huart1, &uart_tx_ring[start], static_cast<uint16_t>(run)) != HAL_OK) {
        uart_tx_run = 0; // tried again by the next debug call or while draining
    }
}

void debug(const char *str) {
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();

    if (uart_rx_rearm_pending) {
        uart_rx_it_start();
    }
    // A pointer, not an 8-bit index: a string of 256 characters or more is sent whole.
    for (const char *p = str; *p != '\0'; p++) {
        // Ring full: move the transmission on by polling, since the USART1 interrupt cannot
        // run while we are masked or inside another handler.
        while (uart_tx_head - uart_tx_tail >= UART_TX_RING_SIZE) {
            uart_tx_kick();
            HAL_UART_IRQHandler(&huart1);
        }
        uart_tx_ring[uart_tx_head & UART_TX_RING_MASK] = static_cast<uint8_t>(*p);
        uart_tx_head = uart_tx_head + 1;
    }
    uart_tx_kick();

    __set_PRIMASK(primask);
}

extern "C" void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart) {
    (void)huart; // USART1 is the only UART
    uart_tx_tail = uart_tx_tail + uart_tx_run;
    uart_tx_run = 0;
    if (uart_red_off_pending && uart_tx_tail == uart_red_off_at) {
        uart_red_off_pending = false;
        led_red_off();
    }
    if (uart_rx_rearm_pending) {
        uart_rx_it_start();
    }
    uart_tx_kick();
}

// Called from the data-ready handler only, which the USART1 handler cannot pre-empt, right
// after the report was queued: its text cannot have left yet, so the queue is not empty.
void led_red_off_when_sent(void) {
    uart_red_off_at = uart_tx_head;
    uart_red_off_pending = true;
}

// Called from main before any output, then only from the USART1 handler or with interrupts
// masked, so the pending flag needs no guard of its own.
void uart_rx_it_start(void) {
    uart_rx_rearm_pending = HAL_UART_Receive_IT(&huart1, uart_rx_buffer, 1) != HAL_OK;
}

extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
    (void)huart; // USART1 is the only UART
    const uint8_t c = uart_rx_buffer[0];
    if (c == 'r' || c == 's') {
        adc_main_loop_flag = c;
    }
    uart_rx_it_start();
}
