// STM32F030 driver: SPI.
#include "hal_common.h"

using namespace hal_stm32f030;

namespace {

constexpr uint32_t SPI_CR1_FROM_MODE = spi::CR1_MSTR | spi::CR1_SSI;
constexpr uint32_t SPI_CR1_FROM_DIRECTION = spi::CR1_RXONLY | spi::CR1_BIDIMODE;
constexpr uint32_t SPI_NSS_CR2_SHIFT = 16U; // SPI_NSS_HARD_OUTPUT carries SSOE shifted up

bool spi_init_valid(const SPI_InitTypeDef &init) {
    return (init.Mode & ~SPI_CR1_FROM_MODE) == 0U &&
           (init.Direction & ~SPI_CR1_FROM_DIRECTION) == 0U && init.DataSize >= SPI_DATASIZE_4BIT &&
           (init.DataSize & ~spi::CR2_DS) == 0U && (init.CLKPolarity & ~spi::CR1_CPOL) == 0U &&
           (init.CLKPhase & ~spi::CR1_CPHA) == 0U &&
           (init.NSS == SPI_NSS_SOFT || init.NSS == SPI_NSS_HARD_INPUT ||
            init.NSS == SPI_NSS_HARD_OUTPUT) &&
           (init.BaudRatePrescaler & ~spi::CR1_BR) == 0U &&
           (init.FirstBit & ~spi::CR1_LSBFIRST) == 0U && (init.TIMode & ~spi::CR2_FRF) == 0U &&
           (init.CRCCalculation & ~spi::CR1_CRCEN) == 0U &&
           init.CRCLength <= SPI_CRC_LENGTH_16BIT && (init.NSSPMode & ~spi::CR2_NSSP) == 0U;
}

// With 8-bit frames DR must be accessed as a byte, or the FIFO moves two frames at once.
uint8_t spi_read8(SPI_TypeDef *spi) {
    return reg_read8(spi->DR);
}

void spi_write8(SPI_TypeDef *spi, uint8_t value) {
    reg_write8(spi->DR, value);
}

// Empties the receive FIFO and clears an overrun (read DR, then SR).
void spi_drain_rx(SPI_TypeDef *spi);
void spi_flush_rx(SPI_TypeDef *spi) {
    spi_drain_rx(spi);
    touch(spi->SR);
}

// Checks and clears the error flags; true if there was one.
bool spi_error(SPI_HandleTypeDef *hspi, uint32_t sr) {
    SPI_TypeDef *spi = hspi->Instance;
    if ((sr & (spi::SR_MODF | spi::SR_OVR)) == 0U) {
        return false;
    }
    if ((sr & spi::SR_OVR) != 0U) {
        hspi->ErrorCode |= HAL_SPI_ERROR_OVR;
        (void)spi_read8(spi);
        touch(spi->SR);
    }
    if ((sr & spi::SR_MODF) != 0U) {
        // A mode fault drops MSTR and SPE and holds them clear while MODF is set. The SR
        // read above and this CR1 write clear it; then master mode can be taken back.
        hspi->ErrorCode |= HAL_SPI_ERROR_MODF;
        spi->CR1 = spi->CR1;
        modify(spi->CR1, 0U, (hspi->Init.Mode & SPI_CR1_FROM_MODE) | spi::CR1_SPE);
    }
    return true;
}

// Empties the receive FIFO without looking at the overrun flag.
void spi_drain_rx(SPI_TypeDef *spi) {
    for (uint32_t i = 0; i < spi::FIFO_DEPTH && (spi->SR & spi::SR_RXNE) != 0U; ++i) {
        (void)spi_read8(spi);
    }
}

// Waits for (SR & flag) == want. A transmit-only transfer discards what it clocks in as it
// goes, so the receive FIFO cannot overrun behind it.
bool spi_wait(SPI_HandleTypeDef *hspi, uint32_t flag, uint32_t want, MsTimeout &timeout,
              HAL_StatusTypeDef &status, bool discard_rx) {
    SPI_TypeDef *spi = hspi->Instance;
    for (;;) {
        if (discard_rx) {
            spi_drain_rx(spi);
        }
        // A mode fault leaves the FIFOs quiet and BSY low, so every flag would look ready:
        // look at the error flags first.
        const uint32_t sr = spi->SR;
        if (spi_error(hspi, sr)) {
            status = HAL_ERROR;
            return false;
        }
        if ((sr & flag) == want) {
            return true;
        }
        if (timeout.expired()) {
            hspi->ErrorCode |= HAL_SPI_ERROR_TIMEOUT;
            status = HAL_TIMEOUT;
            return false;
        }
    }
}

HAL_StatusTypeDef spi_begin(SPI_HandleTypeDef *hspi, bool args_ok) {
    if (hspi == nullptr) {
        return HAL_ERROR;
    }
    if (!try_lock(hspi)) {
        return HAL_BUSY;
    }
    if (hspi->State != HAL_SPI_STATE_READY) {
        unlock(hspi);
        return HAL_BUSY;
    }
    if (!args_ok) {
        unlock(hspi);
        return HAL_ERROR;
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    SPI_TypeDef *spi = hspi->Instance;
    spi_flush_rx(spi); // leftovers of an aborted transfer must not shift this one
    if ((spi->CR1 & spi::CR1_SPE) == 0U) {
        modify(spi->CR1, 0U, spi::CR1_SPE); // switched on once and left on
    }
    return HAL_OK;
}

// Waits for the last frame to leave the shift register.
void spi_finish(SPI_HandleTypeDef *hspi, MsTimeout &timeout, HAL_StatusTypeDef &status,
                bool discard_rx) {
    if (status == HAL_OK && spi_wait(hspi, spi::SR_FTLVL, 0U, timeout, status, discard_rx)) {
        (void)spi_wait(hspi, spi::SR_BSY, 0U, timeout, status, discard_rx);
    }
    hspi->State = HAL_SPI_STATE_READY;
    unlock(hspi);
}

} // namespace

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi) {
    if (hspi == nullptr || hspi->Instance == nullptr || !spi_init_valid(hspi->Init)) {
        return HAL_ERROR;
    }
    if (hspi->State == HAL_SPI_STATE_RESET) {
        hspi->Lock = HAL_UNLOCKED;
        HAL_SPI_MspInit(hspi);
    }
    hspi->State = HAL_SPI_STATE_BUSY;
    const SPI_InitTypeDef &init = hspi->Init;
    SPI_TypeDef *spi = hspi->Instance;
    modify(spi->CR1, spi::CR1_SPE, 0U);

    const bool wide = init.DataSize > SPI_DATASIZE_8BIT;
    uint32_t crcl = 0U;
    if (init.CRCLength == SPI_CRC_LENGTH_16BIT ||
        (init.CRCLength == SPI_CRC_LENGTH_DATASIZE && wide)) {
        crcl = spi::CR1_CRCL;
    }
    // NSS pulses exist only in Motorola format with the first-edge phase.
    const uint32_t nssp = (init.CLKPhase == SPI_PHASE_1EDGE && init.TIMode == SPI_TIMODE_DISABLE)
                              ? init.NSSPMode
                              : 0U;
    spi->CR1 = init.Mode | init.Direction | init.CLKPolarity | init.CLKPhase |
               (init.NSS & spi::CR1_SSM) | init.BaudRatePrescaler | init.FirstBit |
               init.CRCCalculation | crcl;
    spi->CR2 = ((init.NSS >> SPI_NSS_CR2_SHIFT) & spi::CR2_SSOE) | init.TIMode | nssp |
               init.DataSize | (wide ? 0U : spi::CR2_FRXTH); // RXNE per byte for 8-bit frames
    if (init.CRCCalculation == SPI_CRCCALCULATION_ENABLE) {
        spi->CRCPR = init.CRCPolynomial;
    }
    hspi->ErrorCode = HAL_SPI_ERROR_NONE;
    hspi->State = HAL_SPI_STATE_READY;
    return HAL_OK;
}

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi) {
    (void)hspi;
}

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout) {
    const HAL_StatusTypeDef begun = spi_begin(hspi, pData != nullptr && Size != 0U);
    if (begun != HAL_OK) {
        return begun;
    }
    MsTimeout timeout(Timeout);
    HAL_StatusTypeDef status = HAL_OK;
    SPI_TypeDef *spi = hspi->Instance;
    for (uint16_t i = 0; i < Size; ++i) {
        if (!spi_wait(hspi, spi::SR_TXE, spi::SR_TXE, timeout, status, true)) {
            break;
        }
        spi_write8(spi, pData[i]);
    }
    spi_finish(hspi, timeout, status, true);
    spi_flush_rx(spi); // the last frames clocked in
    return status;
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef *hspi, uint8_t *pTxData,
                                          uint8_t *pRxData, uint16_t Size, uint32_t Timeout) {
    const HAL_StatusTypeDef begun =
        spi_begin(hspi, pTxData != nullptr && pRxData != nullptr && Size != 0U);
    if (begun != HAL_OK) {
        return begun;
    }
    MsTimeout timeout(Timeout);
    HAL_StatusTypeDef status = HAL_OK;
    SPI_TypeDef *spi = hspi->Instance;
    // One frame in flight at a time: the receive FIFO can never overrun.
    for (uint16_t i = 0; i < Size; ++i) {
        if (!spi_wait(hspi, spi::SR_TXE, spi::SR_TXE, timeout, status, false)) {
            break;
        }
        spi_write8(spi, pTxData[i]);
        if (!spi_wait(hspi, spi::SR_RXNE, spi::SR_RXNE, timeout, status, false)) {
            break;
        }
        pRxData[i] = spi_read8(spi);
    }
    spi_finish(hspi, timeout, status, false);
    return status;
}
