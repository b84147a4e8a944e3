// The chip's models through the bus, as the driver reaches them: tables of register accesses
// at their addresses, with the flags, frames, interrupt requests and pin levels that follow.
// Each row is one step; a table runs on a fresh board.
#include "board/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "chip/stm32f030_regs.h"

namespace board {
namespace {

enum Op {
    W,     // write `value` at `address` with an access of `size` bytes
    R,     // read: (value & mask) == expect
    Fault, // the access (read when value == 0, write otherwise) finds no register
    Wait,  // board time moves on by `value` ns
    Irq,   // line `address` (an Irq number + 16) pending == (expect != 0)
    Pin,   // output latch of port `address` >> 8, pin `address` & 0xFF, == expect
    Drive, // drive input pin (port << 8 | pin) to `value`
    Frames // SPI1 frames so far == expect; the last one's MOSI == mask (if expect != 0)
};

struct Step {
    Op op;
    uint32_t address;
    uint32_t value = 0;
    uint32_t mask = 0xFFFFFFFF;
    uint32_t expect = 0;
    unsigned size = 4;
};

struct Table {
    const char *name;
    std::vector<Step> steps;
    // The reference manual's rules the table breaks on purpose; any other fails it.
    std::vector<std::string> rules = {};
};

void run(const Table &table) {
    SCOPED_TRACE(table.name);
    Board bd;
    bd.keep_frames();
    bd.rules.out = nullptr;
    for (size_t i = 0; i < table.steps.size(); ++i) {
        const Step &s = table.steps[i];
        char where[96];
        std::snprintf(where, sizeof where, "step %zu at 0x%08x", i, s.address);
        SCOPED_TRACE(where);
        switch (s.op) {
        case W:
            EXPECT_TRUE(bd.bus.write(s.address, s.size, s.value));
            break;
        case R: {
            const std::optional<uint32_t> v = bd.bus.read(s.address, s.size);
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v & s.mask, s.expect) << std::hex << "read 0x" << *v;
            break;
        }
        case Fault:
            if (s.value == 0)
                EXPECT_FALSE(bd.bus.read(s.address, s.size).has_value());
            else
                EXPECT_FALSE(bd.bus.write(s.address, s.size, s.value));
            break;
        case Wait:
            bd.advance_to(bd.now() + s.value);
            break;
        case Irq:
            EXPECT_EQ(bd.nvic.pending(static_cast<int>(s.address) - 16), s.expect != 0);
            break;
        case Pin:
            EXPECT_EQ(bd.port(static_cast<int>(s.address >> 8)).output_level(s.address & 0xFF),
                      s.expect != 0);
            break;
        case Drive:
            bd.port(static_cast<int>(s.address >> 8)).drive_input(s.address & 0xFF, s.value != 0);
            break;
        case Frames:
            ASSERT_EQ(bd.spi_frames.size(), s.expect);
            if (s.expect != 0) {
                EXPECT_EQ(bd.spi_frames.back().mosi, s.mask);
            }
            break;
        }
    }
    for (const chip::Violation &v : bd.rules.violations())
        if (std::find(table.rules.begin(), table.rules.end(), v.rule->name) == table.rules.end())
            ADD_FAILURE() << chip::Rules::describe(v);
    for (const std::string &name : table.rules)
        EXPECT_NE(bd.rules.count(name.c_str()), 0u) << "rule " << name << " not broken";
}

// Addresses of the registers the tables reach.
#define REG(block, type, field) (base::block + offsetof(type, field))
const uint32_t kRccCr = REG(kRcc, RccRegs, CR), kRccCfgr = REG(kRcc, RccRegs, CFGR),
               kRccAhbenr = REG(kRcc, RccRegs, AHBENR), kRccApb2enr = REG(kRcc, RccRegs, APB2ENR),
               kRccBdcr = REG(kRcc, RccRegs, BDCR), kRccCr2 = REG(kRcc, RccRegs, CR2),
               kFlashAcr = REG(kFlashInterface, FlashRegs, ACR);
const uint32_t kModerA = REG(kGpioA, GPIO_TypeDef, MODER), kOdrA = REG(kGpioA, GPIO_TypeDef, ODR),
               kBsrrA = REG(kGpioA, GPIO_TypeDef, BSRR), kBrrA = REG(kGpioA, GPIO_TypeDef, BRR),
               kLckrA = REG(kGpioA, GPIO_TypeDef, LCKR), kIdrB = REG(kGpioB, GPIO_TypeDef, IDR);
const uint32_t kExticr1 = REG(kSyscfg, SyscfgRegs, EXTICR[0]);
const uint32_t kImr = REG(kExti, ExtiRegs, IMR), kFtsr = REG(kExti, ExtiRegs, FTSR),
               kSwier = REG(kExti, ExtiRegs, SWIER), kPr = REG(kExti, ExtiRegs, PR);
const uint32_t kSpiCr1 = REG(kSpi1, SPI_TypeDef, CR1), kSpiCr2 = REG(kSpi1, SPI_TypeDef, CR2),
               kSpiSr = REG(kSpi1, SPI_TypeDef, SR), kSpiDr = REG(kSpi1, SPI_TypeDef, DR),
               kSpiCrcpr = REG(kSpi1, SPI_TypeDef, CRCPR);
const uint32_t kUCr1 = REG(kUsart1, USART_TypeDef, CR1), kUBrr = REG(kUsart1, USART_TypeDef, BRR),
               kUIsr = REG(kUsart1, USART_TypeDef, ISR), kUIcr = REG(kUsart1, USART_TypeDef, ICR),
               kUTdr = REG(kUsart1, USART_TypeDef, TDR), kURdr = REG(kUsart1, USART_TypeDef, RDR),
               kURqr = REG(kUsart1, USART_TypeDef, RQR);
const uint32_t kStCtrl = REG(kSysTick, SysTickRegs, CTRL),
               kStLoad = REG(kSysTick, SysTickRegs, LOAD), kStVal = REG(kSysTick, SysTickRegs, VAL),
               kStCalib = REG(kSysTick, SysTickRegs, CALIB);
const uint32_t kIser = REG(kNvic, NvicRegs, ISER), kIcer = REG(kNvic, NvicRegs, ICER),
               kIspr = REG(kNvic, NvicRegs, ISPR), kIcpr = REG(kNvic, NvicRegs, ICPR),
               kIpr1 = REG(kNvic, NvicRegs, IPR[1]), kIpr6 = REG(kNvic, NvicRegs, IPR[6]);
const uint32_t kCpuid = REG(kScb, ScbRegs, CPUID), kIcsr = REG(kScb, ScbRegs, ICSR),
               kAircr = REG(kScb, ScbRegs, AIRCR), kScr = REG(kScb, ScbRegs, SCR),
               kShpr3 = REG(kScb, ScbRegs, SHPR[1]);
#undef REG

constexpr uint32_t line(int irq) {
    return static_cast<uint32_t>(chip::exception_number(irq));
}
constexpr uint32_t kPortA = 0 << 8, kPortB = 1 << 8;
constexpr uint32_t kPllMul12 = 10u << rcc::CFGR_PLLMUL_POS; // HSI / 2 x 12
constexpr uint32_t kAll = 0xFFFFFFFF;

TEST(ChipModels, RccAndFlashInterface) {
    run({"reset values, the PLL locking and the switch to it, wait states",
         {
             {R, kRccCr, 0, kAll, 0x00000083},
             {R, kRccAhbenr, 0, kAll, 0x00000014},
             {R, kRccCr2, 0, kAll, 0x00000080},
             {W, kRccCr2, rcc::CR2_HSI14ON},
             {R, kRccCr2, 0, rcc::CR2_HSI14RDY, rcc::CR2_HSI14RDY}, // ready follows the enable
             {R, kFlashAcr, 0, kAll, 0x00000030},
             {W, kFlashAcr, 0x00000011},
             {R, kFlashAcr, 0, kAll, 0x00000031}, // prefetch status follows the enable
             {W, kRccCfgr, kPllMul12},
             {W, kRccCr, 0x00000083 | rcc::CR_PLLON},
             {R, kRccCr, 0, rcc::CR_PLLRDY, rcc::CR_PLLRDY},
             {W, kRccCfgr, kPllMul12 | 2u},
             {R, kRccCfgr, 0, rcc::CFGR_SWS, 2u << rcc::CFGR_SWS_POS},
             {W, kRccCr, 0x00000083}, // PLLON cannot go while it clocks the core
             {R, kRccCr, 0, rcc::CR_PLLON, rcc::CR_PLLON},
             {W, kRccCr, 0xFFFFFFFF}, // ready flags and reserved bits are not written
             {R, kRccCr, 0, 0xFEF20000u & ~rcc::CR_PLLRDY, 0},
             {R, kRccCr, 0, rcc::CR_HSERDY, 0},  // no crystal on this board
             {Fault, kRccCr, 1, kAll, 0, 2},     // word access only
             {R, kRccBdcr, 0, kAll, 0x00000018}, // LSEDRV; the RTC domain stays write-protected
             {W, kRccBdcr, 0x00008101},
             {R, kRccBdcr, 0, kAll, 0x00000018},
             {Fault, base::kRcc + 0x38, 0}, // past CR2: no register
         },
         {"rcc.reserved-bits"}});
}

TEST(ChipModels, GpioPortsBehindTheirClockGate) {
    run({"an unclocked port reads 0 and drops writes; BSRR, BRR and ODR drive the latch",
         {
             {R, kModerA, 0, kAll, 0},
             {W, kBsrrA, 1u << 8},
             {Pin, kPortA | 8, 0, kAll, 0},
             {W, kRccAhbenr, 0x14 | rcc::AHBENR_IOPAEN | rcc::AHBENR_IOPBEN},
             {R, kModerA, 0, kAll, 0x28000000}, // the debug port's pins
             {W, kBsrrA, (1u << 8) | (1u << 10)},
             {Pin, kPortA | 8, 0, kAll, 1},
             {Pin, kPortA | 10, 0, kAll, 1},
             {W, kBsrrA, (1u << 24) | (1u << 8)}, // set wins over reset
             {Pin, kPortA | 8, 0, kAll, 1},
             {W, kBrrA, 1u << 8},
             {R, kOdrA, 0, kAll, 1u << 10},
             {R, kBsrrA, 0, kAll, 0}, // write-only
             {W, kOdrA, 0xFFFF0000},
             {R, kOdrA, 0, kAll, 0},
             {R, kIdrB, 0, 1u << 1, 1u << 1}, // data ready idles high
             {Drive, kPortB | 1, 0},
             {R, kIdrB, 0, 1u << 1, 0},
             {R, kLckrA, 0, kAll, 0},
         },
         {"gpioa.clock-off", "gpioa.reserved-bits"}});
}

// The converter's bus and the serial line reach the chip only through pins in their alternate
// function: what is routed follows every MODER and AFR write, and the port's reset.
TEST(ChipModels, NetsFollowThePinsRouting) {
    Board bd;
    bd.rules.out = nullptr;
    const uint32_t afr_low_a = base::kGpioA + offsetof(GPIO_TypeDef, AFR[0]);
    const uint32_t ahbrstr = base::kRcc + offsetof(RccRegs, AHBRSTR);
    ASSERT_TRUE(bd.bus.write(kRccAhbenr, 4, 0x14 | rcc::AHBENR_IOPAEN));
    EXPECT_FALSE(bd.routed(Net::Sck));
    EXPECT_TRUE(bd.routed(Net::Drdy)); // a plain GPIO, wired whatever its mode
    bd.bus.write(kModerA, 4, 0x28000000 | (2u << 10) | (2u << 4)); // PA5 and PA2 alternate
    EXPECT_TRUE(bd.routed(Net::Sck));                              // AF0, SPI1's, at reset
    EXPECT_FALSE(bd.routed(Net::Tx));                              // USART1 is AF1
    bd.bus.write(afr_low_a, 4, 1u << 8);                           // PA2 AF1
    EXPECT_TRUE(bd.routed(Net::Tx));
    bd.bus.write(afr_low_a, 4, (1u << 8) | (1u << 20)); // PA5 AF1: off SPI1
    EXPECT_FALSE(bd.routed(Net::Sck));
    EXPECT_TRUE(bd.routed(Net::Tx));
    bd.bus.write(ahbrstr, 4, rcc::AHBENR_IOPAEN); // GPIOA's reset: every pin an input again
    bd.bus.write(ahbrstr, 4, 0);
    EXPECT_FALSE(bd.routed(Net::Tx));
}

TEST(ChipModels, ExtiLineFromSyscfgToTheNvic) {
    run({"PB1's falling edge through SYSCFG and EXTI pends line 5; PR is write 1 to clear",
         {
             {W, kRccAhbenr, 0x14 | rcc::AHBENR_IOPBEN},
             {W, kExticr1, 1u << 4}, // lost: SYSCFG's clock is off
             {R, kExticr1, 0, kAll, 0},
             {W, kRccApb2enr, rcc::APB2ENR_SYSCFGEN},
             {W, kExticr1, 1u << 4}, // line 1 on port B
             {W, kFtsr, 1u << 1},
             {R, kImr, 0, kAll, 0x0F940000},
             {W, kImr, 0x0F940000 | (1u << 1)},
             {Drive, kPortB | 1, 0},
             {R, kPr, 0, kAll, 1u << 1},
             {Irq, line(chip::kIrqExti0_1), 0, kAll, 1},
             {W, kPr, 1u << 1},
             {R, kPr, 0, kAll, 0},
             {Drive, kPortB | 1, 1}, // rising: not selected
             {R, kPr, 0, kAll, 0},
             {W, kSwier, 1u << 3},
             {R, kPr, 0, kAll, 1u << 3},
         },
         {"syscfg.clock-off"}});
}

TEST(ChipModels, Spi1FramesFifoAndOverrun) {
    const uint32_t master = spi::CR1_MSTR | spi::CR1_SSI | spi::CR1_SPE | spi::CR1_CPHA | (6u << 3);
    run({"8-bit frames of 21.3 us at 375 kHz; five frames unread overrun the receive FIFO",
         {
             {R, kSpiCr2, 0, kAll, 0}, // unclocked
             {W, kRccApb2enr, rcc::APB2ENR_SPI1EN},
             {W, kFlashAcr, 0x00000011}, // one wait state before 48 MHz
             {W, kRccCfgr, kPllMul12},
             {W, kRccCr, 0x00000083 | rcc::CR_PLLON},
             {W, kRccCfgr, kPllMul12 | 2u}, // 48 MHz
             {R, kSpiCr2, 0, kAll, 0x0700},
             {R, kSpiSr, 0, kAll, spi::SR_TXE},
             {R, kSpiCrcpr, 0, kAll, 7},
             {W, kSpiCr2, 0x1704},
             {W, kSpiCr1, master},
             {W, kSpiDr, 0x43, kAll, 0, 1},
             {R, kSpiSr, 0, spi::SR_BSY | spi::SR_RXNE, spi::SR_BSY},
             {Wait, 0, 30000},
             {Frames, 0, 0, 0x43, 1},
             {R, kSpiSr, 0, spi::SR_BSY | spi::SR_RXNE | spi::SR_FRLVL,
              spi::SR_RXNE | (1u << spi::SR_FRLVL_POS)},
             {W, kSpiDr, 0x0201, kAll, 0, 2}, // a halfword moves two frames, low byte first
             {Wait, 0, 60000},
             {Frames, 0, 0, 0x02, 3},
             {W, kSpiDr, 0x11, kAll, 0, 1},
             {W, kSpiDr, 0x22, kAll, 0, 1},
             {Wait, 0, 60000},
             {R, kSpiSr, 0, spi::SR_OVR | spi::SR_FRLVL, spi::SR_OVR | spi::SR_FRLVL},
             {R, kSpiDr, 0, 0, 0, 1}, // DR then SR clears the overrun, after that read
             {R, kSpiSr, 0, spi::SR_OVR, spi::SR_OVR},
             {R, kSpiSr, 0, spi::SR_OVR, 0},
             {Fault, kSpiCr1, 0, kAll, 0, 1}, // control registers take words only
         },
         {"spi1.clock-off", "spi1.dr-width"}});
}

TEST(ChipModels, Usart1TransmitterAndReceiver) {
    run({"one character at 115200 baud from 8 MHz: TXE, TC, TEACK and the request line",
         {
             {W, kRccApb2enr, rcc::APB2ENR_USART1EN},
             {W, kUBrr, 69}, // 8 MHz / 115200
             {W, kUCr1, usart::CR1_UE | usart::CR1_TE | usart::CR1_RE},
             {R, kUIsr, 0, usart::ISR_TEACK | usart::ISR_REACK | usart::ISR_TC | usart::ISR_TXE,
              usart::ISR_TEACK | usart::ISR_REACK | usart::ISR_TC | usart::ISR_TXE},
             {W, kUTdr, 'A'},
             {R, kUIsr, 0, usart::ISR_TC, 0},
             {W, kUTdr, 'B'}, // waits in TDR
             {R, kUIsr, 0, usart::ISR_TXE, 0},
             {Wait, 0, 87000},
             {R, kUIsr, 0, usart::ISR_TXE | usart::ISR_TC, usart::ISR_TXE},
             {Wait, 0, 87000},
             {R, kUIsr, 0, usart::ISR_TC, usart::ISR_TC},
             {Irq, line(chip::kIrqUsart1), 0, kAll, 0},
             {W, kUCr1, usart::CR1_UE | usart::CR1_TE | usart::CR1_RE | usart::CR1_TCIE},
             {Irq, line(chip::kIrqUsart1), 0, kAll, 1},
             {W, kUIcr, usart::ICR_TCCF},
             {R, kUIsr, 0, usart::ISR_TC, 0},
             {R, kUTdr, 0, kAll, 0}, // write-only registers read 0
             {W, kURqr, usart::RQR_RXFRQ},
             {R, kURdr, 0, kAll, 0},
             {R, kUCr1, 0, kAll, usart::CR1_UE | usart::CR1_TE | usart::CR1_RE | usart::CR1_TCIE},
             {Fault, kUCr1, 0, kAll, 0, 1}, // word access only, the handler's reads too
             {Fault, kUIsr, 0, kAll, 0, 2},
         }});
}

TEST(ChipModels, SysTickCountsAndPends) {
    run({"LOAD 7999 at 8 MHz: a wrap each millisecond, COUNTFLAG cleared by reading CTRL",
         {
             {W, kStLoad, 0xFF000000 | 7999},
             {R, kStLoad, 0, kAll, 7999}, // 24 bits
             {W, kStVal, 0},
             {W, kStCtrl, systick::CTRL_CLKSOURCE | systick::CTRL_ENABLE},
             {Wait, 0, 500000},
             {R, kStVal, 0, kAll, 4000},
             {Wait, 0, 600000},
             {R, kStCtrl, 0, systick::CTRL_COUNTFLAG, systick::CTRL_COUNTFLAG},
             {R, kStCtrl, 0, systick::CTRL_COUNTFLAG, 0},
             {Irq, line(chip::kIrqSysTick), 0, kAll, 0},
             {W, kStCtrl, systick::CTRL_CLKSOURCE | systick::CTRL_TICKINT | systick::CTRL_ENABLE},
             {Wait, 0, 1000000},
             {Irq, line(chip::kIrqSysTick), 0, kAll, 1},
             {R, kStCalib, 0, kAll, 0x00001770}, // 6000 periods of HCLK / 8 at 48 MHz: 1 ms
         },
         {"systick.reserved-bits"}});
}

TEST(ChipModels, NvicAndScb) {
    run({"enables, pending bits, priorities in the top two bits, ICSR and SHPR3",
         {
             {W, kIser, (1u << 5) | (1u << 27)},
             {R, kIcer, 0, kAll, (1u << 5) | (1u << 27)},
             {W, kIcer, 1u << 27},
             {R, kIser, 0, kAll, 1u << 5},
             {W, kIspr, 1u << 7},
             {R, kIspr, 0, kAll, 1u << 7},
             {W, kIcpr, 1u << 7},
             {R, kIspr, 0, kAll, 0},
             {W, kIpr1, 0xFFFFFFFF},
             {R, kIpr1, 0, kAll, 0xC0C0C0C0}, // two implemented bits a line
             {W, kIpr6, 0x40000000},          // line 27
             {R, kIpr6, 0, kAll, 0x40000000},
             {Fault, kIpr1, 0, kAll, 0, 1}, // word access only
             {R, kCpuid, 0, kAll, scb::CPUID_CORTEX_M0},
             {R, kAircr, 0, scb::AIRCR_KEY_MASK, scb::AIRCR_VECTKEYSTAT},
             {W, kIcsr, scb::ICSR_PENDSVSET},
             {Irq, line(chip::kIrqPendSv), 0, kAll, 1},
             {R, kIcsr, 0, scb::ICSR_PENDSVSET | (0x3Fu << scb::ICSR_VECTPENDING_POS),
              scb::ICSR_PENDSVSET | (14u << scb::ICSR_VECTPENDING_POS)},
             {W, kIcsr, scb::ICSR_PENDSVCLR},
             {Irq, line(chip::kIrqPendSv), 0, kAll, 0},
             {W, kShpr3, 0x80000000}, // SysTick at priority 2
             {R, kShpr3, 0, kAll, 0x80000000},
             {Fault, kIcsr, scb::ICSR_NMIPENDSET},
             {Fault, kScr, scb::SCR_SLEEPDEEP},
         }});
}

// SPI1's bytes against the board's faults, with nobody listening: a fault that comes on
// between two bytes of one converter frame takes the next byte, and the board's count of
// frames goes on from where the frame was, as a listener set there sees.
TEST(BoardFaults, SpiFaultArmedInsideAFrame) {
    const uint32_t master = spi::CR1_MSTR | spi::CR1_SSI | spi::CR1_SPE | spi::CR1_CPHA | (6u << 3);
    constexpr chip::Time kArm = 200 * chip::kUs; // after the first byte's 128 us frame
    const struct {
        const char *name;
        FaultSpec fault;
        bool listen;             // a listener set at kArm instead of a fault
        std::vector<bool> fails; // of the bytes 0x00 (before kArm), 0x00, 0x06
        uint64_t frames;         // begun after them
    } rows[] = {
        {"a window opens",
         {FaultKind::SpiError, kArm, kArm + chip::kMs, true},
         false,
         {false, true},
         1},
        {"the next frame byte", {FaultKind::SpiError, kArm}, false, {false, true}, 1},
        {"a chosen command: the sample read's second byte is no frame of its own",
         {FaultKind::SpiFrame, kArm, chip::kNever, false, 0, 0x06},
         false,
         {false, false, true},
         2},
        {"a listener", {FaultKind::SensorOpen, kArm}, true, {false, false, false}, 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        BoardOptions options;
        options.faults.push_back(row.fault);
        Board bd(options);
        std::vector<uint8_t> heard;
        ASSERT_TRUE(bd.bus.write(kRccApb2enr, 4, rcc::APB2ENR_SPI1EN));
        ASSERT_TRUE(bd.bus.write(kSpiCr2, 4, 0x1704));
        ASSERT_TRUE(bd.bus.write(kSpiCr1, 4, master));
        const uint8_t bytes[] = {0x00, 0x00, 0x06};
        for (size_t i = 0; i < row.fails.size(); ++i) {
            SCOPED_TRACE(i);
            if (i == 1) {
                bd.advance_to(kArm + chip::kUs);
                if (row.listen)
                    bd.listen_spi_writes([&heard](uint8_t byte, bool) { heard.push_back(byte); });
            }
            ASSERT_TRUE(bd.bus.write(kSpiDr, 1, bytes[i]));
            EXPECT_EQ((*bd.bus.read(kSpiSr, 4) & spi::SR_MODF) != 0, row.fails[i]);
            bd.advance_to(bd.now() + 150 * chip::kUs);
        }
        EXPECT_EQ(bd.frames_begun(), row.frames);
        const std::vector<uint8_t> heard_by_it = {0x00, 0x06}; // the rest of the frame, then 0x06
        EXPECT_EQ(heard, row.listen ? heard_by_it : std::vector<uint8_t>{});
    }
}

// A watch sees the frames it named whole and no others, whatever bytes they carry: a
// register write's data bytes are no frames of their own, though each alone would begin one.
TEST(BoardFaults, SpiWatchSeesItsFramesWhole) {
    const uint32_t master = spi::CR1_MSTR | spi::CR1_SSI | spi::CR1_SPE | spi::CR1_CPHA | (6u << 3);
    Board bd;
    static std::string seen; // "+" before a byte that begins a frame
    bd.watch_frames({[](void *, uint8_t byte, bool sent, bool starts) {
                         char text[8];
                         std::snprintf(text, sizeof text, "%s%02x%s ", starts ? "+" : "", byte,
                                       sent ? "" : "!");
                         seen += text;
                     },
                     nullptr},
                    {0x43});
    seen.clear();
    ASSERT_TRUE(bd.bus.write(kRccApb2enr, 4, rcc::APB2ENR_SPI1EN));
    ASSERT_TRUE(bd.bus.write(kSpiCr2, 4, 0x1704));
    ASSERT_TRUE(bd.bus.write(kSpiCr1, 4, master));
    // A sample read, a register write of 00 06 43 10, RESET, another sample read, the
    // register write again.
    for (uint8_t byte : {0x00, 0x00, 0x43, 0x00, 0x06, 0x43, 0x10, 0x06, 0x00, 0x00, 0x43, 0x00,
                         0x06, 0x43, 0x10}) {
        ASSERT_TRUE(bd.bus.write(kSpiDr, 1, byte));
        bd.advance_to(bd.now() + 150 * chip::kUs);
        (void)bd.bus.read(kSpiDr, 1);
    }
    EXPECT_EQ(seen, "+43 00 06 43 10 +43 00 06 43 10 ");
    EXPECT_EQ(bd.frames_begun(), 5u);
}

} // namespace
} // namespace board
