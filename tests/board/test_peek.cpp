// A debugger's look at the chip's registers through the board's bus: it shows what a read
// would return and leaves the data registers and the flags that reading clears as they were.
#include "board/board.h"

#include <gtest/gtest.h>

#include "chip/stm32f030_regs.h"

namespace board {
namespace {

// Checks that a peek returns a register's contents without the side effects of a read. The helper
// clocks SPI1 and USART1 as it is built, since unclocked registers would show 0. Each test makes a
// flag or a received byte appear, peeks repeatedly and finds it unchanged, then does a real read
// and sees the flag go. The read has to come last, because it uses up what the peeks look at.
struct Chip {
    Board b;
    Chip() {
        b.bus.write(base::kRcc + offsetof(RccRegs, APB2ENR), 4,
                    rcc::APB2ENR_SPI1EN | rcc::APB2ENR_USART1EN);
    }
    uint32_t peek(uint32_t address) { return b.bus.peek(address, 4).value_or(0xDEADBEEF); }
    uint32_t read(uint32_t address, unsigned size = 4) {
        return b.bus.read(address, size).value_or(0xDEADBEEF);
    }
    void run_for(chip::Time t) { b.advance_to(b.now() + t); }
};

TEST(RegisterPeek, Spi1ReceivedByteStaysInTheFifo) {
    Chip c;
    const uint32_t cr1 = base::kSpi1 + offsetof(SPI_TypeDef, CR1),
                   cr2 = base::kSpi1 + offsetof(SPI_TypeDef, CR2),
                   sr = base::kSpi1 + offsetof(SPI_TypeDef, SR),
                   dr = base::kSpi1 + offsetof(SPI_TypeDef, DR);
    c.b.bus.write(cr2, 4, 0x1704); // 8-bit frames, FRXTH, SSOE
    // At 8 MHz / 128 a frame lasts 128 us, so the 1 ms run below is ample.
    c.b.bus.write(cr1, 4, spi::CR1_MSTR | spi::CR1_SSI | spi::CR1_SPE | (6u << 3));
    // SPI receives a frame for each one it sends, so this write is what fills the receive FIFO.
    c.b.bus.write(dr, 1, 0x00);
    c.run_for(1000000);
    ASSERT_NE(c.peek(sr) & spi::SR_RXNE, 0u);
    // Masked because the peek is four bytes wide while the frame is one.
    const uint32_t seen = c.peek(dr) & 0xFFu;
    EXPECT_EQ(c.peek(dr) & 0xFFu, seen);
    EXPECT_NE(c.peek(sr) & spi::SR_RXNE, 0u) << "still there for the firmware";
    // A byte access takes exactly the one waiting frame, which empties the FIFO and clears RXNE.
    EXPECT_EQ(c.read(dr, 1), seen);
    EXPECT_EQ(c.read(sr) & spi::SR_RXNE, 0u);
}

TEST(RegisterPeek, Usart1ReceivedCharacterStaysUnread) {
    Chip c;
    const uint32_t brr = base::kUsart1 + offsetof(USART_TypeDef, BRR),
                   cr1 = base::kUsart1 + offsetof(USART_TypeDef, CR1),
                   isr = base::kUsart1 + offsetof(USART_TypeDef, ISR),
                   rdr = base::kUsart1 + offsetof(USART_TypeDef, RDR);
    c.b.bus.write(brr, 4, 0x45); // 115200 baud at 8 MHz
    c.b.bus.write(cr1, 4, usart::CR1_UE | usart::CR1_RE);
    // Puts the character straight into the receiver, so no board time need pass; using USART1's
    // own format makes both ends agree.
    c.b.usart1.receive('A', c.b.usart1.format());
    ASSERT_NE(c.peek(isr) & usart::ISR_RXNE, 0u);
    EXPECT_EQ(c.peek(rdr), uint32_t{'A'});
    EXPECT_EQ(c.peek(rdr), uint32_t{'A'});
    EXPECT_NE(c.peek(isr) & usart::ISR_RXNE, 0u);
    EXPECT_EQ(c.read(rdr), uint32_t{'A'});
    EXPECT_EQ(c.read(isr) & usart::ISR_RXNE, 0u);
}

TEST(RegisterPeek, SysTickCountFlagStaysSet) {
    Chip c;
    const uint32_t ctrl = base::kSysTick + offsetof(SysTickRegs, CTRL),
                   load = base::kSysTick + offsetof(SysTickRegs, LOAD);
    // Counts 99 down to 0, 100 cycles or 12.5 us, so 1 ms holds about 80 wraps.
    c.b.bus.write(load, 4, 99);
    c.b.bus.write(ctrl, 4, systick::CTRL_ENABLE | systick::CTRL_CLKSOURCE);
    c.run_for(1000000); // many wraps at 8 MHz
    EXPECT_NE(c.peek(ctrl) & systick::CTRL_COUNTFLAG, 0u);
    EXPECT_NE(c.peek(ctrl) & systick::CTRL_COUNTFLAG, 0u);
    EXPECT_NE(c.read(ctrl) & systick::CTRL_COUNTFLAG, 0u);
    EXPECT_EQ(c.read(ctrl) & systick::CTRL_COUNTFLAG, 0u) << "the read cleared it";
}

} // namespace
} // namespace board
