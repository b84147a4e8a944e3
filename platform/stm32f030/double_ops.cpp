// Smaller stand-ins for libgcc's Cortex-M0 double subtraction and comparisons: its subtraction
// is a second copy of the addition (1.8 KB) and its comparisons take 0.6 KB. Results are the
// same bit for bit; only the size differs.
#include "double_ops.h"

extern "C" {
double __aeabi_dadd(double a, double b);
double __aeabi_dsub(double a, double b);
int __aeabi_dcmpeq(double a, double b);
int __aeabi_dcmplt(double a, double b);
int __aeabi_dcmple(double a, double b);
int __aeabi_dcmpgt(double a, double b);
int __aeabi_dcmpge(double a, double b);
}

using double_ops::compare;
using double_ops::Order;

double __aeabi_dsub(double a, double b) {
    return __aeabi_dadd(a, double_ops::negate_for_subtraction(b));
}

int __aeabi_dcmpeq(double a, double b) {
    return compare(a, b) == Order::Equal ? 1 : 0;
}

int __aeabi_dcmplt(double a, double b) {
    return compare(a, b) == Order::Less ? 1 : 0;
}

int __aeabi_dcmple(double a, double b) {
    const Order o = compare(a, b);
    return o == Order::Less || o == Order::Equal ? 1 : 0;
}

int __aeabi_dcmpgt(double a, double b) {
    return compare(a, b) == Order::Greater ? 1 : 0;
}

int __aeabi_dcmpge(double a, double b) {
    const Order o = compare(a, b);
    return o == Order::Greater || o == Order::Equal ? 1 : 0;
}
