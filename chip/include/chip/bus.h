// The chip's peripheral bus: which model answers at which address.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "chip/peripheral.h"

namespace chip {

class Bus {
  public:
    // Blocks of at most this many bytes.
    static constexpr uint32_t kMaxBlock = 0x400;
    struct Region {
        const char *name;
        uint32_t base, size;
        Peripheral *model;
    };

    // Where the first block mapped at an address overlaps a later one, the first answers.
    void map(const char *name, uint32_t base, uint32_t size, Peripheral &model) {
        const Region r{name, base, size < kMaxBlock ? size : kMaxBlock, &model};
        for (uint32_t offset = 0; offset < r.size; offset += 4) {
            Word &w = word_at(base + offset);
            if (w.model == nullptr) {
                w = Word{&model, base, model.moves(offset), model.word_reader(offset),
                         model.register_writer(offset)};
                w.byte_reader = model.byte_reader(offset);
            }
        }
        regions_.push_back(r);
    }
    const std::vector<Region> &regions() const { return regions_; }

    // Nothing when no register answers at `address` with an access of `size` bytes.
    std::optional<uint32_t> read(uint32_t address, unsigned size) {
        const Word *w = find(address);
        return w ? w->model->read(address - w->base, size) : std::nullopt;
    }
    // A read as a debugger makes it, without its side effects (see Peripheral::peek).
    std::optional<uint32_t> peek(uint32_t address, unsigned size) {
        const Word *w = find(address);
        return w ? w->model->peek(address - w->base, size) : std::nullopt;
    }
    // A register word as the table holds it (see below).
    struct Word {
        Peripheral *model = nullptr;     // none: no register answers there
        uint32_t base = 0;               // of the block the word is in
        bool moves = false;              // the word's register moves (see Register::moves)
        WordReader reader = nullptr;     // see Peripheral::word_reader
        RegisterWriter writer = nullptr; // see Peripheral::register_writer
        // For whoever watches reads of a moving word for a polling loop: the value last read
        // and when (the watcher's count of changes), kept with the word so that a read finds
        // them without a search.
        mutable uint32_t seen_value = 0;
        mutable uint32_t seen_at = 0;
        WordReader byte_reader = nullptr; // see Peripheral::byte_reader
    };
    // A read into `value`: the word read (whose `moves` tells whether its register moves,
    // see Register::moves), or null when no register answers.
    const Word *read(uint32_t address, unsigned size, uint32_t &value) {
        const Word *w = find(address);
        if (!w)
            return nullptr;
        if (w->reader && size == kWord) {
            value = w->reader(*w->model);
            return w;
        }
        if (w->byte_reader && size == kByte) {
            value = w->byte_reader(*w->model);
            return w;
        }
        const std::optional<uint32_t> read = w->model->read(address - w->base, size);
        value = read.value_or(0);
        return read ? w : nullptr;
    }
    bool write(uint32_t address, unsigned size, uint32_t value) {
        const Word *w = find(address);
        if (!w)
            return false;
        if (!(w->writer && w->writer(*w->model, size, value)) &&
            !w->model->write(address - w->base, size, value))
            return false;
        if (on_write)
            on_write(address, size, value);
        return true;
    }
    // After a refused access: the behaviour the model at `address` does not have, or null.
    const char *take_refusal(uint32_t address) {
        const Word *w = find(address);
        return w ? w->model->take_refusal() : nullptr;
    }
    // A monitor of the bus: every write a register took, as it happens.
    std::function<void(uint32_t address, unsigned size, uint32_t value)> on_write;
    // The word at `address`, null where no model is.
    const Word *word(uint32_t address) const { return find(address); }
    // The register at `address` moves without an access (see Register::moves).
    bool moves(uint32_t address) {
        const Word *w = find(address);
        return w && w->moves;
    }

  private:
    // A direct table from address to model, word by word, in 4 KiB pages. A page is found at
    // its number's low bits in the page directory, which is made just large enough that no two
    // mapped pages share a place: an address's page is one look, its word a second.
    static constexpr unsigned kPageShift = 12;
    static constexpr unsigned kPageWords = (1u << kPageShift) / 4;
    using Page = std::array<Word, kPageWords>;
    struct Place {
        uint32_t number = ~0u; // of the page held here (no page has this number)
        Page *page = nullptr;
    };

    const Word *find(uint32_t address) const {
        const uint32_t number = address >> kPageShift;
        const Place &place = directory_[number & directory_mask_];
        if (place.number != number)
            return nullptr;
        const Word &w = (*place.page)[(address >> 2) & (kPageWords - 1)];
        return w.model != nullptr ? &w : nullptr;
    }
    Word &word_at(uint32_t address) {
        const uint32_t number = address >> kPageShift;
        Place *place = &directory_[number & directory_mask_];
        if (place->number != number) {
            pages_.push_back(std::make_unique<Page>());
            page_numbers_.push_back(number);
            place_pages();
            place = &directory_[number & directory_mask_];
        }
        return (*place->page)[(address >> 2) & (kPageWords - 1)];
    }
    // Grows the directory until every page has a place of its own.
    void place_pages() {
        for (uint32_t size = directory_.size();; size *= 2) {
            std::vector<Place> directory(size);
            bool clash = false;
            for (size_t i = 0; i < pages_.size() && !clash; ++i) {
                Place &p = directory[page_numbers_[i] & (size - 1)];
                clash = p.page != nullptr;
                p = Place{page_numbers_[i], pages_[i].get()};
            }
            if (!clash) {
                directory_ = std::move(directory);
                directory_mask_ = size - 1;
                return;
            }
        }
    }

    std::vector<Place> directory_ = std::vector<Place>(64);
    uint32_t directory_mask_ = 63;
    std::vector<std::unique_ptr<Page>> pages_;
    std::vector<uint32_t> page_numbers_;
    std::vector<Region> regions_;
};

} // namespace chip
