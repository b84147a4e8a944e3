// The ADS1120's conversion time from REG1, as its datasheet gives it: the normal-mode rates of
// the DR field, a quarter of them in duty-cycle mode, twice in turbo. Header-only, so that the
// tools' profile reads a mode's rate from its register image as the model times it.
#pragma once

#include <array>
#include <cstdint>

namespace devices::ads1120 {

constexpr uint64_t kClockHz = 4096000; // the internal oscillator
// Normal-mode data rates of REG1 DR; the reserved code runs at the fastest rate.
constexpr std::array<uint64_t, 8> kNormalSps = {20, 45, 90, 175, 330, 600, 1000, 1000};
constexpr unsigned kDrShift = 5;
constexpr unsigned kOpModeShift = 3;

// Oscillator periods of one conversion under REG1 `reg1` (its DR and MODE fields).
constexpr uint64_t conversion_clocks(uint8_t reg1) {
    const uint64_t normal = kClockHz / kNormalSps[(reg1 >> kDrShift) & 7];
    switch ((reg1 >> kOpModeShift) & 3) {
    case 1: // duty cycle: a quarter of the rate
        return normal * 4;
    case 2: // turbo: twice the rate
        return normal / 2;
    default:
        return normal;
    }
}

} // namespace devices::ads1120
