// A block of the chip's registers as the bus sees it, and the table each model keeps of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip {

// Access widths a register takes, as a set of byte counts.
enum Width : uint8_t { kByte = 1, kHalf = 2, kWord = 4, kAnyWidth = kByte | kHalf | kWord };

// One row of a model's register table.
struct Register {
    uint32_t offset;
    const char *name;
    uint32_t reset;    // value after reset
    uint32_t writable; // bits a write reaches; reserved and read-only bits keep their value
    uint8_t widths;    // accesses allowed at `offset`; any other is a bus error
    // Moves without an access (flags, counters, inputs): reading it over and over is waiting
    // for the board's next event.
    bool moves = false;
    // Bits the reference manual reserves (kept at their reset value, 0): a write that sets
    // one breaks the model's reserved-bits rule; the model ignores them.
    uint32_t reserved = 0;
};

// The row at `offset` that takes an access of `size` bytes, or null.
template <size_t N>
const Register *find_register(const Register (&table)[N], uint32_t offset, unsigned size) {
    // Tables list a block's registers in address order, mostly one a word from offset 0: the
    // row at offset / 4 is the one, unless the block has gaps.
    const size_t word = offset / 4;
    if (word < N && table[word].offset == offset)
        return (table[word].widths & size) != 0 ? &table[word] : nullptr;
    for (const Register &r : table)
        if (r.offset == offset)
            return (r.widths & size) != 0 ? &r : nullptr;
    return nullptr;
}

// Reset value of the row at `offset` (a compile-time lookup for member initialisers).
template <size_t N> constexpr uint32_t reset_value(const Register (&table)[N], uint32_t offset) {
    for (const Register &r : table)
        if (r.offset == offset)
            return r.reset;
    return 0;
}

class Peripheral;

// A word read of one register as a plain function, for the registers read over and over
// (status words the driver polls): the same value and effect as the model's word read() in
// every case (its clock off, say, with the rule's report); a word read always answers there.
using WordReader = uint32_t (*)(Peripheral &model);
// A write of one register as a plain function, for the data registers written for every
// character or frame: what the model's write() does, or false when write() must take it.
using RegisterWriter = bool (*)(Peripheral &model, unsigned size, uint32_t value);

class Peripheral {
  public:
    virtual ~Peripheral() = default;
    // The value read at `offset` with an access of `size` bytes (1, 2 or 4); nothing when no
    // register answers there with that width (a bus error on the chip).
    virtual std::optional<uint32_t> read(uint32_t offset, unsigned size) = 0;
    // False when no register answers there with that width.
    virtual bool write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // What a read returns, without what the read does (a debugger's look at a data register
    // leaves its data there). Models whose reads change anything override it.
    virtual std::optional<uint32_t> peek(uint32_t offset, unsigned size) {
        return read(offset, size);
    }
    // Whether the register at `offset` moves without an access (see Register::moves).
    virtual bool moves(uint32_t /*offset*/) const { return false; }
    // The register at `offset`'s word reader, if it has one.
    virtual WordReader word_reader(uint32_t /*offset*/) const { return nullptr; }
    // A byte read of the register at `offset` as a plain function, for a data register read a
    // byte at a time (what a byte read() does, in every case), if it has one.
    virtual WordReader byte_reader(uint32_t /*offset*/) const { return nullptr; }
    // The register at `offset`'s writer, if it has one.
    virtual RegisterWriter register_writer(uint32_t /*offset*/) const { return nullptr; }
    // Why the model refused its last access to a register it has: the behaviour the access
    // asked for, which the model does not have (null when the refusal was for no register).
    const char *take_refusal() {
        const char *why = refusal_;
        refusal_ = nullptr;
        return why;
    }

  protected:
    bool refuse(const char *why) {
        refusal_ = why;
        return false;
    }

  private:
    const char *refusal_ = nullptr;
};

} // namespace chip
