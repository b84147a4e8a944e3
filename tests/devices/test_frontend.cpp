/*
 * Checks the sensor's resistance curve on its own, then the node voltages computed from a board
 * state and an excitation current. The voltages follow from one current through a series loop, so
 * at 1 mA a 1200 ohm resistor puts ain0 at 1.2 V, and the sensor and a 994.4 ohm reference stack
 * on top of it. The fault rows change one condition at a time from the default board.
 */
#include "devices/frontend.h"

#include <gtest/gtest.h>

namespace devices {
namespace {

TEST(Pt100, FollowsIec60751Table) {
    struct Row {
        double celsius, ohm;
    };
    // Figures of the IEC 60751 table.
    const Row rows[] = {{-200.0, 18.5201}, {-100.0, 60.2558}, {0.0, 100.0},
                        {25.0, 109.7347},  {100.0, 138.5055}, {850.0, 390.4811}};
    for (const Row &r : rows)
        EXPECT_NEAR(pt100_resistance(r.celsius), r.ohm, 1e-4) << r.celsius << " degC";
}

TEST(FrontEnd, ExcitationLoopAtDefaults) {
    const BoardConditions c;
    const Nodes n = node_voltages(c, 1e-3);
    EXPECT_DOUBLE_EQ(n.ain0, 1.2);
    EXPECT_NEAR(n.ain1, 1.2 + 0.1097347, 1e-6);
    EXPECT_EQ(n.refn0, n.ain1);
    EXPECT_NEAR(n.refp0 - n.refn0, 0.9944, 1e-12);
    EXPECT_EQ(n.ain3, n.refp0);
    EXPECT_DOUBLE_EQ(n.ain2, 0.21);
    EXPECT_DOUBLE_EQ(n.avdd, 3.3);
}

TEST(FrontEnd, FaultsAndLimits) {
    struct Row {
        const char *what;
        double idac;
        bool open, shorted;
        double ain0, ain1, refp0;
    };
    // At 2 mA the loop of about 2304.13 ohm would need 4.6 V, so the 2.4 V limit sets the current
    // instead: 2.4 / 2304.13 is about 1.0416 mA.
    const double i_sat = 2.4 / (994.4 + 109.73465625 + 1200.0);
    const Row rows[] = {
        {"no excitation", 0.0, false, false, 0.0, 0.0, 0.0},
        {"open sensor", 1e-3, true, false, 0.0, 2.4, 2.4},
        {"open sensor, no excitation", 0.0, true, false, 0.0, 0.0, 0.0},
        {"shorted sensor", 1e-3, false, true, 1.2, 1.2, 1.2 + 0.9944},
        {"source at compliance", 2e-3, false, false, i_sat * 1200.0,
         i_sat * (1200.0 + 109.73465625), 2.4},
    };
    for (const Row &r : rows) {
        BoardConditions c;
        c.sensor_open = r.open;
        c.sensor_shorted = r.shorted;
        const Nodes n = node_voltages(c, r.idac);
        EXPECT_NEAR(n.ain0, r.ain0, 1e-9) << r.what;
        EXPECT_NEAR(n.ain1, r.ain1, 1e-9) << r.what;
        EXPECT_NEAR(n.refp0, r.refp0, 1e-9) << r.what;
        EXPECT_DOUBLE_EQ(n.ain2, 0.21) << r.what;
    }
}

} // namespace
} // namespace devices
