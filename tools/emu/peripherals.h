// Address decoding of the STM32F030x6 peripherals and the Cortex-M0 system control space onto
// the board's register models. Only registers the firmware may touch are decoded; anything
// else is refused, so an access no model covers stops the run instead of reading as zero.
#pragma once

#include <cstdint>

#include "board/board.h"

namespace emu {

// Pages the decoder serves (Unicorn maps whole 4 KiB pages).
struct MmioPage {
    uint32_t base;
    uint32_t size;
};
constexpr MmioPage kMmioPages[] = {
    {0x40010000, 0x1000}, // SYSCFG, EXTI
    {0x40013000, 0x1000}, // SPI1, USART1
    {0x40021000, 0x1000}, // RCC
    {0x40022000, 0x1000}, // flash interface
    {0x48000000, 0x1000}, // GPIOA, GPIOB
    {0xE000E000, 0x1000}, // SysTick, NVIC, SCB
};

class Peripherals {
  public:
    explicit Peripherals(board::Board &board) : b_(board) {}

    // The exception the core is running (0 in thread mode), for ICSR.VECTACTIVE.
    int active_exception = 0;

    // False when no register answers at `address` with this access size. Board time must be
    // current before the call.
    bool read(uint32_t address, unsigned size, uint32_t &value);
    bool write(uint32_t address, unsigned size, uint32_t value);

  private:
    bool read_word(uint32_t address, uint32_t &value);
    bool write_word(uint32_t address, uint32_t value);
    bool gpio_read(board::GpioPort &port, bool clocked, uint32_t offset, uint32_t &value);
    bool gpio_write(board::GpioPort &port, bool clocked, uint32_t offset, uint32_t value);
    bool spi_read(uint32_t offset, unsigned size, uint32_t &value);
    bool spi_write(uint32_t offset, unsigned size, uint32_t value);
    bool usart_read(uint32_t offset, uint32_t &value);
    bool usart_write(uint32_t offset, uint32_t value);
    bool scs_read(uint32_t offset, uint32_t &value);
    bool scs_write(uint32_t offset, uint32_t value);

    board::Board &b_;
    // Registers with no effect on this board, kept so they read back what was written.
    uint32_t rcc_cir_ = 0;          // clock interrupts: the firmware never enables one
    uint32_t rcc_cr2_ = 0x80;       // HSI14 (ADC clock), HSI14TRIM 16
    uint32_t syscfg_cfgr1_ = 0;     // memory remap: flash at 0
    uint32_t spi_crcpr_ = 7;        // CRC is never enabled
    uint32_t usart_gtpr_ = 0;       // smartcard/IrDA only
    uint32_t usart_rtor_ = 0;       // receiver time-out not enabled
    uint32_t scb_scr_ = 0;          // SEVONPEND only: WFI wakes on interrupts anyway
    bool spi_dr_read_last_ = false; // reading DR then SR clears an overrun
};

} // namespace emu
