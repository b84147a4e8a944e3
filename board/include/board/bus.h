// The chip's peripheral bus: which model answers at which address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/peripheral.h"

namespace board {

class Bus {
  public:
    struct Region {
        const char *name;
        uint32_t base, size;
        Peripheral *model;
    };

    void map(const char *name, uint32_t base, uint32_t size, Peripheral &model) {
        regions_.push_back(Region{name, base, size, &model});
    }
    const std::vector<Region> &regions() const { return regions_; }

    // Nothing when no register answers at `address` with an access of `size` bytes.
    std::optional<uint32_t> read(uint32_t address, unsigned size) {
        const Region *r = find(address);
        return r ? r->model->read(address - r->base, size) : std::nullopt;
    }
    std::optional<uint32_t> peek(uint32_t address, unsigned size) {
        const Region *r = find(address);
        return r ? r->model->peek(address - r->base, size) : std::nullopt;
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
        return r && r->model->moves(address - r->base);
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
