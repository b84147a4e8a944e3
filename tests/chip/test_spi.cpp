// SPI1's mode fault as the chip has it: what the controller drops, what it reports, and the
// sequence that takes master mode back. Register accesses at SPI1's offsets.
#include "chip/spi.h"

#include <gtest/gtest.h>

#include <vector>

#include "chip/stm32f030_regs.h"

namespace chip {
namespace {

struct Echo : SpiDevice {
    std::vector<uint16_t> seen;
    void select(bool) override {}
    uint16_t exchange(uint16_t mosi, const SpiFrameFormat &) override {
        seen.push_back(mosi);
        return mosi;
    }
};

constexpr uint32_t kMaster = spi::CR1_MSTR | spi::CR1_SSI | spi::CR1_SPE | (6u << 3); // /128
constexpr uint32_t kCr1 = offsetof(SPI_TypeDef, CR1), kCr2 = offsetof(SPI_TypeDef, CR2),
                   kSr = offsetof(SPI_TypeDef, SR), kDr = offsetof(SPI_TypeDef, DR);

struct Bench {
    Scheduler sched;
    Rules rules{&sched};
    Rcc rcc{rules};
    Spi spi{sched, rcc, rules};
    Echo device;
    bool fail_next = false;
    Bench() {
        rcc.write(offsetof(RccRegs, APB2ENR), 4, rcc::APB2ENR_SPI1EN);
        spi.attach(&device);
        spi.set_pclk(48000000);
        spi.write(kCr2, 4, 0x1704); // 8-bit frames, FRXTH, SSOE
        spi.write(kCr1, 4, kMaster);
        spi.fail_write_context = this;
        spi.fail_write = [](void *bench, uint16_t, bool) {
            Bench &b = *static_cast<Bench *>(bench);
            const bool fail = b.fail_next;
            b.fail_next = false;
            return fail;
        };
    }
    // No rule of the reference manual is broken on this bench.
    ~Bench() {
        for (const Violation &v : rules.violations())
            ADD_FAILURE() << Rules::describe(v);
    }
    uint32_t cr1() { return *spi.read(kCr1, 4); }
    uint32_t sr() { return *spi.read(kSr, 4); }
    void send(uint8_t byte) { spi.write(kDr, 1, byte); }
};

// SR as the FIFOs fill and empty, 8-bit frames with FRXTH set: one frame shifts at once, the
// others wait (TXE while at most half the transmit FIFO is taken, FTLVL 3 for more than half);
// once all are exchanged the receive FIFO holds up to four bytes (FRLVL 3 for more than half)
// and a fifth is lost with OVR.
TEST(SpiStatus, FlagsAndLevelsFollowTheFifos) {
    struct Row {
        int bytes;
        uint32_t ftlvl, txe; // while the first frame shifts
        uint32_t frlvl, ovr; // after every frame
    };
    const Row rows[] = {
        {1, 0, 1, 1, 0}, {2, 1, 1, 2, 0}, {3, 2, 1, 3, 0}, {4, 3, 0, 3, 0}, {5, 3, 0, 3, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.bytes);
        Bench b;
        for (int i = 0; i < r.bytes; ++i)
            b.send(static_cast<uint8_t>(0x10 + i));
        uint32_t sr = b.sr();
        EXPECT_EQ((sr & spi::SR_FTLVL) >> spi::SR_FTLVL_POS, r.ftlvl);
        EXPECT_EQ((sr & spi::SR_TXE) != 0, r.txe != 0);
        EXPECT_NE(sr & spi::SR_BSY, 0u);
        EXPECT_EQ(sr & (spi::SR_RXNE | spi::SR_FRLVL), 0u);

        b.sched.advance_to(kMs);
        sr = b.sr();
        EXPECT_EQ((sr & spi::SR_FRLVL) >> spi::SR_FRLVL_POS, r.frlvl);
        EXPECT_NE(sr & spi::SR_RXNE, 0u);
        EXPECT_EQ((sr & spi::SR_OVR) != 0, r.ovr != 0);
        EXPECT_EQ(sr & (spi::SR_BSY | spi::SR_FTLVL), 0u);
        EXPECT_NE(sr & spi::SR_TXE, 0u);
    }
}

TEST(SpiModeFault, DropsMasterModeAndComesBackOnlyByTheClearSequence) {
    Bench b;
    b.send(0x11);
    b.send(0x22); // waits in the FIFO behind the first
    EXPECT_EQ(b.sr() & spi::SR_FTLVL, 1u << spi::SR_FTLVL_POS);
    b.fail_next = true;
    b.send(0x33); // the mode fault comes with this write
    b.sched.advance_to(b.sched.now() + 1000000);
    EXPECT_TRUE(b.device.seen.empty()) << "the frame being shifted is cut off";
    EXPECT_EQ(b.cr1() & (spi::CR1_MSTR | spi::CR1_SPE), 0u);
    const uint32_t sr = b.sr();
    EXPECT_NE(sr & spi::SR_MODF, 0u);
    EXPECT_EQ(sr & spi::SR_BSY, 0u);
    EXPECT_EQ(sr & spi::SR_FTLVL, 0u) << "frames not yet sent are dropped";
    EXPECT_EQ(sr & spi::SR_FRLVL, 0u);

    // While MODF is set, MSTR and SPE do not take, and a CR1 write clears MODF only after an
    // SR access; the clearing write itself still cannot set them.
    Bench fresh;
    fresh.fail_next = true;
    fresh.send(0x44);
    fresh.spi.write(kCr1, 4, kMaster); // no SR access first
    EXPECT_EQ(fresh.cr1() & (spi::CR1_MSTR | spi::CR1_SPE), 0u);
    EXPECT_NE(fresh.sr() & spi::SR_MODF, 0u);
    fresh.spi.write(kCr1, 4, kMaster); // after the SR read: clears MODF, MSTR and SPE still held
    EXPECT_EQ(fresh.sr() & spi::SR_MODF, 0u);
    EXPECT_EQ(fresh.cr1() & (spi::CR1_MSTR | spi::CR1_SPE), 0u);
    fresh.spi.write(kCr1, 4, kMaster);
    EXPECT_EQ(fresh.cr1() & kMaster, kMaster);
    fresh.send(0x55);
    fresh.sched.advance_to(fresh.sched.now() + 1000000);
    EXPECT_EQ(fresh.device.seen, std::vector<uint16_t>{0x55});
    EXPECT_EQ(fresh.sr() & spi::SR_FRLVL, 1u << spi::SR_FRLVL_POS);
}

} // namespace
} // namespace chip
