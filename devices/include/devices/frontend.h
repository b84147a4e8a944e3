// The analog front end of the board around the converter, and the conditions a test sets.
//
// Wiring: the converter's 1 mA excitation current leaves AIN3/REFN1, flows through the
// reference resistor (between REFP0 and REFN0), enters the PT100 at AIN1, leaves it at AIN0
// and returns to AVSS through a bias resistor. So the PT100 mode (AIN0 - AIN1 against
// REFP0 - REFN0) reads negative, ratiometrically: code = -R_pt * gain / R_ref * 2^15.
// A divider from AVDD holds AIN2 at the 0.21 V reference point.
#pragma once

#include <cstdint>

namespace devices {

struct BoardConditions {
    double pt100_celsius = 25.0; // sensor temperature
    double r_ref_ohm = 994.4;    // reference resistor
    double r_bias_ohm = 1200.0;  // AIN0 to AVSS
    double extref_volt = 0.21;   // AIN2 reference point
    double avdd_volt = 3.3;      // analog supply
    double internal_ref_volt = 2.048;
    double die_celsius = 25.0;         // converter's own temperature
    double idac_compliance_volt = 2.4; // highest node voltage the excitation can drive
    bool sensor_open = false;          // takes precedence over sensor_shorted
    bool sensor_shorted = false;
    double noise_lsb = 0.0; // RMS noise added to every result, in LSB
    uint64_t seed = 1;
};

// IEC 60751 (Callendar-Van Dusen) resistance of a PT100 at `celsius`.
double pt100_resistance(double celsius);

// Node voltages against AVSS with the excitation current `idac_amp` flowing from AIN3 (0 when
// off or routed elsewhere), for the conditions given.
//
// The source saturates: the current is min(idac_amp, compliance / loop resistance). An open
// sensor breaks the loop, so no current flows and the source drives AIN3 to REFN0 up to its
// compliance while AIN0 sits at AVSS; without excitation those nodes sit at AVSS too.
// AIN2 follows only extref_volt.
struct Nodes {
    double ain0, ain1, ain2, ain3;
    double refp0, refn0;
    double avdd;
};
Nodes node_voltages(const BoardConditions &c, double idac_amp);

} // namespace devices
