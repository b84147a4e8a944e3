// Register map of the STM32F030x6 blocks this firmware drives, and of the Cortex-M0 system
// control space. Written from the reference manual's register tables. The chip backend drives
// the registers through it, and the board's models answer at the same offsets with the same
// bits, so each offset and bit is written here once.
#ifndef RTDPROBE_STM32F030_REGS_H
#define RTDPROBE_STM32F030_REGS_H

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------------
// Register access. On the chip a register is a volatile word at its address. On the host the
// same layouts sit at the same addresses, but no memory is there: each access is a call into
// the board model's bus at the register's own address, so the driver's source is the same.

#if defined(__arm__)
using reg32 = volatile uint32_t;

// Byte access, as a data register needs it for 8-bit frames.
inline uint8_t reg_read8(const reg32 &reg) {
    return *reinterpret_cast<const volatile uint8_t *>(&reg);
}
inline void reg_write8(reg32 &reg, uint8_t value) {
    *reinterpret_cast<volatile uint8_t *>(&reg) = value;
}

// A wait loop found the registers it polls unchanged: on the chip it simply polls again.
inline void reg_poll_wait() {}
#else
extern "C" uint32_t chip_bus_read_word(uint32_t address);
extern "C" uint32_t chip_bus_read_byte(uint32_t address);
extern "C" void chip_bus_write_word(uint32_t address, uint32_t value);
extern "C" void chip_bus_write_byte(uint32_t address, uint32_t value);
// A word read at an address known when compiling: SysTick's CTRL and LOAD, which every poll
// of the driver's time-outs reads, go straight to the timer (see below).
inline uint32_t reg_read_word(uint32_t address);

class reg32 {
  public:
    reg32(const reg32 &) = delete;
    // One register written with another's value, as a read then a write.
    reg32 &operator=(const reg32 &other) { return *this = static_cast<uint32_t>(other); }
    operator uint32_t() const {
        const uint32_t at = address();
        if (__builtin_constant_p(at))
            return reg_read_word(at);
        return chip_bus_read_word(address());
    }
    reg32 &operator=(uint32_t value) {
        chip_bus_write_word(address(), value);
        return *this;
    }
    reg32 &operator|=(uint32_t value) { return *this = *this | value; }
    reg32 &operator&=(uint32_t value) { return *this = *this & value; }
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)); }

  private:
    [[maybe_unused]] uint32_t size_of_the_register_; // never touched: only its address counts
};

inline uint8_t reg_read8(const reg32 &reg) {
    return static_cast<uint8_t>(chip_bus_read_byte(reg.address()));
}
inline void reg_write8(reg32 &reg, uint8_t value) {
    chip_bus_write_byte(reg.address(), value);
}

// No register can change before the board's next event: the loop's spinning until then is
// board time, which moves to that event.
extern "C" void chip_bus_poll_wait(void);
inline void reg_poll_wait() {
    chip_bus_poll_wait();
}
#endif

// ---------------------------------------------------------------------------------------------
// Memory map

namespace base {
constexpr uint32_t kSyscfg = 0x40010000U;
constexpr uint32_t kExti = 0x40010400U;
constexpr uint32_t kSpi1 = 0x40013000U;
constexpr uint32_t kUsart1 = 0x40013800U;
constexpr uint32_t kRcc = 0x40021000U;
constexpr uint32_t kFlashInterface = 0x40022000U;
constexpr uint32_t kGpioA = 0x48000000U;
constexpr uint32_t kGpioB = 0x48000400U;
constexpr uint32_t kSysTick = 0xE000E010U;
constexpr uint32_t kNvic = 0xE000E100U;
constexpr uint32_t kScb = 0xE000ED00U;
constexpr uint32_t kFlash = 0x08000000U;
constexpr uint32_t kFlashSize = 32U * 1024U;
constexpr uint32_t kSram = 0x20000000U;
constexpr uint32_t kSramSize = 4U * 1024U;
} // namespace base

// ---------------------------------------------------------------------------------------------
// Reset and clock control, 0x40021000

struct RccRegs {
    reg32 CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR, AHBRSTR, CFGR2,
        CFGR3, CR2;
};
static_assert(offsetof(RccRegs, CR2) == 0x34, "RCC layout");
#define RCC_REGS ((RccRegs *)base::kRcc)

namespace rcc {
constexpr uint32_t CR_HSION = 1U << 0;
constexpr uint32_t CR_HSIRDY = 1U << 1;
constexpr uint32_t CR_HSITRIM_POS = 3;
constexpr uint32_t CR_HSITRIM = 0x1FU << CR_HSITRIM_POS;
constexpr uint32_t CR_HSEON = 1U << 16;
constexpr uint32_t CR_HSERDY = 1U << 17;
constexpr uint32_t CR_HSEBYP = 1U << 18;
constexpr uint32_t CR_CSSON = 1U << 19;
constexpr uint32_t CR_PLLON = 1U << 24;
constexpr uint32_t CR_PLLRDY = 1U << 25;

constexpr uint32_t CFGR_SW = 3U << 0;
constexpr uint32_t CFGR_SWS_POS = 2;
constexpr uint32_t CFGR_SWS = 3U << CFGR_SWS_POS;
constexpr uint32_t CFGR_HPRE_POS = 4;
constexpr uint32_t CFGR_HPRE = 0xFU << CFGR_HPRE_POS;
constexpr uint32_t CFGR_PPRE_POS = 8;
constexpr uint32_t CFGR_PPRE = 7U << CFGR_PPRE_POS;
constexpr uint32_t CFGR_ADCPRE = 1U << 14;
constexpr uint32_t CFGR_PLLSRC = 1U << 16; // 0: HSI/2, 1: HSE/PREDIV
constexpr uint32_t CFGR_PLLXTPRE = 1U << 17;
constexpr uint32_t CFGR_PLLMUL_POS = 18;
constexpr uint32_t CFGR_PLLMUL = 0xFU << CFGR_PLLMUL_POS;
constexpr uint32_t CFGR_MCO = 0xFU << 24;
constexpr uint32_t CFGR_MCOPRE = 7U << 28;
constexpr uint32_t CFGR_PLLNODIV = 1U << 31;

constexpr uint32_t CIR_FLAGS_CLEAR = 0x00BF0000U; // every ready/CSS flag-clear bit
constexpr uint32_t CFGR2_PREDIV = 0xFU;
constexpr uint32_t CFGR3_USART1SW = 3U << 0;
constexpr uint32_t CR2_HSI14RDY = 1U << 1;
constexpr uint32_t CIR_READY_IE = 0x1FU << 8; // ready interrupt enables
constexpr uint32_t CR2_HSI14ON = 1U << 0;

constexpr uint32_t AHBENR_SRAMEN = 1U << 2;
constexpr uint32_t AHBENR_FLITFEN = 1U << 4;
constexpr uint32_t AHBENR_IOPAEN = 1U << 17;
constexpr uint32_t AHBENR_IOPBEN = 1U << 18;
constexpr uint32_t APB2ENR_SYSCFGEN = 1U << 0;
constexpr uint32_t APB2ENR_SPI1EN = 1U << 12;
constexpr uint32_t APB2ENR_USART1EN = 1U << 14;

constexpr uint32_t LSE_VALUE = 32768U;
} // namespace rcc

// ---------------------------------------------------------------------------------------------
// Flash interface, 0x40022000

struct FlashRegs {
    reg32 ACR, KEYR, OPTKEYR, SR, CR, AR, RESERVED0, OBR, WRPR;
};
static_assert(offsetof(FlashRegs, WRPR) == 0x20, "FLASH layout");
#define FLASH_REGS ((FlashRegs *)base::kFlashInterface)

namespace flash {
constexpr uint32_t ACR_LATENCY = 7U << 0;
constexpr uint32_t ACR_PRFTBE = 1U << 4;
constexpr uint32_t ACR_PRFTBS = 1U << 5; // prefetch buffer status
} // namespace flash

// ---------------------------------------------------------------------------------------------
// GPIO ports, 0x48000000 + 0x400 * port

struct GPIO_TypeDef {
    reg32 MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR;
    reg32 AFR[2];
    reg32 BRR;
};
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x28, "GPIO layout");

namespace gpio {
constexpr uint32_t PORT_STRIDE = 0x400U;
constexpr uint32_t PORT_COUNT = 6; // A to F (E absent on this package)
constexpr uint32_t MODER_MASK = 3U;
constexpr uint32_t PUPDR_MASK = 3U;
constexpr uint32_t OSPEEDR_MASK = 3U;
constexpr uint32_t AFR_MASK = 0xFU;
constexpr uint32_t MODER_OUTPUT = 1U;
constexpr uint32_t MODER_AF = 2U;
constexpr uint32_t MODER_ANALOG = 3U;
} // namespace gpio

// ---------------------------------------------------------------------------------------------
// System configuration, 0x40010000, and external interrupt controller, 0x40010400

struct SyscfgRegs {
    reg32 CFGR1, RESERVED0;
    reg32 EXTICR[4];
    reg32 CFGR2;
};
static_assert(offsetof(SyscfgRegs, EXTICR) == 0x08, "SYSCFG layout");
#define SYSCFG_REGS ((SyscfgRegs *)base::kSyscfg)

struct ExtiRegs {
    reg32 IMR, EMR, RTSR, FTSR, SWIER, PR;
};
#define EXTI_REGS ((ExtiRegs *)base::kExti)

namespace exti {
constexpr uint32_t EXTICR_FIELD_MASK = 0xFU;
} // namespace exti

// ---------------------------------------------------------------------------------------------
// SPI1, 0x40013000

struct SPI_TypeDef {
    reg32 CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR;
};
static_assert(offsetof(SPI_TypeDef, DR) == 0x0C, "SPI layout");

namespace spi {
constexpr uint32_t CR1_CPHA = 1U << 0;
constexpr uint32_t CR1_CPOL = 1U << 1;
constexpr uint32_t CR1_MSTR = 1U << 2;
constexpr uint32_t CR1_BR = 7U << 3;
constexpr uint32_t CR1_SPE = 1U << 6;
constexpr uint32_t CR1_LSBFIRST = 1U << 7;
constexpr uint32_t CR1_SSI = 1U << 8;
constexpr uint32_t CR1_SSM = 1U << 9;
constexpr uint32_t CR1_RXONLY = 1U << 10;
constexpr uint32_t CR1_CRCL = 1U << 11;
constexpr uint32_t CR1_CRCNEXT = 1U << 12;
constexpr uint32_t CR1_CRCEN = 1U << 13;
constexpr uint32_t CR1_BIDIOE = 1U << 14;
constexpr uint32_t CR1_BIDIMODE = 1U << 15;

constexpr uint32_t CR2_RXDMAEN = 1U << 0;
constexpr uint32_t CR2_TXDMAEN = 1U << 1;
constexpr uint32_t CR2_SSOE = 1U << 2;
constexpr uint32_t CR2_NSSP = 1U << 3;
constexpr uint32_t CR2_FRF = 1U << 4;
constexpr uint32_t CR2_DS_POS = 8;
constexpr uint32_t CR2_DS = 0xFU << CR2_DS_POS;
constexpr uint32_t CR2_ERRIE = 1U << 5;
constexpr uint32_t CR2_RXNEIE = 1U << 6;
constexpr uint32_t CR2_TXEIE = 1U << 7;
constexpr uint32_t CR2_FRXTH = 1U << 12;
constexpr uint32_t CR2_LDMA_RX = 1U << 13;
constexpr uint32_t CR2_LDMA_TX = 1U << 14;

constexpr uint32_t SR_RXNE = 1U << 0;
constexpr uint32_t SR_TXE = 1U << 1;
constexpr uint32_t SR_MODF = 1U << 5;
constexpr uint32_t SR_OVR = 1U << 6;
constexpr uint32_t SR_BSY = 1U << 7;
constexpr uint32_t SR_FRLVL = 3U << 9;
constexpr uint32_t SR_FTLVL = 3U << 11;
constexpr uint32_t SR_FRLVL_POS = 9;
constexpr uint32_t SR_FTLVL_POS = 11;

constexpr uint32_t FIFO_DEPTH = 4; // 32 bits of 8-bit frames
} // namespace spi

// ---------------------------------------------------------------------------------------------
// USART1, 0x40013800

struct USART_TypeDef {
    reg32 CR1, CR2, CR3, BRR, GTPR, RTOR, RQR, ISR, ICR, RDR, TDR;
};
static_assert(offsetof(USART_TypeDef, TDR) == 0x28, "USART layout");

namespace usart {
constexpr uint32_t CR1_UE = 1U << 0;
constexpr uint32_t CR1_RE = 1U << 2;
constexpr uint32_t CR1_TE = 1U << 3;
constexpr uint32_t CR1_RXNEIE = 1U << 5;
constexpr uint32_t CR1_TCIE = 1U << 6;
constexpr uint32_t CR1_TXEIE = 1U << 7;
constexpr uint32_t CR1_PEIE = 1U << 8;
constexpr uint32_t CR1_PS = 1U << 9;
constexpr uint32_t CR1_PCE = 1U << 10;
constexpr uint32_t CR1_M = 1U << 12;
constexpr uint32_t CR1_OVER8 = 1U << 15;

constexpr uint32_t CR2_STOP = 3U << 12;
constexpr uint32_t CR2_LINEN = 1U << 14;
constexpr uint32_t CR2_CLKEN = 1U << 11;

constexpr uint32_t CR3_EIE = 1U << 0;
constexpr uint32_t CR3_HDSEL = 1U << 3;
constexpr uint32_t CR3_RTSE = 1U << 8;
constexpr uint32_t CR3_CTSE = 1U << 9;
constexpr uint32_t CR3_ONEBIT = 1U << 11;

constexpr uint32_t ISR_PE = 1U << 0;
constexpr uint32_t ISR_FE = 1U << 1;
constexpr uint32_t ISR_NF = 1U << 2;
constexpr uint32_t ISR_ORE = 1U << 3;
constexpr uint32_t ISR_RXNE = 1U << 5;
constexpr uint32_t ISR_TC = 1U << 6;
constexpr uint32_t ISR_TXE = 1U << 7;
constexpr uint32_t ISR_BUSY = 1U << 16;
constexpr uint32_t ISR_TEACK = 1U << 21;
constexpr uint32_t ISR_REACK = 1U << 22;

// The error flags and their clear bits in ICR share positions.
constexpr uint32_t ICR_PECF = 1U << 0;
constexpr uint32_t ICR_FECF = 1U << 1;
constexpr uint32_t ICR_NCF = 1U << 2;
constexpr uint32_t ICR_ORECF = 1U << 3;
constexpr uint32_t ICR_TCCF = 1U << 6;

constexpr uint32_t RQR_RXFRQ = 1U << 3; // discards the received character

constexpr uint32_t BRR_MIN = 16U;
constexpr uint32_t BRR_MAX = 0xFFFFU;
} // namespace usart

// ---------------------------------------------------------------------------------------------
// Cortex-M0 system control space

struct SysTickRegs {
    reg32 CTRL, LOAD, VAL, CALIB;
};
#define SYSTICK_REGS ((SysTickRegs *)base::kSysTick)

#if !defined(__arm__)
// The same reads as chip_bus_read_word's, with the same effects, without the bus's search.
extern "C" uint32_t chip_systick_ctrl_read(void);
extern "C" uint32_t chip_systick_load_read(void);
inline uint32_t reg_read_word(uint32_t address) {
    if (address == base::kSysTick + offsetof(SysTickRegs, CTRL))
        return chip_systick_ctrl_read();
    if (address == base::kSysTick + offsetof(SysTickRegs, LOAD))
        return chip_systick_load_read();
    return chip_bus_read_word(address);
}
#endif

namespace systick {
constexpr uint32_t CTRL_ENABLE = 1U << 0;
constexpr uint32_t CTRL_TICKINT = 1U << 1;
constexpr uint32_t CTRL_CLKSOURCE = 1U << 2; // 1: processor clock, 0: HCLK / 8
constexpr uint32_t CTRL_COUNTFLAG = 1U << 16;
constexpr uint32_t LOAD_MAX = 0x00FFFFFFU;
} // namespace systick

struct NvicRegs {
    reg32 ISER;
    uint32_t RESERVED0[31];
    reg32 ICER;
    uint32_t RESERVED1[31];
    reg32 ISPR;
    uint32_t RESERVED2[31];
    reg32 ICPR;
    uint32_t RESERVED3[95];
    reg32 IPR[8]; // word access only on ARMv6-M
};
static_assert(offsetof(NvicRegs, ICER) == 0x80, "NVIC layout");
static_assert(offsetof(NvicRegs, IPR) == 0x300, "NVIC layout");
#define NVIC_REGS ((NvicRegs *)base::kNvic)

struct ScbRegs {
    reg32 CPUID, ICSR, RESERVED0, AIRCR, SCR, CCR, RESERVED1;
    reg32 SHPR[2]; // SHPR2 (exceptions 8..11) and SHPR3 (12..15), word access only
};
static_assert(offsetof(ScbRegs, SHPR) == 0x1C, "SCB layout");
#define SCB_REGS ((ScbRegs *)base::kScb)

namespace nvic {
constexpr uint32_t PRIO_BITS = 2U;
constexpr uint32_t PRIO_SHIFT = 8U - PRIO_BITS; // implemented bits are the top ones
constexpr uint32_t PRIO_LOWEST = (1U << PRIO_BITS) - 1U;
constexpr uint32_t DEVICE_IRQ_COUNT = 32;
constexpr int EXCEPTION_OFFSET = 16;    // exception number = IRQn + 16
constexpr int FIRST_SHPR_EXCEPTION = 8; // SHPR2 starts at exception 8
} // namespace nvic

namespace scb {
constexpr uint32_t CPUID_CORTEX_M0 = 0x410CC200U;
constexpr uint32_t ICSR_VECTACTIVE = 0x3FU;
constexpr uint32_t ICSR_VECTPENDING_POS = 12;
constexpr uint32_t ICSR_ISRPENDING = 1U << 22;
constexpr uint32_t ICSR_PENDSTCLR = 1U << 25;
constexpr uint32_t ICSR_PENDSTSET = 1U << 26;
constexpr uint32_t ICSR_PENDSVCLR = 1U << 27;
constexpr uint32_t ICSR_PENDSVSET = 1U << 28;
constexpr uint32_t ICSR_NMIPENDSET = 1U << 31;
constexpr uint32_t AIRCR_VECTKEY = 0x05FA0000U; // written with every change
constexpr uint32_t AIRCR_VECTKEYSTAT = 0xFA050000U;
constexpr uint32_t AIRCR_KEY_MASK = 0xFFFF0000U;
constexpr uint32_t AIRCR_SYSRESETREQ = 1U << 2;
constexpr uint32_t AIRCR_VECTCLRACTIVE = 1U << 1;
constexpr uint32_t SCR_SLEEPONEXIT = 1U << 1;
constexpr uint32_t SCR_SLEEPDEEP = 1U << 2;
constexpr uint32_t SCR_SEVONPEND = 1U << 4;
constexpr uint32_t CCR_FIXED = 0x208U; // STKALIGN and UNALIGN_TRP, fixed on ARMv6-M
} // namespace scb

#endif
