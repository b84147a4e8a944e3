// The chip models' rules, each broken once by register accesses on the board's bus as a
// driver would make them: the report names the rule and the figures, and the model does what
// the rule's text says.
#include "board/board.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chip/stm32f030_regs.h"

namespace board {
namespace {

// Each row of a table pairs a rule's name with a short run of bus accesses and the exact figures
// the report must carry. A loop gives every row a new board, runs the accesses and requires
// exactly one violation, so the accesses that only prepare a row must themselves break nothing.
// The rows also read registers back where the model's reaction matters, such as a refused change
// or a dropped bit. The second test turns this round: a whole set-up sequence in its proper order
// must leave the list of violations empty.
constexpr uint32_t kRcc = base::kRcc, kSpi = base::kSpi1, kUsart = base::kUsart1;

uint32_t rcc_reg(size_t offset) {
    return kRcc + static_cast<uint32_t>(offset);
}

// A board whose firmware does not run: the test drives the bus.
struct Chip {
    Board board;
    // With no output set, violations are still recorded, and the tests read them back from there.
    Chip() { board.rules.out = nullptr; }
    // A failed ASSERT here leaves only this helper, so the calling fixture goes on. A write
    // dropped because the block's clock is off still counts as accepted by the bus; the clock-off
    // rows depend on that.
    void write(uint32_t address, uint32_t value, unsigned size = 4) {
        ASSERT_TRUE(board.bus.write(address, size, value)) << std::hex << address;
    }
    // An access the bus refuses gives 0xDEADBEEF rather than 0, because 0 is what an unclocked
    // block properly returns and the two must not be confused.
    uint32_t read(uint32_t address, unsigned size = 4) {
        return board.bus.read(address, size).value_or(0xDEADBEEF);
    }
    // Reads before writing so that enable bits already set survive, such as those AHBENR holds at
    // reset.
    void clock(size_t enable_register, uint32_t bit) {
        write(rcc_reg(enable_register), read(rcc_reg(enable_register)) | bit);
    }
    void spi_on() { clock(offsetof(RccRegs, APB2ENR), rcc::APB2ENR_SPI1EN); }
    void usart_on() { clock(offsetof(RccRegs, APB2ENR), rcc::APB2ENR_USART1EN); }
};

// Comes to 0x344, the starting value in the CR1 report below. SSM with SSI holds the internal
// slave select high; a master that saw it low would drop out with a mode fault.
constexpr uint32_t kSpiMaster = spi::CR1_MSTR | spi::CR1_SSI | spi::CR1_SSM | spi::CR1_SPE;
constexpr uint32_t kPllX12 = 10u << rcc::CFGR_PLLMUL_POS; // HSI/2 x 12 = 48 MHz

TEST(ChipRules, EachBrokenRuleIsReported) {
    struct Row {
        const char *rule;
        std::function<void(Chip &)> fixture;
        // Compared as a whole string, so hex padding, units and rounding all count.
        const char *measured;
    };
    const Row rows[] = {
        {"rcc.flash-wait-states",
         [](Chip &c) {
             // The multiplier goes in while the PLL is still off; the other order would add a
             // second violation, the one the next row is about.
             c.write(rcc_reg(offsetof(RccRegs, CFGR)), kPllX12);
             // Offset 0 is CR itself, so this adds PLLON and keeps the HSI running, which feeds
             // the PLL.
             c.write(rcc_reg(offsetof(RccRegs, CR)), c.read(rcc_reg(0)) | rcc::CR_PLLON);
             c.write(rcc_reg(offsetof(RccRegs, CFGR)), kPllX12 | 2u); // SW: PLL
             // The rule reports but does not block: the switch to 48 MHz takes effect all the
             // same.
             EXPECT_EQ(c.board.rcc.hclk_hz(), 48000000u);
         },
         "0 wait states at HCLK 48 MHz"},
        {"rcc.pll-config-while-on",
         [](Chip &c) {
             // The same two writes as in the row above, swapped, so CFGR changes from 0 to 10 <<
             // 18 = 0x00280000 with the PLL on.
             c.write(rcc_reg(offsetof(RccRegs, CR)), c.read(rcc_reg(0)) | rcc::CR_PLLON);
             c.write(rcc_reg(offsetof(RccRegs, CFGR)), kPllX12);
         },
         "CFGR 0x00000000 -> 0x00280000 with PLLON set"},
        {"rcc.reserved-bits",
         [](Chip &c) { c.write(rcc_reg(offsetof(RccRegs, CR)), c.read(rcc_reg(0)) | 1u << 2); },
         "CR written 0x00000087, reserved bits 0x00000004"},
        {"spi1.clock-off",
         [](Chip &c) { EXPECT_EQ(c.read(kSpi + offsetof(SPI_TypeDef, CR1)), 0u); },
         "read of SPI1 CR1 with its clock off"},
        {"spi1.config-while-enabled",
         [](Chip &c) {
             c.spi_on();
             // CR2 is complete before SPE is set. 0x1704 has FRXTH, so the 8-bit frames do not
             // break spi1.ds-frxth as well.
             c.write(kSpi + offsetof(SPI_TypeDef, CR2), 0x1704);
             c.write(kSpi + offsetof(SPI_TypeDef, CR1), kSpiMaster);
             // 7 << 3 is 0x38, and 0x344 | 0x38 gives the reported 0x37C.
             c.write(kSpi + offsetof(SPI_TypeDef, CR1), kSpiMaster | 7u << 3); // BR
         },
         "CR1 0x00000344 -> 0x0000037C with SPE set"},
        {"spi1.ds-frxth",
         [](Chip &c) {
             c.spi_on();
             c.write(kSpi + offsetof(SPI_TypeDef, CR2), 0x0704); // 8-bit frames, FRXTH clear
             c.write(kSpi + offsetof(SPI_TypeDef, CR1), kSpiMaster);
         },
         "8-bit frames, FRXTH clear"},
        {"spi1.dr-width",
         [](Chip &c) {
             c.spi_on();
             c.write(kSpi + offsetof(SPI_TypeDef, CR2), 0x1704);
             c.write(kSpi + offsetof(SPI_TypeDef, CR1), kSpiMaster);
             // The access size of 2 is what breaks the rule; the frames themselves are set up
             // correctly.
             c.write(kSpi + offsetof(SPI_TypeDef, DR), 0x2211, 2);
             // Data packing: two frames wait.
             EXPECT_EQ(c.read(kSpi + offsetof(SPI_TypeDef, SR)) & spi::SR_FTLVL,
                       1u << spi::SR_FTLVL_POS);
         },
         "16-bit write of 8-bit frames"},
        {"spi1.reserved-bits",
         [](Chip &c) {
             c.spi_on();
             // The good value 0x1704 plus bit 15, so the reserved bit is the only thing to report.
             c.write(kSpi + offsetof(SPI_TypeDef, CR2), 0x9704);
         },
         "CR2 written 0x00009704, reserved bits 0x00008000"},
        {"usart1.clock-off", [](Chip &c) { c.write(kUsart + offsetof(USART_TypeDef, BRR), 0x45); },
         "write of USART1 BRR with its clock off"},
        {"usart1.config-while-enabled",
         [](Chip &c) {
             c.usart_on();
             c.write(kUsart + offsetof(USART_TypeDef, BRR), 0x45); // 115942 baud at 8 MHz
             c.write(kUsart + offsetof(USART_TypeDef, CR1), usart::CR1_UE | usart::CR1_TE);
             c.write(kUsart + offsetof(USART_TypeDef, BRR), 0x46);
             EXPECT_EQ(c.read(kUsart + offsetof(USART_TypeDef, BRR)), 0x45u); // kept
         },
         "BRR 0x00000045 -> 0x00000046 with UE set"},
        {"usart1.baud-tolerance",
         [](Chip &c) {
             c.usart_on();
             // 8000000 / 75 = 106666.7 baud, 7.41 % below 115200. The divisor 69 used in the other
             // rows is only 0.64 % off and passes.
             c.write(kUsart + offsetof(USART_TypeDef, BRR), 0x4B); // 106667 baud at 8 MHz
             c.write(kUsart + offsetof(USART_TypeDef, CR1), usart::CR1_UE | usart::CR1_TE);
         },
         "-7.41 % (106666.7 baud from 8000000 Hz, BRR 75)"},
        {"usart1.reserved-bits",
         [](Chip &c) {
             c.usart_on();
             c.write(kUsart + offsetof(USART_TypeDef, CR1), 1u << 31);
         },
         "CR1 written 0x80000000, reserved bits 0x80000000"},
        {"gpioa.clock-off",
         [](Chip &c) { EXPECT_EQ(c.read(base::kGpioA + offsetof(GPIO_TypeDef, MODER)), 0u); },
         "read of GPIOA MODER with its clock off"},
        {"gpiob.reserved-bits",
         [](Chip &c) {
             c.clock(offsetof(RccRegs, AHBENR), rcc::AHBENR_IOPBEN);
             // Bit 1 is a real pin and bit 16 is not: the write reports the reserved bit, yet
             // still stores 0x2.
             c.write(base::kGpioB + offsetof(GPIO_TypeDef, ODR), 0x10002);
             EXPECT_EQ(c.read(base::kGpioB + offsetof(GPIO_TypeDef, ODR)), 0x2u);
         },
         "ODR written 0x00010002, reserved bits 0x00010000"},
        {"syscfg.clock-off",
         [](Chip &c) { c.write(base::kSyscfg + offsetof(SyscfgRegs, EXTICR[0]), 0x10); },
         "write of SYSCFG EXTICR1 with its clock off"},
        {"syscfg.reserved-bits",
         [](Chip &c) {
             c.clock(offsetof(RccRegs, APB2ENR), rcc::APB2ENR_SYSCFGEN);
             c.write(base::kSyscfg + offsetof(SyscfgRegs, EXTICR[0]), 0x10010);
         },
         "EXTICR1 written 0x00010010, reserved bits 0x00010000"},
        // The status registers the driver polls, SPI1's DR read a byte at a time, USART1's CR1
        // and TDR take a shorter way
        // through their models while the clock is on; the gate and the rules hold for them all
        // the same.
        {"spi1.clock-off", [](Chip &c) { EXPECT_EQ(c.read(kSpi + offsetof(SPI_TypeDef, SR)), 0u); },
         "read of SPI1 SR with its clock off"},
        {"spi1.clock-off",
         [](Chip &c) { EXPECT_EQ(c.read(kSpi + offsetof(SPI_TypeDef, DR), 1), 0u); },
         "read of SPI1 DR with its clock off"},
        {"usart1.clock-off",
         [](Chip &c) { EXPECT_EQ(c.read(kUsart + offsetof(USART_TypeDef, ISR)), 0u); },
         "read of USART1 ISR with its clock off"},
        {"usart1.clock-off",
         [](Chip &c) { EXPECT_EQ(c.read(kUsart + offsetof(USART_TypeDef, CR1)), 0u); },
         "read of USART1 CR1 with its clock off"},
        {"usart1.clock-off", [](Chip &c) { c.write(kUsart + offsetof(USART_TypeDef, TDR), 'A'); },
         "write of USART1 TDR with its clock off"},
        {"usart1.reserved-bits",
         [](Chip &c) {
             c.usart_on();
             // 0x241 is 'A' (0x41) plus bit 9. TDR holds nine data bits, so bit 8 would have been
             // allowed.
             c.write(kUsart + offsetof(USART_TypeDef, TDR), 0x241);
         },
         "TDR written 0x00000241, reserved bits 0x00000200"},
        {"usart1.reserved-bits", // the next character for a busy transmitter
         [](Chip &c) {
             c.usart_on();
             c.write(kUsart + offsetof(USART_TypeDef, BRR), 0x45);
             c.write(kUsart + offsetof(USART_TypeDef, CR1), usart::CR1_UE | usart::CR1_TE);
             c.write(kUsart + offsetof(USART_TypeDef, TDR), 'A');
             // No board time passes between the writes: 'A' occupies the shifter, so this
             // character has to wait in TDR.
             c.write(kUsart + offsetof(USART_TypeDef, TDR), 0x242);
             // TXE clear shows the character was taken despite its reserved bit.
             EXPECT_EQ(c.read(kUsart + offsetof(USART_TypeDef, ISR)) & usart::ISR_TXE, 0u);
         },
         "TDR written 0x00000242, reserved bits 0x00000200"},
        {"usart1.clock-off",
         [](Chip &c) { c.write(kUsart + offsetof(USART_TypeDef, CR1), usart::CR1_UE); },
         "write of USART1 CR1 with its clock off"},
        {"usart1.config-while-enabled",
         [](Chip &c) {
             c.usart_on();
             c.write(kUsart + offsetof(USART_TypeDef, BRR), 0x45);
             c.write(kUsart + offsetof(USART_TypeDef, CR1), usart::CR1_UE | usart::CR1_TE);
             // Changes two bits at once: TXEIE (0x80) may change while UE is set, M (0x1000) may
             // not. The report shows the value as written, 0x1089, while the register ends at
             // 0x89.
             c.write(kUsart + offsetof(USART_TypeDef, CR1),
                     usart::CR1_UE | usart::CR1_TE | usart::CR1_TXEIE | usart::CR1_M);
             EXPECT_EQ(c.read(kUsart + offsetof(USART_TypeDef, CR1)),
                       usart::CR1_UE | usart::CR1_TE | usart::CR1_TXEIE); // M kept
         },
         "CR1 0x00000009 -> 0x00001089 with UE set"},
        {"systick.reserved-bits",
         [](Chip &c) { c.write(base::kSysTick + offsetof(SysTickRegs, LOAD), 0x0100BB7F); },
         "LOAD written 0x0100BB7F, reserved bits 0x01000000"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.rule);
        // Violations pile up on a board, so a shared one would break the count of one.
        Chip c;
        r.fixture(c);
        const auto &v = c.board.rules.violations();
        // Must come before the v[0] checks, which need an element. A failure here ends the whole
        // test, leaving later rows unrun; the message avoids back() on an empty list.
        ASSERT_EQ(v.size(), 1u) << (v.empty() ? "nothing" : chip::Rules::describe(v.back()));
        // The std::string makes this compare text, not pointers.
        EXPECT_EQ(v[0].rule->name, std::string(r.rule));
        EXPECT_EQ(v[0].measured, r.measured);
    }
}

// What the firmware's start-up does, in order, breaks none of them: one wait state, then
// the PLL at 48 MHz; each block clocked before its first access; USART1 at 115200 baud.
TEST(ChipRules, TheFirmwaresSetUpIsClean) {
    Chip c;
    // The wait state must be in place before the switch to the PLL, or rcc.flash-wait-states is
    // broken.
    c.write(base::kFlashInterface + offsetof(FlashRegs, ACR), flash::ACR_PRFTBE | 1u);
    c.write(rcc_reg(offsetof(RccRegs, CFGR)), kPllX12);
    c.write(rcc_reg(offsetof(RccRegs, CR)), c.read(rcc_reg(0)) | rcc::CR_PLLON);
    c.write(rcc_reg(offsetof(RccRegs, CFGR)), kPllX12 | 2u);
    c.usart_on();
    // 48000000 / 417 is within 0.1 % of 115200, but only after the clock switch: at 8 MHz the same
    // divisor gives about 19185 baud.
    c.write(kUsart + offsetof(USART_TypeDef, BRR), 0x1A1); // 115107 baud at 48 MHz
    c.write(kUsart + offsetof(USART_TypeDef, CR1), 0x2D);
    c.spi_on();
    // SPE (0x40) is still clear here. The last CR1 write adds only that bit, after CR2 is set, so
    // no configuration changes while enabled.
    c.write(kSpi + offsetof(SPI_TypeDef, CR1), 0x0135);
    c.write(kSpi + offsetof(SPI_TypeDef, CR2), 0x1704);
    c.write(kSpi + offsetof(SPI_TypeDef, CR1), 0x0175);
    // One byte wide, to match the 8-bit frames.
    c.write(kSpi + offsetof(SPI_TypeDef, DR), 0x06, 1);
    for (const chip::Violation &v : c.board.rules.violations())
        ADD_FAILURE() << chip::Rules::describe(v);
}

} // namespace
} // namespace board
