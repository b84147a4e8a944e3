// STM32F030 driver: USART.
#include "hal_common.h"

using namespace hal_stm32f030;

namespace {

// Configures a USART and moves bytes through it, either by waiting on its flags or from its
// interrupt. Initialisation checks the settings, programs the registers with the USART disabled
// and marks both directions ready. Senders then claim the handle through one shared routine, while
// reception has its own state, so both directions can run at once. The handle's buffer pointers,
// counts and states link the calls that start a transfer to the interrupt handler that finishes
// it. Those fields change with interrupts masked wherever two contexts could compete for them.
constexpr uint32_t UART_ENABLE_TIMEOUT_MS = 100U;

constexpr uint32_t UART_RX_ERRORS = usart::ISR_PE | usart::ISR_FE | usart::ISR_NF | usart::ISR_ORE;
// The interrupt handler writes the error bits it read from ISR straight to ICR, which works only
// while the positions match.
static_assert(usart::ISR_PE == usart::ICR_PECF && usart::ISR_FE == usart::ICR_FECF &&
                  usart::ISR_NF == usart::ICR_NCF && usart::ISR_ORE == usart::ICR_ORECF,
              "error flags and their clear bits share positions");

// Initialisation ORs these values into the registers unmasked, so a bit outside its own field
// would alter another setting. PS without PCE is refused because it selects a parity that is not
// enabled.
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
        // Adding half the baud rate before dividing rounds to nearest. At 8 MHz and 115200 baud,
        // 16057600 / 115200 gives 139 (0x8B); the low digit 0xB shifts to 5, so BRR becomes 0x85.
        const uint32_t div = (2U * clock + init.BaudRate / 2U) / init.BaudRate;
        // With 8 samples per bit the fraction is 3 bits wide, placed in BRR[2:0].
        const uint32_t brr = (div & ~0xFU) | ((div & 0xFU) >> 1U);
        return div >= usart::BRR_MIN && div <= usart::BRR_MAX ? brr : 0U;
    }
    // At 8 MHz and 57600 baud the exact divider is 138.89; the added half makes this 139, where
    // plain division would give 138.
    const uint32_t div = (clock + init.BaudRate / 2U) / init.BaudRate;
    return div >= usart::BRR_MIN && div <= usart::BRR_MAX ? div : 0U;
}

} // namespace

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
    if (huart == nullptr || huart->Instance == nullptr || !uart_init_valid(*huart)) {
        return HAL_ERROR;
    }
    // Only a handle in the reset state runs the MSP hook. Initialising again, even after an error,
    // skips it and goes straight to the registers.
    if (huart->gState == HAL_UART_STATE_RESET) {
        huart->Lock = HAL_UNLOCKED;
        HAL_UART_MspInit(huart);
    }
    huart->gState = HAL_UART_STATE_BUSY;
    const UART_InitTypeDef &init = huart->Init;
    USART_TypeDef *usart = huart->Instance;
    usart->CR1 = 0U; // UE off: the frame format can only change while disabled
    const uint32_t brr = uart_brr(init);
    // The USART stays disabled on this path, since CR1 was cleared above, and the error state
    // makes later transmissions return BUSY.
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

    // Only an enabled direction raises its acknowledge flag, so waiting for both in a
    // transmit-only set-up would time out.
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
    // One time limit covers the whole message, not each character. For example, 100 characters of
    // 10 bits at 9600 baud take about 104 ms, so a limit of 50 expires partway.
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
    // TXE only means the data register is free; TC shows that the last character has left the
    // shift register.
    if (status == HAL_OK && !wait_bits(usart->ISR, usart::ISR_TC, usart::ISR_TC, timeout)) {
        status = HAL_TIMEOUT;
    }
    // Also reached after a time-out: the unsent rest is dropped and the handle can be claimed
    // again.
    huart->TxXferCount = 0U;
    huart->gState = HAL_UART_STATE_READY;
    return status;
}

HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData,
                                       uint16_t Size) {
    const HAL_StatusTypeDef claimed = uart_claim_tx(huart, pData, Size);
    if (claimed == HAL_OK) {
        // No byte is written here. TXE is already set when the data register is empty, so enabling
        // its interrupt makes the handler send the first one too. CR1 is changed with interrupts
        // masked because the handler modifies it as well.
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
    // The buffer, count and state are in place before this enables the interrupt. The parity
    // interrupt is added only if parity is in use.
    usart->CR1 |= usart::CR1_RXNEIE | ((usart->CR1 & usart::CR1_PCE) != 0U ? usart::CR1_PEIE : 0U);
    return HAL_OK;
}

// Callbacks run from here with interrupts still masked, so the tick does not advance during them
// and they should be short.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
    // Masked as a whole: it may be polled from main or another handler while the USART1
    // interrupt could also serve the same flags.
    CriticalSection cs;
    USART_TypeDef *usart = huart->Instance;
    // Both directions are judged from this one snapshot. A transmission started by a receive
    // callback below is therefore served on the next entry, not this one.
    const uint32_t isr = usart->ISR;
    const uint32_t cr1 = usart->CR1;
    const bool rx_armed = huart->RxState == HAL_UART_STATE_BUSY_RX;

    const uint32_t errors = isr & UART_RX_ERRORS;
    if (errors != 0U) {
        // The character that came with the error is dropped; reception stays armed.
        usart->ICR = errors;
        // Reading RDR clears RXNE, which would otherwise stay set and raise the interrupt again.
        if ((isr & usart::ISR_RXNE) != 0U) {
            touch(usart->RDR);
        }
        if (rx_armed) {
            // Errors accumulate until the next reception is armed or the USART is initialised
            // again.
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
            // Interrupts go off and the state becomes ready before the callback; done afterwards,
            // this would switch off a reception the callback had just armed.
            usart->CR1 &= ~(usart::CR1_RXNEIE | usart::CR1_PEIE);
            usart->CR3 &= ~usart::CR3_EIE;
            huart->RxState = HAL_UART_STATE_READY;
            HAL_UART_RxCpltCallback(huart); // may arm the next reception at once
        }
    }

    // TXE is also set while the line is idle, so the enable bit decides whether an
    // interrupt-driven transmission wants a byte.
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
        // A blocking transmission never sets TCIE, so a receive interrupt during one cannot end it
        // here. TC stays set, so its interrupt must go off now.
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
