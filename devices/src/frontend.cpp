/*
 * Computes the voltages at the analog front end's nodes from the board's conditions and the
 * excitation current, taking the Pt100 as one resistor in a series loop.
 */
#include "devices/frontend.h"

#include <algorithm>

namespace devices {

namespace {
// IEC 60751 coefficients; C applies below 0 degC only.
constexpr double kR0 = 100.0;
constexpr double kA = 3.9083e-3;
constexpr double kB = -5.775e-7;
constexpr double kC = -4.183e-12;
} // namespace

double pt100_resistance(double celsius) {
    const double t = celsius;
    // At 100 degC the ratio is 1 + 0.39083 - 0.005775 = 1.385055, so about 138.5 ohm.
    double ratio = 1.0 + kA * t + kB * t * t;
    if (t < 0.0)
        ratio += kC * (t - 100.0) * t * t * t;
    return kR0 * ratio;
}

Nodes node_voltages(const BoardConditions &c, double idac_amp) {
    Nodes n{};
    n.ain2 = c.extref_volt;
    n.avdd = c.avdd_volt;
    if (idac_amp <= 0.0)
        return n;
    if (c.sensor_open) {
        // No path to AVSS: the source runs into its compliance limit.
        n.ain1 = n.refn0 = n.refp0 = n.ain3 = c.idac_compliance_volt;
        return n;
    }
    const double r_pt = c.sensor_shorted ? 0.0 : std::max(0.0, pt100_resistance(c.pt100_celsius));
    const double loop = c.r_ref_ohm + r_pt + c.r_bias_ohm;
    // The compliance voltage caps the drop over the whole loop; a loop of zero ohms keeps the set
    // current and avoids the division.
    const double i = loop > 0.0 ? std::min(idac_amp, c.idac_compliance_volt / loop) : idac_amp;
    n.ain0 = i * c.r_bias_ohm;
    n.ain1 = n.refn0 = n.ain0 + i * r_pt;
    n.ain3 = n.refp0 = n.ain1 + i * c.r_ref_ohm;
    return n;
}

} // namespace devices
