// Platform configuration of the rtdprobe board. Included by stm32f0xx_hal.h; keep it to these
// values.
#ifndef STM32F0XX_HAL_CONF_H
#define STM32F0XX_HAL_CONF_H

#define HSI_VALUE 8000000U // internal oscillator, Hz
#define HSE_VALUE 8000000U // Hz; no crystal is fitted, the clock runs from HSI
#define TICK_INT_PRIORITY 0U
#define PREFETCH_ENABLE 1U
#define USE_SPI_CRC 0U

#endif
