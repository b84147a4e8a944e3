// Reset and clock control, with the flash interface's wait states: which clocks run, how fast,
// and which blocks get theirs.
#pragma once

#include <cstdint>
#include <functional>

namespace board {

class Rcc {
  public:
    static constexpr uint64_t kHsiHz = 8000000;

    // Register images, as on the chip (reset values).
    uint32_t cr = 0x00000083; // HSION, HSIRDY, HSITRIM 16
    uint32_t cfgr = 0;
    uint32_t cfgr2 = 0;
    uint32_t cfgr3 = 0;
    uint32_t ahbenr = 0x00000014; // SRAM and flash interface clocks
    uint32_t apb2enr = 0;
    uint32_t apb1enr = 0;
    uint32_t flash_acr = 0x00000030; // prefetch enabled and on, no wait state

    // Bits used here and by the executors.
    static constexpr uint32_t kCrHsiOn = 1u << 0, kCrHsiRdy = 1u << 1;
    static constexpr uint32_t kCrHseOn = 1u << 16, kCrHseRdy = 1u << 17;
    static constexpr uint32_t kCrPllOn = 1u << 24, kCrPllRdy = 1u << 25;
    static constexpr uint32_t kCfgrSw = 3u << 0, kCfgrSws = 3u << 2, kCfgrHpre = 0xFu << 4,
                              kCfgrPpre = 7u << 8, kCfgrPllSrc = 1u << 16, kCfgrPllMul = 0xFu << 18;
    static constexpr unsigned kCfgrSwsShift = 2, kCfgrHpreShift = 4, kCfgrPpreShift = 8,
                              kCfgrPllMulShift = 18;
    static constexpr uint32_t kAhbGpioA = 1u << 17, kAhbGpioB = 1u << 18;
    static constexpr uint32_t kApb2Syscfg = 1u << 0, kApb2Spi1 = 1u << 12, kApb2Usart1 = 1u << 14;

    // Register writes: ready flags follow the enables at once (HSE is not fitted on this
    // board and never becomes ready); the switch status follows the switch when the source
    // is ready.
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    void write_cfgr3(uint32_t value);
    void write_flash_acr(uint32_t value);

    uint64_t sysclk_hz() const;
    uint64_t hclk_hz() const;
    uint64_t pclk_hz() const;
    uint64_t usart1_hz() const;
    // The core clock is faster than the flash can deliver with the wait states set.
    bool flash_too_slow() const { return hclk_hz() > 24000000 && (flash_acr & 7u) == 0; }

    bool gpioa_on() const { return (ahbenr & kAhbGpioA) != 0; }
    bool gpiob_on() const { return (ahbenr & kAhbGpioB) != 0; }
    bool syscfg_on() const { return (apb2enr & kApb2Syscfg) != 0; }
    bool spi1_on() const { return (apb2enr & kApb2Spi1) != 0; }
    bool usart1_on() const { return (apb2enr & kApb2Usart1) != 0; }

    // Called after any change of the clock frequencies.
    std::function<void()> on_clock_change;

  private:
    void update_status();
};

} // namespace board
