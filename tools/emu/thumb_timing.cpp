#include "thumb_timing.h"

namespace emu {

namespace {

unsigned registers_in(uint32_t list) {
    return static_cast<unsigned>(__builtin_popcount(list));
}

struct Cost {
    uint32_t cycles;
    bool literal = false; // reads the literal pool
    BlockEnd end = BlockEnd::Fall;
    int32_t offset = 0; // a conditional branch's displacement from its own address + 4
};

// One 16-bit instruction (ARMv6-M). Refills are counted in the cycles, as the table gives them.
Cost cost16(uint16_t op) {
    switch (op >> 12) {
    case 0x4:
        if ((op & 0xFC00) == 0x4400) { // special data processing and branch exchange
            const unsigned sub = (op >> 8) & 3;
            if (sub == 3) // BX, BLX
                return {3, false, BlockEnd::Branch};
            const bool to_pc = (((op >> 4) & 8u) | (op & 7u)) == 15;
            if (sub != 1 && to_pc) // ADD or MOV to the program counter
                return {3, false, BlockEnd::Branch};
            return {1};
        }
        if ((op & 0xF800) == 0x4800) // LDR (literal)
            return {2, true};
        return {1}; // data processing, MULS included: this core has the one-cycle multiplier
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x8:
    case 0x9:
        return {2}; // loads and stores, register, immediate or SP-relative
    case 0xB:
        if ((op & 0x0600) == 0x0400) {   // PUSH, POP
            if ((op & 0x0900) == 0x0900) // POP with the program counter
                return {4 + registers_in(op & 0xFFu), false, BlockEnd::Branch};
            return {1 + registers_in(op & 0x1FFu)};
        }
        if ((op & 0x0F00) == 0x0F00) { // hints
            const unsigned hint = (op >> 4) & 0xF;
            return {hint == 2 || hint == 3 ? 2u : 1u}; // WFE, WFI
        }
        return {1}; // SP adjust, extend, reverse, CPS, BKPT
    case 0xC:
        return {1 + registers_in(op & 0xFFu)}; // LDM, STM
    case 0xD: {
        const unsigned cond = (op >> 8) & 0xF;
        if (cond >= 0xE)
            return {1}; // UDF, SVC (the exception's entry is counted by itself)
        const auto offset = static_cast<int32_t>(static_cast<int8_t>(op & 0xFF)) * 2;
        return {1, false, BlockEnd::Conditional, offset};
    }
    case 0xE:
        return {3, false, BlockEnd::Branch}; // B
    default:
        return {1}; // shifts, add and subtract, move, compare and add immediate
    }
}

// One 32-bit instruction: BL, MSR, MRS or a barrier.
Cost cost32(uint16_t first, uint16_t second) {
    if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000)
        return {4, false, BlockEnd::Branch}; // BL
    if ((first & 0xFFE0) == 0xF380)
        return {4}; // MSR
    if ((first & 0xFFE0) == 0xF3E0)
        return {3}; // MRS
    if (first == 0xF3BF)
        return {4}; // DSB, DMB, ISB
    return {1};     // undefined: the core faults
}

} // namespace

BlockTiming time_block(const uint8_t *code, uint32_t address, uint32_t size) {
    BlockTiming t;
    for (uint32_t i = 0; i + 1 < size;) {
        const auto first = static_cast<uint16_t>(code[i] | code[i + 1] << 8);
        Cost c{1};
        uint32_t length = 2;
        if ((first & 0xF800u) >= 0xE800u) {
            length = 4;
            if (i + 3 < size)
                c = cost32(first, static_cast<uint16_t>(code[i + 2] | code[i + 3] << 8));
        } else {
            c = cost16(first);
        }
        ++t.instructions;
        t.cycles += c.cycles;
        t.literal_loads += c.literal ? 1 : 0;
        t.end = c.end;
        if (c.end == BlockEnd::Conditional)
            t.target = address + i + 4 + static_cast<uint32_t>(c.offset);
        i += length;
    }
    return t;
}

} // namespace emu
