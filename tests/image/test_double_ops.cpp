// The chip's replacements for double subtraction and comparison against the host's own IEEE 754
// doubles, over every pair of a set of edge values.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "double_ops.h"

namespace {

using double_ops::Order;

// Two tests feed pairs from this one list, built on first use, to double_ops and to the host's
// operators. Comparisons must give the same Order; differences must match bit for bit, except that
// two NaNs agree whatever their bits. The last test fixes what negation does to NaN and to zero.
const std::vector<double> &values() {
    static const std::vector<double> v = {
        0.0,
        -0.0,
        1.0,
        -1.0,
        0.5,
        100.0,
        99.99999999999999,
        -273.15,
        1e-310, // subnormal
        -1e-310,
        DBL_MIN,
        -DBL_MIN,
        DBL_MAX,
        -DBL_MAX,
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
    };
    return v;
}

Order native_order(double a, double b) {
    // With a NaN both < and > are false, so without this check the pair would come out as Equal.
    if (std::isunordered(a, b)) {
        return Order::Unordered;
    }
    return a < b ? Order::Less : a > b ? Order::Greater : Order::Equal;
}

TEST(DoubleOps, CompareOrdersLikeTheHardware) {
    for (double a : values()) {
        for (double b : values()) {
            EXPECT_EQ(double_ops::compare(a, b), native_order(a, b)) << a << " vs " << b;
        }
    }
}

TEST(DoubleOps, SubtractionIsAdditionOfTheNegatedOperandBitForBit) {
    for (double a : values()) {
        for (double b : values()) {
            // volatile has each result stored as a 64-bit double, so extra register precision
            // can't reach the comparison.
            const volatile double expected = a - b;
            const volatile double got = a + double_ops::negate_for_subtraction(b);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(got)) << a << " - " << b;
            } else {
                // == can't tell 0.0 from -0.0, but the bits can: -0.0 - 0.0 must give -0.0.
                EXPECT_EQ(double_ops::to_bits(got), double_ops::to_bits(expected))
                    << a << " - " << b;
            }
        }
    }
}

TEST(DoubleOps, NaNKeepsItsSignWhenSubtracted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(double_ops::to_bits(double_ops::negate_for_subtraction(nan)),
              double_ops::to_bits(nan));
    EXPECT_EQ(double_ops::to_bits(double_ops::negate_for_subtraction(-0.0)),
              double_ops::to_bits(0.0));
}

} // namespace
