// The chip's peripheral bus: which model answers at which address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "chip/peripheral.h"

namespace board {

class Bus {
  public:
    // Blocks of at most this many bytes.
    static constexpr uint32_t kMaxBlock = 0x400;
    struct Region {
        const char *name;
        uint32_t base, size;
        Peripheral *model;
        bool moving[kMaxBlock / 4]; // whether the word's register moves, by offset / 4
    };

    void map(const char *name, uint32_t base, uint32_t size, Peripheral &model) {
        Region r{name, base, size < kMaxBlock ? size : kMaxBlock, &model, {}};
        for (uint32_t offset = 0; offset < r.size; offset += 4)
            if (model.moves(offset))
                r.moving[offset / 4] = true;
        regions_.push_back(r);
        last_ = nullptr;
    }
    const std::vector<Region> &regions() const { return regions_; }

    // Nothing when no register answers at `address` with an access of `size` bytes.
    std::optional<uint32_t> read(uint32_t address, unsigned size) {
        const Region *r = find(address);
        return r ? r->model->read(address - r->base, size) : std::nullopt;
    }
    // A read as a debugger makes it, without its side effects (see Peripheral::peek).
    std::optional<uint32_t> peek(uint32_t address, unsigned size) {
        const Region *r = find(address);
        return r ? r->model->peek(address - r->base, size) : std::nullopt;
    }
    // A read, telling whether the register moves (see Register::moves).
    std::optional<uint32_t> read(uint32_t address, unsigned size, bool &moves) {
        const Region *r = find(address);
        if (!r)
            return std::nullopt;
        const uint32_t offset = address - r->base;
        moves = r->moving[offset / 4];
        return r->model->read(offset, size);
    }
    bool write(uint32_t address, unsigned size, uint32_t value) {
        const Region *r = find(address);
        if (!r || !r->model->write(address - r->base, size, value))
            return false;
        if (on_write)
            on_write(address, size, value);
        return true;
    }
    // A monitor of the bus: every write a register took, as it happens.
    std::function<void(uint32_t address, unsigned size, uint32_t value)> on_write;
    // The register at `address` moves without an access (see Register::moves).
    bool moves(uint32_t address) {
        const Region *r = find(address);
        if (!r)
            return false;
        const uint32_t offset = address - r->base;
        return r->moving[offset / 4];
    }

  private:
    const Region *find(uint32_t address) {
        if (last_ && address - last_->base < last_->size)
            return last_;
        for (const Region &r : regions_)
            if (address - r.base < r.size)
                return last_ = &r;
        return nullptr;
    }
    std::vector<Region> regions_;
    const Region *last_ = nullptr;
};

} // namespace board
