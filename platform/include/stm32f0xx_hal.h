// Platform layer of the STM32F030x6: the subset of the chip library that the firmware calls.
//
// One interface, two backends chosen by the build: the register-level one for the chip
// (platform/stm32f030) and the host one on the simulated board (platform/host). The firmware
// includes this header only. Peripheral instances are the chip's addresses in both backends;
// the firmware only passes them to the platform and compares them, never dereferences them.
#ifndef STM32F0XX_HAL_H
#define STM32F0XX_HAL_H

#include <stdint.h>

#include "stm32f0xx_hal_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Common

typedef enum {
    HAL_OK = 0x00U,
    HAL_ERROR = 0x01U,
    HAL_BUSY = 0x02U,
    HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

typedef enum {
    HAL_UNLOCKED = 0x00U,
    HAL_LOCKED = 0x01U,
} HAL_LockTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU

// Exception numbers as the chip library names them: processor exceptions negative, device
// interrupts 0..31 (their vector is 16 + n).
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    SVC_IRQn = -5,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    RTC_IRQn = 2,
    FLASH_IRQn = 3,
    RCC_IRQn = 4,
    EXTI0_1_IRQn = 5,
    EXTI2_3_IRQn = 6,
    EXTI4_15_IRQn = 7,
    DMA1_Channel1_IRQn = 9,
    DMA1_Channel2_3_IRQn = 10,
    DMA1_Channel4_5_IRQn = 11,
    ADC1_IRQn = 12,
    TIM1_BRK_UP_TRG_COM_IRQn = 13,
    TIM1_CC_IRQn = 14,
    TIM3_IRQn = 16,
    TIM14_IRQn = 19,
    TIM16_IRQn = 21,
    TIM17_IRQn = 22,
    I2C1_IRQn = 23,
    SPI1_IRQn = 25,
    USART1_IRQn = 27,
} IRQn_Type;

#define __NVIC_PRIO_BITS 2U

// Peripheral instances. The register layouts live in the chip backend.
typedef struct GPIO_TypeDef GPIO_TypeDef;
typedef struct SPI_TypeDef SPI_TypeDef;
typedef struct USART_TypeDef USART_TypeDef;

#define PERIPH_BASE 0x40000000UL
#define SPI1_BASE (PERIPH_BASE + 0x00013000UL)
#define USART1_BASE (PERIPH_BASE + 0x00013800UL)
#define GPIOA_BASE 0x48000000UL
#define GPIOB_BASE 0x48000400UL

#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef *)GPIOB_BASE)
#define SPI1 ((SPI_TypeDef *)SPI1_BASE)
#define USART1 ((USART_TypeDef *)USART1_BASE)

// Core intrinsics: interrupt masking through PRIMASK.
void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t primask);
// Sleeps until an interrupt is pending (it is then taken if PRIMASK allows).
void __WFI(void);
// One instruction that does nothing. The firmware's endless loops spin on it: a loop with an
// effect the compiler must keep is a loop the compiler may not assume to end.
void __NOP(void);
// The exception being handled (0 in thread mode), and the barriers after a change that must
// take effect before the next instruction.
uint32_t __get_IPSR(void);
void __DSB(void);
void __ISB(void);

// ---------------------------------------------------------------------------------------------
// System, tick and delays

extern uint32_t SystemCoreClock;

void SystemInit(void);
void SystemCoreClockUpdate(void);

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);
void HAL_MspInit(void); // supplied by the firmware

// ---------------------------------------------------------------------------------------------
// Reset and clock control

#define RCC_OSCILLATORTYPE_NONE 0x00000000U
#define RCC_OSCILLATORTYPE_HSE 0x00000001U
#define RCC_OSCILLATORTYPE_HSI 0x00000002U
#define RCC_OSCILLATORTYPE_LSE 0x00000004U
#define RCC_OSCILLATORTYPE_LSI 0x00000008U
#define RCC_OSCILLATORTYPE_HSI14 0x00000010U

#define RCC_HSE_OFF 0x00000000U
#define RCC_HSE_ON 0x00010000U
#define RCC_HSI_OFF 0x00000000U
#define RCC_HSI_ON 0x00000001U
#define RCC_HSICALIBRATION_DEFAULT 0x10U

#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF 0x00000001U
#define RCC_PLL_ON 0x00000002U

#define RCC_PLLSOURCE_HSI 0x00000000U // HSI divided by 2
#define RCC_PLLSOURCE_HSE 0x00010000U

#define RCC_PLL_MUL2 0x00000000U
#define RCC_PLL_MUL3 0x00040000U
#define RCC_PLL_MUL4 0x00080000U
#define RCC_PLL_MUL5 0x000C0000U
#define RCC_PLL_MUL6 0x00100000U
#define RCC_PLL_MUL7 0x00140000U
#define RCC_PLL_MUL8 0x00180000U
#define RCC_PLL_MUL9 0x001C0000U
#define RCC_PLL_MUL10 0x00200000U
#define RCC_PLL_MUL11 0x00240000U
#define RCC_PLL_MUL12 0x00280000U
#define RCC_PLL_MUL13 0x002C0000U
#define RCC_PLL_MUL14 0x00300000U
#define RCC_PLL_MUL15 0x00340000U
#define RCC_PLL_MUL16 0x00380000U

#define RCC_PREDIV_DIV1 0x00000000U
#define RCC_PREDIV_DIV2 0x00000001U

#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK 0x00000002U
#define RCC_CLOCKTYPE_PCLK1 0x00000004U

#define RCC_SYSCLKSOURCE_HSI 0x00000000U
#define RCC_SYSCLKSOURCE_HSE 0x00000001U
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002U

#define RCC_SYSCLK_DIV1 0x00000000U
#define RCC_SYSCLK_DIV2 0x00000080U
#define RCC_SYSCLK_DIV4 0x00000090U
#define RCC_SYSCLK_DIV8 0x000000A0U
#define RCC_SYSCLK_DIV16 0x000000B0U

#define RCC_HCLK_DIV1 0x00000000U
#define RCC_HCLK_DIV2 0x00000400U
#define RCC_HCLK_DIV4 0x00000500U
#define RCC_HCLK_DIV8 0x00000600U
#define RCC_HCLK_DIV16 0x00000700U

#define FLASH_LATENCY_0 0x00000000U
#define FLASH_LATENCY_1 0x00000001U

#define RCC_PERIPHCLK_USART1 0x00000001U
#define RCC_USART1CLKSOURCE_PCLK1 0x00000000U
#define RCC_USART1CLKSOURCE_SYSCLK 0x00000001U
#define RCC_USART1CLKSOURCE_LSE 0x00000002U
#define RCC_USART1CLKSOURCE_HSI 0x00000003U

typedef struct {
    uint32_t PLLState;
    uint32_t PLLSource;
    uint32_t PLLMUL;
    uint32_t PREDIV;
} RCC_PLLInitTypeDef;

typedef struct {
    uint32_t OscillatorType;
    uint32_t HSEState;
    uint32_t LSEState;
    uint32_t HSIState;
    uint32_t HSICalibrationValue;
    uint32_t HSI14State;
    uint32_t HSI14CalibrationValue;
    uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    uint32_t ClockType;
    uint32_t SYSCLKSource;
    uint32_t AHBCLKDivider;
    uint32_t APB1CLKDivider;
} RCC_ClkInitTypeDef;

typedef struct {
    uint32_t PeriphClockSelection;
    uint32_t Usart1ClockSelection;
} RCC_PeriphCLKInitTypeDef;

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);

// Clock gates of the blocks the firmware uses.
typedef enum {
    HAL_RCC_GATE_GPIOA,
    HAL_RCC_GATE_GPIOB,
    HAL_RCC_GATE_SYSCFG,
    HAL_RCC_GATE_SPI1,
    HAL_RCC_GATE_USART1,
} HAL_RCC_GateTypeDef;

void HAL_RCC_EnableGate(HAL_RCC_GateTypeDef gate);

#define __HAL_RCC_GPIOA_CLK_ENABLE() HAL_RCC_EnableGate(HAL_RCC_GATE_GPIOA)
#define __HAL_RCC_GPIOB_CLK_ENABLE() HAL_RCC_EnableGate(HAL_RCC_GATE_GPIOB)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() HAL_RCC_EnableGate(HAL_RCC_GATE_SYSCFG)
#define __HAL_RCC_SPI1_CLK_ENABLE() HAL_RCC_EnableGate(HAL_RCC_GATE_SPI1)
#define __HAL_RCC_USART1_CLK_ENABLE() HAL_RCC_EnableGate(HAL_RCC_GATE_USART1)

// ---------------------------------------------------------------------------------------------
// SysTick and interrupt controller

#define SYSTICK_CLKSOURCE_HCLK_DIV8 0x00000000U
#define SYSTICK_CLKSOURCE_HCLK 0x00000004U

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);
void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource);
void HAL_SYSTICK_IRQHandler(void);
void HAL_SYSTICK_Callback(void);

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn);
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);
void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn);

// ---------------------------------------------------------------------------------------------
// GPIO and external interrupts

#define GPIO_PIN_0 ((uint16_t)0x0001U)
#define GPIO_PIN_1 ((uint16_t)0x0002U)
#define GPIO_PIN_2 ((uint16_t)0x0004U)
#define GPIO_PIN_3 ((uint16_t)0x0008U)
#define GPIO_PIN_4 ((uint16_t)0x0010U)
#define GPIO_PIN_5 ((uint16_t)0x0020U)
#define GPIO_PIN_6 ((uint16_t)0x0040U)
#define GPIO_PIN_7 ((uint16_t)0x0080U)
#define GPIO_PIN_8 ((uint16_t)0x0100U)
#define GPIO_PIN_9 ((uint16_t)0x0200U)
#define GPIO_PIN_10 ((uint16_t)0x0400U)
#define GPIO_PIN_11 ((uint16_t)0x0800U)
#define GPIO_PIN_12 ((uint16_t)0x1000U)
#define GPIO_PIN_13 ((uint16_t)0x2000U)
#define GPIO_PIN_14 ((uint16_t)0x4000U)
#define GPIO_PIN_15 ((uint16_t)0x8000U)
#define GPIO_PIN_All ((uint16_t)0xFFFFU)

// Mode encoding: bits 1..0 the MODER value, bit 4 open drain, bits 16..21 the EXTI trigger
// (bit 16 interrupt, bit 17 event, bit 20 rising edge, bit 21 falling edge), bit 28 EXTI.
#define GPIO_MODE_INPUT 0x00000000U
#define GPIO_MODE_OUTPUT_PP 0x00000001U
#define GPIO_MODE_OUTPUT_OD 0x00000011U
#define GPIO_MODE_AF_PP 0x00000002U
#define GPIO_MODE_AF_OD 0x00000012U
#define GPIO_MODE_ANALOG 0x00000003U
#define GPIO_MODE_IT_RISING 0x10110000U
#define GPIO_MODE_IT_FALLING 0x10210000U
#define GPIO_MODE_IT_RISING_FALLING 0x10310000U

#define GPIO_NOPULL 0x00000000U
#define GPIO_PULLUP 0x00000001U
#define GPIO_PULLDOWN 0x00000002U

#define GPIO_SPEED_FREQ_LOW 0x00000000U
#define GPIO_SPEED_FREQ_MEDIUM 0x00000001U
#define GPIO_SPEED_FREQ_HIGH 0x00000003U

#define GPIO_AF0_SPI1 ((uint8_t)0x00U)
#define GPIO_AF1_USART1 ((uint8_t)0x01U)

typedef enum {
    GPIO_PIN_RESET = 0U,
    GPIO_PIN_SET,
} GPIO_PinState;

typedef struct {
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
    uint32_t Alternate;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);

// ---------------------------------------------------------------------------------------------
// SPI (polled, full duplex, 8-bit frames)

#define SPI_MODE_SLAVE 0x00000000U
#define SPI_MODE_MASTER 0x00000104U // MSTR and SSI

#define SPI_DIRECTION_2LINES 0x00000000U
#define SPI_DIRECTION_2LINES_RXONLY 0x00000400U
#define SPI_DIRECTION_1LINE 0x00008000U

#define SPI_DATASIZE_4BIT 0x00000300U
#define SPI_DATASIZE_8BIT 0x00000700U
#define SPI_DATASIZE_16BIT 0x00000F00U

#define SPI_POLARITY_LOW 0x00000000U
#define SPI_POLARITY_HIGH 0x00000002U
#define SPI_PHASE_1EDGE 0x00000000U
#define SPI_PHASE_2EDGE 0x00000001U

#define SPI_NSS_SOFT 0x00000200U
#define SPI_NSS_HARD_INPUT 0x00000000U
#define SPI_NSS_HARD_OUTPUT 0x00040000U

#define SPI_BAUDRATEPRESCALER_2 0x00000000U
#define SPI_BAUDRATEPRESCALER_4 0x00000008U
#define SPI_BAUDRATEPRESCALER_8 0x00000010U
#define SPI_BAUDRATEPRESCALER_16 0x00000018U
#define SPI_BAUDRATEPRESCALER_32 0x00000020U
#define SPI_BAUDRATEPRESCALER_64 0x00000028U
#define SPI_BAUDRATEPRESCALER_128 0x00000030U
#define SPI_BAUDRATEPRESCALER_256 0x00000038U

#define SPI_FIRSTBIT_MSB 0x00000000U
#define SPI_FIRSTBIT_LSB 0x00000080U

#define SPI_TIMODE_DISABLE 0x00000000U
#define SPI_TIMODE_ENABLE 0x00000010U

#define SPI_CRCCALCULATION_DISABLE 0x00000000U
#define SPI_CRCCALCULATION_ENABLE 0x00002000U

#define SPI_CRC_LENGTH_DATASIZE 0x00000000U
#define SPI_CRC_LENGTH_8BIT 0x00000001U
#define SPI_CRC_LENGTH_16BIT 0x00000002U

#define SPI_NSS_PULSE_DISABLE 0x00000000U
#define SPI_NSS_PULSE_ENABLE 0x00000008U

typedef struct {
    uint32_t Mode;
    uint32_t Direction;
    uint32_t DataSize;
    uint32_t CLKPolarity;
    uint32_t CLKPhase;
    uint32_t NSS;
    uint32_t BaudRatePrescaler;
    uint32_t FirstBit;
    uint32_t TIMode;
    uint32_t CRCCalculation;
    uint32_t CRCPolynomial;
    uint32_t CRCLength;
    uint32_t NSSPMode;
} SPI_InitTypeDef;

typedef enum {
    HAL_SPI_STATE_RESET = 0x00U,
    HAL_SPI_STATE_READY = 0x01U,
    HAL_SPI_STATE_BUSY = 0x02U,
    HAL_SPI_STATE_ERROR = 0x06U,
} HAL_SPI_StateTypeDef;

#define HAL_SPI_ERROR_NONE 0x00000000U
#define HAL_SPI_ERROR_MODF 0x00000001U
#define HAL_SPI_ERROR_OVR 0x00000004U
#define HAL_SPI_ERROR_FLAG 0x00000010U
#define HAL_SPI_ERROR_TIMEOUT 0x00000040U

typedef struct __SPI_HandleTypeDef {
    SPI_TypeDef *Instance;
    SPI_InitTypeDef Init;
    HAL_LockTypeDef Lock;
    volatile HAL_SPI_StateTypeDef State;
    volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi); // supplied by the firmware
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout);
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef *hspi, uint8_t *pTxData,
                                          uint8_t *pRxData, uint16_t Size, uint32_t Timeout);

// ---------------------------------------------------------------------------------------------
// UART

#define UART_WORDLENGTH_8B 0x00000000U
#define UART_WORDLENGTH_9B 0x00001000U

#define UART_STOPBITS_1 0x00000000U
#define UART_STOPBITS_2 0x00002000U

#define UART_PARITY_NONE 0x00000000U
#define UART_PARITY_EVEN 0x00000400U
#define UART_PARITY_ODD 0x00000600U

#define UART_MODE_RX 0x00000004U
#define UART_MODE_TX 0x00000008U
#define UART_MODE_TX_RX 0x0000000CU

#define UART_HWCONTROL_NONE 0x00000000U
#define UART_HWCONTROL_RTS 0x00000100U
#define UART_HWCONTROL_CTS 0x00000200U
#define UART_HWCONTROL_RTS_CTS 0x00000300U

#define UART_OVERSAMPLING_16 0x00000000U
#define UART_OVERSAMPLING_8 0x00008000U

#define UART_ONE_BIT_SAMPLE_DISABLE 0x00000000U
#define UART_ONE_BIT_SAMPLE_ENABLE 0x00000800U

#define UART_ADVFEATURE_NO_INIT 0x00000000U

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
    uint32_t OneBitSampling;
} UART_InitTypeDef;

typedef struct {
    uint32_t AdvFeatureInit;
} UART_AdvFeatureInitTypeDef;

typedef enum {
    HAL_UART_STATE_RESET = 0x00U,
    HAL_UART_STATE_READY = 0x20U,
    HAL_UART_STATE_BUSY = 0x24U,
    HAL_UART_STATE_BUSY_TX = 0x21U,
    HAL_UART_STATE_BUSY_RX = 0x22U,
    HAL_UART_STATE_ERROR = 0xE0U,
} HAL_UART_StateTypeDef;

#define HAL_UART_ERROR_NONE 0x00000000U
#define HAL_UART_ERROR_PE 0x00000001U
#define HAL_UART_ERROR_NE 0x00000002U
#define HAL_UART_ERROR_FE 0x00000004U
#define HAL_UART_ERROR_ORE 0x00000008U

typedef struct __UART_HandleTypeDef {
    USART_TypeDef *Instance;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
    const uint8_t *pTxBuffPtr;
    uint16_t TxXferSize;
    volatile uint16_t TxXferCount;
    uint8_t *pRxBuffPtr;
    uint16_t RxXferSize;
    volatile uint16_t RxXferCount;
    HAL_LockTypeDef Lock;
    volatile HAL_UART_StateTypeDef gState;  // transmitter
    volatile HAL_UART_StateTypeDef RxState; // receiver
    volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
void HAL_UART_MspInit(UART_HandleTypeDef *huart); // supplied by the firmware
// Blocking transmission; returns once the last character has left the transmitter.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);
// Interrupt-driven transmission: each character is handed over in HAL_UART_IRQHandler as the
// transmitter takes it; HAL_UART_TxCpltCallback runs once the last one has left the line.
HAL_StatusTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *pData,
                                       uint16_t Size);
// Interrupt-driven reception of Size characters; HAL_UART_RxCpltCallback runs when they are in.
// A receive error (overrun, framing, noise) drops the character, calls HAL_UART_ErrorCallback
// and leaves the reception armed.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
// Serves whatever the USART has ready (received character, transmitter free, transmission
// complete) and returns. It may also be polled with interrupts masked or from another handler,
// to move a transmission on where the USART1 interrupt cannot run.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart); // supplied by the firmware
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif
