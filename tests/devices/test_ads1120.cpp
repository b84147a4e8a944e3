#include "devices/ads1120.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devices {
namespace {

using Image = std::array<uint8_t, 4>;

constexpr Image kPt100{0x05, 0x04, 0x46, 0x80};
constexpr Image kExtref{0xA5, 0x04, 0x46, 0x80};
constexpr Image kAin1{0x91, 0x04, 0x06, 0x80};
constexpr Image kAin0{0x81, 0x04, 0x06, 0x80};
constexpr Image kDieTemp{0xA1, 0x06, 0x06, 0x80};
constexpr Image kSupply{0xD1, 0x04, 0x06, 0x80};
constexpr Image kRefMon{0xC1, 0x04, 0x46, 0x80};

chip::Time clocks(uint64_t n) {
    return chip::cycles_to_time(n, Ads1120::kClockHz);
}
// Every image here runs REG1's DR 0 in normal mode: one result each period.
const chip::Time kPeriod = Ads1120::conversion_period(kPt100);
const chip::Time kFirst = clocks(Ads1120::kStartDelayClocks) + kPeriod;

// The converter on a bus driven like the firmware's SPI1: mode 1, MSB first, 375 kHz. Every
// datasheet rule broken on the bench fails the test, unless the test expects that rule.
struct Bench {
    chip::Scheduler sched;
    BoardConditions cond;
    chip::Rules rules;
    Ads1120 adc{sched, cond, rules};
    chip::SpiFrameFormat fmt{false, true, false, 8, 375000};
    std::vector<std::pair<chip::Time, bool>> edges;
    std::vector<std::string> expected;

    Bench() {
        rules.out = nullptr;
        adc.on_drdy_context = this;
        adc.on_drdy = [](void *bench, bool level) {
            Bench &b = *static_cast<Bench *>(bench);
            b.edges.emplace_back(b.sched.now(), level);
        };
        adc.select(true);
        sched.advance_to(chip::kUs); // chip select ahead of the first clock edge
    }
    ~Bench() {
        for (const chip::Violation &v : rules.violations())
            if (std::find(expected.begin(), expected.end(), v.rule->name) == expected.end())
                ADD_FAILURE() << chip::Rules::describe(v);
        for (const std::string &name : expected)
            EXPECT_NE(rules.count(name.c_str()), 0u) << "rule " << name << " not reported";
    }
    // The test breaks this rule on purpose: it must be reported, and does not fail the test.
    void expect(const chip::Rule &rule) { expected.push_back(rule.name); }
    // One frame: its first clock edge now, the exchange when its last bit is clocked.
    uint8_t xfer(uint8_t mosi) {
        adc.frame_start(fmt);
        sched.advance_to(sched.now() + chip::cycles_to_time(8, fmt.sck_hz));
        return static_cast<uint8_t>(adc.exchange(mosi, fmt));
    }
    std::vector<uint8_t> send(std::vector<uint8_t> bytes) {
        for (uint8_t &b : bytes)
            b = xfer(b);
        return bytes;
    }
    void wait(chip::Time t) { sched.advance_to(sched.now() + t); }
    // The next fresh result read is `value`.
    void serve_once(uint16_t value) {
        adc.serve = [value, done = false](const Image &) mutable -> std::optional<uint16_t> {
            if (done)
                return std::nullopt;
            done = true;
            return value;
        };
    }
    // What the firmware's mode entry puts on the bus.
    void enter(const Image &img) {
        send({0x06});
        wait(Ads1120::kResetWait);
        send({0x43, img[0], img[1], img[2], img[3]});
        send({0x08});
    }
    uint16_t read() {
        const uint8_t msb = xfer(0x00);
        return static_cast<uint16_t>(msb << 8 | xfer(0x00));
    }
    // Runs until DRDY falls; returns its time, kNever if it does not within `limit`.
    chip::Time until_drdy_low(chip::Time limit = chip::kSecond) {
        const chip::Time end = sched.now() + limit;
        while (adc.drdy() && sched.run_next(end)) {
        }
        return adc.drdy() ? chip::kNever : sched.now();
    }
};

TEST(Ads1120, SevenModesAtDefaultsReadInTheirWindows) {
    struct Row {
        Image img;
        int mode;
        int16_t code;
        int lo, hi;    // window of the firmware's sample, both included
        int sign = 1;  // the PT100 channel negates the reading
        int shift = 0; // the die temperature is left-justified
    };
    const Row rows[] = {
        {kPt100, 1, -14464, 9001, 27599, -1},    {kExtref, 2, 27680, 23601, 30149},
        {kAin1, 3, 20956, 19001, 24999},         {kAin0, 4, 19200, 17001, 21999},
        {kDieTemp, 5, 800 << 2, 800, 800, 1, 2}, {kSupply, 6, 13200, 12001, 13999},
        {kRefMon, 7, 3978, 3201, 4799},
    };
    for (const Row &r : rows) {
        Bench b;
        b.enter(r.img);
        EXPECT_EQ(b.adc.ideal_result(), r.code) << "mode " << r.mode;
        ASSERT_NE(b.until_drdy_low(), chip::kNever);
        const auto code = static_cast<int16_t>(b.read());
        EXPECT_EQ(code, r.code) << "mode " << r.mode;
        const int sample = (r.sign * code) >> r.shift;
        EXPECT_GE(sample, r.lo) << "mode " << r.mode;
        EXPECT_LE(sample, r.hi) << "mode " << r.mode;
    }
}

TEST(Ads1120, Pt100ReadsRatiometrically) {
    struct Row {
        double celsius, r_ref;
        int16_t code;
    };
    // The firmware turns -14300 into 21.7709 degC with its own fit, which sits 0.02 degC
    // below IEC 60751 here: the sensor that gives -14300 is at about 21.79 degC.
    const Row rows[] = {
        {21.79, 994.4, -14300},
        {21.79, 994.4010318, -14300},
        {21.7709, 994.4, -14299},
        {0.0, 994.4, -13181},
    };
    for (const Row &r : rows) {
        Bench b;
        b.cond.pt100_celsius = r.celsius;
        b.cond.r_ref_ohm = r.r_ref;
        b.enter(kPt100);
        EXPECT_EQ(b.adc.ideal_result(), r.code) << r.celsius << " degC, " << r.r_ref;
    }
    Bench b;
    b.cond.pt100_celsius = 21.79;
    b.enter(kPt100);
    b.until_drdy_low();
    EXPECT_EQ(b.send({0x00, 0x00}), (std::vector<uint8_t>{0xC8, 0x24}));
}

TEST(Ads1120, ResultFollowsRegisterSettings) {
    struct Row {
        const char *what;
        Image img;
        int16_t code;
    };
    const Row rows[] = {
        {"AIN0 at 500 uA", {0x81, 0x04, 0x05, 0x80}, 9600},
        {"AIN0, excitation off", {0x81, 0x04, 0x00, 0x80}, 0},
        {"AIN0, excitation routed to AIN2", {0x81, 0x04, 0x06, 0x60}, 0},
        {"AIN0, excitation on REFP0 (same node as AIN3)", {0x81, 0x04, 0x06, 0xA0}, 19200},
        {"AIN0, both sources on AIN3 saturate", {0x81, 0x04, 0x06, 0x90}, 19999},
        {"AIN0 at gain 2 clips", {0x83, 0x04, 0x06, 0x80}, 32767},
        {"AIN0 against REFP1-REFN1 (negative)", {0x81, 0x04, 0x86, 0x80}, -32768},
        {"AIN2 against AVDD", {0xA1, 0x04, 0xC6, 0x80}, 2085},
        {"AIN1-AIN3 at gain 2 through the PGA", {0x42, 0x04, 0x06, 0x80}, -31821},
        {"PT100 at gain 2", {0x03, 0x04, 0x46, 0x80}, -7232},
        {"PT100 at gain 128, bypass ignored", {0x0F, 0x04, 0x46, 0x80}, -32768},
        {"PT100 without excitation: no input, no reference", {0x05, 0x04, 0x40, 0x80}, 0},
        {"shorted inputs", {0xE1, 0x04, 0x06, 0x80}, 0},
        {"reference monitor of the internal reference", {0xC1, 0x04, 0x06, 0x80}, 8192},
    };
    for (const Row &r : rows) {
        Bench b;
        b.enter(r.img);
        EXPECT_EQ(b.adc.ideal_result(), r.code) << r.what;
    }
}

TEST(Ads1120, BoardConditionsClipAndFault) {
    struct Row {
        const char *what;
        Image img;
        std::function<void(BoardConditions &)> set;
        int16_t code;
    };
    const Row rows[] = {
        {"PT100 open", kPt100, [](BoardConditions &c) { c.sensor_open = true; }, -32768},
        {"PT100 shorted", kPt100, [](BoardConditions &c) { c.sensor_shorted = true; }, 0},
        {"AIN1 open clips", kAin1, [](BoardConditions &c) { c.sensor_open = true; }, 32767},
        {"AIN0 open", kAin0, [](BoardConditions &c) { c.sensor_open = true; }, 0},
        {"reference monitor, open", kRefMon, [](BoardConditions &c) { c.sensor_open = true; }, 0},
        {"EXTREF high clips", kExtref, [](BoardConditions &c) { c.extref_volt = 0.5; }, 32767},
        {"EXTREF negative clips", kExtref, [](BoardConditions &c) { c.extref_volt = -0.5; },
         -32768},
        {"supply low", kSupply, [](BoardConditions &c) { c.avdd_volt = 2.9; }, 11600},
        {"die at -10 degC", kDieTemp, [](BoardConditions &c) { c.die_celsius = -10.0; },
         static_cast<int16_t>(0xFB00)},
        {"die beyond range clips", kDieTemp, [](BoardConditions &c) { c.die_celsius = 300.0; },
         8191 << 2},
    };
    for (const Row &r : rows) {
        Bench b;
        b.enter(r.img);
        ASSERT_NE(b.until_drdy_low(), chip::kNever);
        // Conditions count at the moment of each completion.
        r.set(b.cond);
        b.read();
        b.until_drdy_low();
        EXPECT_EQ(static_cast<int16_t>(b.read()), r.code) << r.what;
    }
}

TEST(Ads1120, RegisterWritesTakeAddressAndCount) {
    struct Row {
        std::vector<uint8_t> frame;
        Image regs;
    };
    const Row rows[] = {
        {{0x43, 0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}},
        {{0x49, 0x33, 0x44}, {0, 0, 0x33, 0x44}},
        {{0x44, 0x22}, {0, 0x22, 0, 0}},
        // Runs past register 3: the surplus bytes are data (not START and RESET), dropped.
        {{0x4E, 0x44, 0x08, 0x06}, {0, 0, 0, 0x44}},
    };
    for (const Row &r : rows) {
        Bench b;
        b.send(r.frame);
        EXPECT_EQ(b.adc.registers(), r.regs) << int(r.frame[0]);
        EXPECT_FALSE(b.adc.converting());
        EXPECT_EQ(b.adc.resets(), 0u);
        // Every register reads back, and the decoder takes commands again.
        EXPECT_EQ(b.send({0x23, 0, 0, 0, 0}),
                  (std::vector<uint8_t>{0x00, r.regs[0], r.regs[1], r.regs[2], r.regs[3]}));
        EXPECT_EQ(b.send({0x2D, 0}), (std::vector<uint8_t>{0x00, r.regs[3]}));
    }
}

TEST(Ads1120, ResetRestoresDefaultsAndStops) {
    Bench b;
    b.enter(kPt100);
    ASSERT_NE(b.until_drdy_low(), chip::kNever);
    b.send({0x06});
    EXPECT_EQ(b.adc.registers(), (Image{0, 0, 0, 0}));
    EXPECT_FALSE(b.adc.converting());
    EXPECT_TRUE(b.adc.drdy());
    EXPECT_EQ(b.adc.resets(), 2u);
    EXPECT_EQ(b.until_drdy_low(), chip::kNever);
    EXPECT_EQ(b.read(), 0u); // the output register is cleared too
}

TEST(Ads1120, ConversionTimingAndDataReady) {
    Bench b;
    b.enter(kPt100);
    const chip::Time t0 = b.sched.now(); // the START frame completes here
    b.sched.advance_to(t0 + kFirst + 3 * kPeriod + chip::kMs);
    // Nothing read: every result still gives a falling edge after a short pulse high.
    const chip::Time pulse = clocks(Ads1120::kDrdyPulseClocks);
    const std::vector<std::pair<chip::Time, bool>> unread = {
        {t0 + kFirst, false},
        {t0 + kFirst + kPeriod - pulse, true},
        {t0 + kFirst + kPeriod, false},
        {t0 + kFirst + 2 * kPeriod - pulse, true},
        {t0 + kFirst + 2 * kPeriod, false},
        {t0 + kFirst + 3 * kPeriod - pulse, true},
        {t0 + kFirst + 3 * kPeriod, false},
    };
    EXPECT_EQ(b.edges, unread);
    EXPECT_EQ(kPeriod, 50 * chip::kMs); // the datasheet's 20 samples per second
    EXPECT_EQ(pulse, 7812u);            // 2 t(MOD), t(MOD) = 16 t(CLK) = 3.906 us

    // A read raises DRDY at its first clock edge; the next result needs no pulse.
    b.edges.clear();
    const chip::Time read_at = b.sched.now();
    b.read();
    b.sched.advance_to(t0 + kFirst + 4 * kPeriod);
    ASSERT_EQ(b.edges.size(), 2u);
    EXPECT_EQ(b.edges[0], std::make_pair(read_at, true));
    EXPECT_EQ(b.edges[1], std::make_pair(t0 + kFirst + 4 * kPeriod, false));
}

// The datasheet allows START/SYNC in single-shot mode: one conversion, and no rule broken.
TEST(Ads1120, SingleShotConvertsOnce) {
    Bench b;
    b.enter({0x05, 0x00, 0x46, 0x80});
    const chip::Time t0 = b.sched.now();
    EXPECT_EQ(b.until_drdy_low(), t0 + kFirst);
    EXPECT_FALSE(b.adc.converting());
    EXPECT_EQ(static_cast<int16_t>(b.read()), -14464);
    EXPECT_EQ(b.until_drdy_low(), chip::kNever);
    // START again gives the next one.
    b.send({0x08});
    const chip::Time t1 = b.sched.now();
    EXPECT_EQ(b.until_drdy_low(), t1 + kFirst);
    EXPECT_EQ(b.adc.conversions(), 1u);
}

TEST(Ads1120, CommandsDecodeInTheMiddleOfARead) {
    struct Row {
        uint8_t second;
        bool restarts;
    };
    // START restarts; 0xFF is no command and is ignored.
    for (const Row r : {Row{0x08, true}, Row{0xFF, false}, Row{0x00, false}}) {
        Bench b;
        if (r.second != 0x00)
            b.expect(Ads1120::kRuleReadDin);
        b.enter(kPt100);
        const chip::Time t0 = b.sched.now();
        ASSERT_EQ(b.until_drdy_low(), t0 + kFirst);
        EXPECT_EQ(b.xfer(0x00), 0xC7); // -14464 = 0xC780
        EXPECT_EQ(b.xfer(r.second), 0x80);
        const chip::Time at = b.sched.now();
        EXPECT_EQ(b.until_drdy_low(), r.restarts ? at + kFirst : t0 + kFirst + kPeriod)
            << int(r.second);
    }
}

// A condition of the board changed between two conversions shows in the second result, as
// though it were worked out afresh, whichever input the converter measures.
TEST(Ads1120, EachResultFollowsTheConditionsAtItsConversion) {
    struct Row {
        const char *what;
        Image img;
        void (*change)(BoardConditions &);
    };
    const Row rows[] = {
        {"PT100 warms", kPt100, [](BoardConditions &c) { c.pt100_celsius = 100.0; }},
        {"PT100 opens", kPt100, [](BoardConditions &c) { c.sensor_open = true; }},
        {"reference resistor drifts", kPt100, [](BoardConditions &c) { c.r_ref_ohm = 1000.0; }},
        {"bias resistor on AIN0", kAin0, [](BoardConditions &c) { c.r_bias_ohm = 1100.0; }},
        {"die warms", kDieTemp, [](BoardConditions &c) { c.die_celsius = 60.0; }},
        {"supply sags", kSupply, [](BoardConditions &c) { c.avdd_volt = 3.0; }},
    };
    for (const Row &r : rows) {
        Bench b;
        b.enter(r.img);
        ASSERT_NE(b.until_drdy_low(), chip::kNever) << r.what;
        const uint16_t before = b.read();
        r.change(b.cond);
        ASSERT_NE(b.until_drdy_low(), chip::kNever) << r.what;
        const uint16_t after = b.read();
        EXPECT_NE(after, before) << r.what;
        EXPECT_EQ(after, static_cast<uint16_t>(b.adc.ideal_result())) << r.what;
    }
}

TEST(Ads1120, ReadsWithoutFreshDataRepeatTheLastResult) {
    Bench b;
    b.enter(kAin0);
    b.until_drdy_low();
    EXPECT_EQ(b.read(), 19200u);
    b.cond.avdd_volt = 1.0; // no effect on AIN0
    EXPECT_EQ(b.read(), 19200u);
    // RDATA loads it again for the next 16 clocks.
    EXPECT_EQ(b.send({0x10, 0x00, 0x00}), (std::vector<uint8_t>{0x4B, 0x4B, 0x00}));
}

TEST(Ads1120, RegisterWriteRestartsAConversion) {
    Bench b;
    b.expect(Ads1120::kRuleWriteWhileConverting);
    b.enter(kPt100);
    b.sched.advance_to(b.sched.now() + 20 * chip::kMs);
    b.send({0x42, 0x46}); // REG2 again
    const chip::Time at = b.sched.now();
    EXPECT_EQ(b.until_drdy_low(), at + kFirst);
}

TEST(Ads1120, DecoderStartsOverOnDeselectAndTimeOut) {
    const chip::Time timeout = clocks(Ads1120::kSpiTimeoutClocks);
    EXPECT_EQ(timeout, 54687500u); // 14000 t(MOD), t(MOD) = 16 t(CLK)
    struct Row {
        const char *what;
        std::function<void(Bench &)> between;
    };
    const Row rows[] = {
        {"chip select released",
         [](Bench &b) {
             b.adc.select(false);
             b.wait(chip::kUs);
             b.adc.select(true);
             b.wait(chip::kUs);
         }},
        {"SPI time-out",
         [timeout](Bench &b) {
             b.expect(Ads1120::kRuleSpiTimeout);
             b.wait(timeout);
         }},
    };
    for (const Row &r : rows) {
        Bench b;
        b.send({0x43, 0x05});
        r.between(b);
        b.send({0x08}); // START, not REG1 data
        EXPECT_TRUE(b.adc.converting()) << r.what;
        EXPECT_EQ(b.adc.registers(), (Image{0x05, 0, 0, 0})) << r.what;
    }
    // The time-out counts from the command's first clock edge: the WREG began two frames
    // (53.3 us) before the wait.
    Bench b;
    b.send({0x43, 0x05});
    b.wait(timeout - 60 * chip::kUs);
    b.send({0x08});
    EXPECT_EQ(b.adc.registers(), (Image{0x05, 0x08, 0, 0}));
}

TEST(Ads1120, WrongFrameFormatGarbles) {
    struct Row {
        const char *what;
        chip::SpiFrameFormat fmt;
        uint8_t msb, lsb;
        std::vector<const chip::Rule *> broken;
    };
    const Row rows[] = {
        {"mode 1", {false, true, false, 8, 375000}, 0x12, 0x34, {}},
        {"LSB first", {false, true, true, 8, 375000}, 0x48, 0x2C, {}},
        {"mode 0", {false, false, false, 8, 375000}, 0x24, 0x68, {&Ads1120::kRuleDinSetupHold}},
        {"mode 3", {true, true, false, 8, 375000}, 0x24, 0x68, {&Ads1120::kRuleDinSetupHold}},
        {"clock above 6.67 MHz",
         {false, true, false, 8, 12000000},
         0x24,
         0x68,
         {&Ads1120::kRuleSclkPeriod, &Ads1120::kRuleSclkHighLow, &Ads1120::kRuleDinSetupHold}},
    };
    for (const Row &r : rows) {
        Bench b;
        for (const chip::Rule *rule : r.broken)
            b.expect(*rule);
        b.serve_once(0x1234);
        b.enter(kPt100);
        b.until_drdy_low();
        b.fmt = r.fmt;
        EXPECT_EQ(b.send({0x00, 0x00}), (std::vector<uint8_t>{r.msb, r.lsb})) << r.what;
        // START itself arrives garbled (as RDATA) in every wrong format.
        b.fmt = chip::SpiFrameFormat{false, true, false, 8, 375000};
        b.send({0x06});
        b.wait(Ads1120::kResetWait);
        b.send({0x43, kPt100[0], kPt100[1], kPt100[2], kPt100[3]});
        b.fmt = r.fmt;
        b.send({0x08});
        EXPECT_EQ(b.adc.converting(), r.msb == 0x12) << r.what;
    }
    // The converter counts bits: one 16-bit frame reads the whole result.
    Bench b;
    b.serve_once(0x1234);
    b.enter(kPt100);
    b.until_drdy_low();
    b.fmt.bits = 16;
    EXPECT_EQ(b.adc.exchange(0x0000, b.fmt), 0x1234);
}

TEST(Ads1120, NoiseDependsOnlyOnWhichConversion) {
    auto run = [](chip::Time read_delay, int stride) {
        Bench b;
        if (stride > 1)
            b.expect(Ads1120::kRuleReadStraddle);
        b.cond.noise_lsb = 3.0;
        b.cond.seed = 7;
        b.enter(kAin0);
        std::vector<int> got;
        for (int i = 0; i < 200; ++i) {
            b.until_drdy_low();
            if (i % stride == 0) {
                b.sched.advance_to(b.sched.now() + read_delay);
                got.push_back(static_cast<int16_t>(b.read()) - 19200);
            } else {
                b.xfer(0x00); // half a read: the next result starts afresh
            }
        }
        return got;
    };
    const std::vector<int> prompt = run(0, 1);
    const std::vector<int> late = run(40 * chip::kMs, 2);
    ASSERT_EQ(late.size(), 100u);
    for (size_t i = 0; i < late.size(); ++i)
        ASSERT_EQ(late[i], prompt[2 * i]) << i;
    double sum2 = 0;
    for (int v : prompt)
        sum2 += v * v;
    const double rms = std::sqrt(sum2 / prompt.size());
    EXPECT_GT(rms, 2.4);
    EXPECT_LT(rms, 3.6);
}

TEST(Ads1120, ReplayBindsWhenTheResultIsRead) {
    Bench b;
    std::vector<Image> asked;
    std::vector<uint16_t> queue = {0x1111, 0x2222};
    b.adc.serve = [&](const Image &regs) -> std::optional<uint16_t> {
        asked.push_back(regs);
        if (queue.empty())
            return std::nullopt;
        const uint16_t v = queue.front();
        queue.erase(queue.begin());
        return v;
    };
    b.enter(kPt100);
    b.until_drdy_low();
    b.wait(kPeriod); // first result overwritten unread: asks nothing
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(b.read(), 0x1111u);
    EXPECT_EQ(b.read(), 0x1111u); // no fresh result: the same again, not asked
    b.until_drdy_low();
    EXPECT_EQ(b.read(), 0x2222u);
    b.until_drdy_low();
    EXPECT_EQ(b.read(), 0xC780u); // nothing served: the analog model
    EXPECT_EQ(asked, (std::vector<Image>{kPt100, kPt100, kPt100}));
    // A RESET sent while a result waits does not read it, so asks nothing; the registers are
    // those at the moment of the read.
    asked.clear();
    b.until_drdy_low();
    b.enter(kExtref);
    b.until_drdy_low();
    b.read();
    EXPECT_EQ(asked, (std::vector<Image>{kExtref}));
}

TEST(Ads1120, AbsentConverterAnswersNothing) {
    Bench b;
    b.enter(kPt100);
    b.until_drdy_low();
    b.adc.set_absent(true);
    EXPECT_TRUE(b.adc.drdy());
    b.edges.clear();
    b.enter(kExtref);
    EXPECT_EQ(b.send({0x00, 0x23, 0x00}), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(b.until_drdy_low(), chip::kNever);
    EXPECT_TRUE(b.edges.empty());
    // Back as just powered: defaults, stopped, until the firmware sets it up again.
    b.adc.set_absent(false);
    EXPECT_EQ(b.adc.registers(), (Image{0, 0, 0, 0}));
    EXPECT_FALSE(b.adc.converting());
    b.enter(kExtref);
    EXPECT_NE(b.until_drdy_low(), chip::kNever);
    EXPECT_EQ(b.read(), 27680u);
}

// Each datasheet rule of the serial interface, broken once on the bench: the report names
// the rule, the figure required and the figure measured.
TEST(Ads1120, EachBrokenRuleIsReported) {
    struct Row {
        const chip::Rule &rule;
        std::function<void(Bench &)> fixture;
        const char *required, *measured;
        std::vector<const chip::Rule *> also = {};
    };
    const auto converting = [](Bench &b) {
        b.enter(kPt100);
        ASSERT_NE(b.until_drdy_low(), chip::kNever);
    };
    const Row rows[] = {
        {Ads1120::kRuleResetWait,
         [](Bench &b) {
             b.send({0x06});
             b.wait(50 * chip::kUs);
             b.send({0x43, 0x05, 0x04, 0x46, 0x80});
             // Lost, and its register bytes are no WREG data: 0x05 starts a read, 0x46 (WREG
             // REG1) takes 0x80.
             EXPECT_EQ(b.adc.registers(), (Image{0, 0x80, 0, 0}));
         },
         ">= 57.812 us",
         "51.333 us (0x43 lost)",
         {&Ads1120::kRuleReadDin}},
        {Ads1120::kRuleCsSetup,
         [](Bench &b) {
             b.adc.select(false);
             b.wait(chip::kUs);
             b.adc.select(true);
             b.wait(20);
             b.xfer(0x00);
         },
         ">= 50 ns", "20 ns"},
        {Ads1120::kRuleCsHold,
         [](Bench &b) {
             b.adc.frame_start(b.fmt);
             b.wait(10 * chip::kUs);
             b.adc.select(false);
             EXPECT_EQ(b.adc.exchange(0x06, b.fmt), 0xFF); // cut short: not taken
             EXPECT_EQ(b.adc.resets(), 0u);
         },
         ">= 25 ns after the last edge", "CS high inside a frame"},
        {Ads1120::kRuleCsHigh,
         [](Bench &b) {
             b.adc.select(false);
             b.wait(30);
             b.adc.select(true);
         },
         ">= 50 ns", "30 ns"},
        {Ads1120::kRuleSclkPeriod,
         [](Bench &b) {
             b.fmt.sck_hz = 8000000;
             b.xfer(0x00);
         },
         ">= 150 ns", "125 ns"},
        {Ads1120::kRuleSclkHighLow,
         [](Bench &b) {
             b.fmt.sck_hz = 10000000;
             b.xfer(0x00);
         },
         ">= 60 ns each",
         "50 ns each",
         {&Ads1120::kRuleSclkPeriod}},
        {Ads1120::kRuleDinSetupHold,
         [](Bench &b) {
             b.fmt.cpha = false;
             b.xfer(0x00);
         },
         "setup >= 50 ns, hold >= 25 ns", "setup 0 ns in SPI mode 0"},
        {Ads1120::kRuleSpiTimeout,
         [](Bench &b) {
             b.send({0x43, 0x05});
             b.wait(55 * chip::kMs);
             b.send({0x08});
         },
         "complete within 54.688 ms", "incomplete after 55.043 ms"},
        {Ads1120::kRuleReadStraddle,
         [converting](Bench &b) {
             converting(b);
             b.wait(kPeriod - 10 * chip::kUs);
             b.read();
         },
         "read ends before the next result", "new result 10 us after the read began"},
        {Ads1120::kRuleReadDin,
         [converting](Bench &b) {
             converting(b);
             b.send({0x00, 0x55});
         },
         "0x00", "0x55"},
        {Ads1120::kRuleWriteWhileConverting,
         [converting](Bench &b) {
             converting(b);
             b.send({0x44, 0x04});
             b.until_drdy_low();
         },
         "START/SYNC before the next result",
         "register 1 written while converting, result 50.051 ms later without START/SYNC"},
    };
    for (const Row &r : rows) {
        Bench b;
        b.expect(r.rule);
        for (const chip::Rule *rule : r.also)
            b.expect(*rule);
        r.fixture(b);
        const auto &v = b.rules.violations();
        const auto it = std::find_if(v.begin(), v.end(),
                                     [&](const chip::Violation &x) { return x.rule == &r.rule; });
        ASSERT_NE(it, v.end()) << r.rule.name;
        EXPECT_EQ(it->required, r.required) << r.rule.name;
        EXPECT_EQ(it->measured, r.measured) << r.rule.name;
        EXPECT_LE(it->at, b.sched.now()) << r.rule.name;
    }
}

// The time between results follows REG1 as the datasheet's rate table gives it: DR picks the
// normal-mode rate, duty-cycle mode runs at a quarter of it and turbo at twice; the reserved
// DR code runs as the fastest.
TEST(Ads1120, ConversionPeriodFromDataRateAndMode) {
    struct Row {
        uint8_t reg1;
        double per_second;
    };
    constexpr uint8_t kNormal = 0x00, kDutyCycle = 0x08, kTurbo = 0x10;
    const double normal[8] = {20, 45, 90, 175, 330, 600, 1000, 1000};
    std::vector<Row> rows;
    for (uint8_t dr = 0; dr < 8; ++dr) {
        rows.push_back({static_cast<uint8_t>(dr << 5 | kNormal), normal[dr]});
        rows.push_back({static_cast<uint8_t>(dr << 5 | kDutyCycle), normal[dr] / 4});
        rows.push_back({static_cast<uint8_t>(dr << 5 | kTurbo), normal[dr] * 2});
    }
    for (const Row &row : rows) {
        SCOPED_TRACE("REG1 " + std::to_string(row.reg1));
        const Image image{0x05, static_cast<uint8_t>(row.reg1 | 0x04), 0x46, 0x80};
        // A conversion is a whole number of oscillator periods: the nominal rates that do not
        // divide 4.096 MHz come out up to a few tens of parts per million fast.
        const double want = 1e9 / row.per_second;
        EXPECT_NEAR(static_cast<double>(Ads1120::conversion_period(image)), want, want * 1e-4);
    }
}

} // namespace
} // namespace devices
