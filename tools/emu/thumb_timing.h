// What the Cortex-M0 takes in core cycles for a straight run of Thumb code, from the core's
// timing table, worked out once for each block the emulator translates.
#pragma once

#include <cstdint>

namespace emu {

// How a block's last instruction leaves it.
enum class BlockEnd : uint8_t {
    Fall,        // into the next instruction (the block was cut there)
    Branch,      // a branch, call, return or write to the program counter: always a refill
    Conditional, // a conditional branch: a refill and two more cycles when taken
};

struct BlockTiming {
    uint32_t instructions = 0;
    // With no wait state and a final conditional branch not taken.
    uint32_t cycles = 0;
    // Loads from the block's literal pool, in the memory the code runs from.
    uint32_t literal_loads = 0;
    BlockEnd end = BlockEnd::Fall;
    uint32_t target = 0; // a final conditional branch's destination
};

// A conditional branch taken costs three cycles where one not taken costs one.
constexpr uint32_t kTakenBranchExtra = 2;
// Exception entry (stacking eight words, the vector read and the refill) and return
// (unstacking, the refill), with no wait state.
constexpr uint32_t kExceptionEntryCycles = 16, kExceptionReturnCycles = 16;

// The block of `size` bytes of code at `address`, whose bytes are `code`.
BlockTiming time_block(const uint8_t *code, uint32_t address, uint32_t size);

} // namespace emu
