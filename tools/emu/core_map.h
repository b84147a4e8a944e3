// What the parts of the emulator share: the chip's memory as the core sees it, the core's
// constants, and Unicorn's error check.
#pragma once

#include <cstddef>
#include <cstdint>

#include <unicorn/unicorn.h>

#include "chip/stm32f030_regs.h"

namespace emu {

constexpr uint32_t kFlashBase = base::kFlash, kFlashSize = base::kFlashSize;
constexpr uint32_t kRamBase = base::kSram, kRamSize = base::kSramSize;
constexpr uint32_t kXpsrThumb = 1u << 24;
// The stack is painted with this byte at reset; the statistics look for the deepest change.
constexpr uint8_t kStackPaint = 0xA5;
constexpr uint32_t kNoAddress = 0xFFFFFFFF;
// Blocks between two looks for the debugger's Ctrl-C (a few thousand a wall millisecond).
constexpr unsigned kPollBlocks = 4096;

class Emulator;
// The emulator a Unicorn hook was registered with.
inline Emulator *self(void *user) {
    return static_cast<Emulator *>(user);
}

// Throws ImageError naming `what` unless `err` is UC_ERR_OK.
void check(uc_err err, const char *what);

} // namespace emu
