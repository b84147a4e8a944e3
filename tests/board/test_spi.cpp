// SPI1's mode fault as the chip has it: what the controller drops, what it reports, and the
// sequence that takes master mode back.
#include "board/spi.h"

#include <gtest/gtest.h>

#include <vector>

namespace board {
namespace {

struct Echo : SpiDevice {
    std::vector<uint16_t> seen;
    void select(bool) override {}
    uint16_t exchange(uint16_t mosi, const SpiFrameFormat &) override {
        seen.push_back(mosi);
        return mosi;
    }
};

constexpr uint32_t kMaster = Spi::kCr1Mstr | Spi::kCr1Ssi | Spi::kCr1Spe | (6u << 3); // /128
constexpr uint32_t kFtlvlShift = 11, kFrlvlShift = 9;

struct Bench {
    Scheduler sched;
    Spi spi{sched};
    Echo device;
    bool fail_next = false;
    Bench() {
        spi.attach(&device);
        spi.set_pclk(48000000);
        spi.write_cr2(0x1704); // 8-bit frames, FRXTH, SSOE
        spi.write_cr1(kMaster);
        spi.fail_write = [this](uint16_t, bool) {
            const bool fail = fail_next;
            fail_next = false;
            return fail;
        };
    }
};

TEST(SpiModeFault, DropsMasterModeAndComesBackOnlyByTheClearSequence) {
    Bench b;
    b.spi.write_dr(0x11);
    b.spi.write_dr(0x22); // waits in the FIFO behind the first
    EXPECT_EQ((b.spi.read_sr() >> kFtlvlShift) & 3u, 1u);
    b.fail_next = true;
    b.spi.write_dr(0x33); // the mode fault comes with this write
    b.sched.advance_to(b.sched.now() + 1000000);
    EXPECT_TRUE(b.device.seen.empty()) << "the frame being shifted is cut off";
    EXPECT_EQ(b.spi.cr1() & (Spi::kCr1Mstr | Spi::kCr1Spe), 0u);
    const uint32_t sr = b.spi.read_sr();
    EXPECT_NE(sr & Spi::kSrModf, 0u);
    EXPECT_EQ(sr & Spi::kSrBsy, 0u);
    EXPECT_EQ((sr >> kFtlvlShift) & 3u, 0u) << "frames not yet sent are dropped";
    EXPECT_EQ((sr >> kFrlvlShift) & 3u, 0u);

    // While MODF is set, MSTR and SPE do not take, and a CR1 write clears MODF only after an
    // SR access; the clearing write itself still cannot set them.
    Bench fresh;
    fresh.fail_next = true;
    fresh.spi.write_dr(0x44);
    fresh.spi.write_cr1(kMaster); // no SR access first
    EXPECT_EQ(fresh.spi.cr1() & (Spi::kCr1Mstr | Spi::kCr1Spe), 0u);
    EXPECT_NE(fresh.spi.read_sr() & Spi::kSrModf, 0u);
    fresh.spi.write_cr1(kMaster); // after the SR read: clears MODF, MSTR and SPE still held
    EXPECT_EQ(fresh.spi.read_sr() & Spi::kSrModf, 0u);
    EXPECT_EQ(fresh.spi.cr1() & (Spi::kCr1Mstr | Spi::kCr1Spe), 0u);
    fresh.spi.write_cr1(kMaster);
    EXPECT_EQ(fresh.spi.cr1() & kMaster, kMaster);
    fresh.spi.write_dr(0x55);
    fresh.sched.advance_to(fresh.sched.now() + 1000000);
    EXPECT_EQ(fresh.device.seen, std::vector<uint16_t>{0x55});
    EXPECT_EQ((fresh.spi.read_sr() >> kFrlvlShift) & 3u, 1u);
}

} // namespace
} // namespace board
