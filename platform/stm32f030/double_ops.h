// Bit-level pieces of double arithmetic that replace larger library routines on the chip:
// subtraction as addition of the negated operand, and IEEE 754 comparison on the bit patterns.
// Plain C++ without any chip dependency, so the host checks them against its own doubles.
#ifndef RTDPROBE_DOUBLE_OPS_H
#define RTDPROBE_DOUBLE_OPS_H

#include <stdint.h>
#include <string.h>

namespace double_ops {

constexpr uint64_t SIGN = 1ULL << 63;
constexpr uint64_t MAGNITUDE = ~SIGN;
constexpr uint64_t INFINITY_BITS = 0x7FF0000000000000ULL;

inline uint64_t to_bits(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

inline double from_bits(uint64_t b) {
    double x;
    memcpy(&x, &b, sizeof x);
    return x;
}

inline bool is_nan(uint64_t b) {
    return (b & MAGNITUDE) > INFINITY_BITS;
}

// a - b is exactly a + (-b) in every rounding of round-to-nearest; a NaN keeps its sign, as the
// library's subtraction leaves it.
inline double negate_for_subtraction(double b) {
    const uint64_t bits = to_bits(b);
    return from_bits(is_nan(bits) ? bits : bits ^ SIGN);
}

enum class Order { Less, Equal, Greater, Unordered };

inline Order compare(double a, double b) {
    const uint64_t x = to_bits(a);
    const uint64_t y = to_bits(b);
    if (is_nan(x) || is_nan(y)) {
        return Order::Unordered;
    }
    if (((x | y) & MAGNITUDE) == 0U) {
        return Order::Equal; // +0 and -0
    }
    // Sign-magnitude to two's complement keeps the order of the values.
    const int64_t kx =
        (x & SIGN) != 0U ? -static_cast<int64_t>(x & MAGNITUDE) : static_cast<int64_t>(x);
    const int64_t ky =
        (y & SIGN) != 0U ? -static_cast<int64_t>(y & MAGNITUDE) : static_cast<int64_t>(y);
    return kx < ky ? Order::Less : kx > ky ? Order::Greater : Order::Equal;
}

} // namespace double_ops

#endif
