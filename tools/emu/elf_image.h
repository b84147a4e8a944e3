// The parts of an ELF32 little-endian ARM executable the emulator needs, read with libelf: load
// segments placed by their physical addresses, section extents and the symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t paddr;
    std::vector<uint8_t> bytes; // file contents only: the start-up code fills the rest
};

struct Section {
    uint32_t addr;
    uint32_t size;
    bool executable = false; // SHF_EXECINSTR
};

struct Symbol {
    uint32_t value;
    uint32_t size;
    bool function = false; // STT_FUNC (value has the Thumb bit)
    bool object = false;   // STT_OBJECT
};

class ElfImage {
  public:
    // Throws ImageError naming what is wrong with the file.
    static ElfImage load(const std::string &path);
    // An image without symbols: a raw binary (`.bin`) placed at the flash's base, or an Intel
    // HEX file, by its records. Its flash is taken as code, so that its WFIs and endless loops
    // are found all the same. Throws ImageError naming what is wrong with the file.
    static ElfImage load_raw(const std::string &path, uint32_t flash_base, uint32_t flash_size);
    static ElfImage load_hex(const std::string &path, uint32_t flash_base, uint32_t flash_size);
    // What an image file is, by its first bytes and its name.
    enum class Format { Elf, Hex, Bin, Other };
    static Format format_of(const std::string &path);

    uint32_t entry = 0;
    std::vector<Segment> segments;
    std::map<std::string, Section> sections;
    // Every named symbol; for local symbols of the same name the first one wins.
    std::map<std::string, Symbol> symbols;
    // False for a .bin or .hex image: nothing is known of its functions and variables.
    bool has_symbols = true;

    const Symbol *symbol(const std::string &name) const;
    // A symbol whose name contains `part` (for file-local statics with mangled names).
    const Symbol *symbol_containing(const std::string &part) const;
    // The function whose extent holds `address`, or "" (for naming where the core stopped).
    std::string function_at(uint32_t address) const;

  private:
    void add_code_section(uint32_t flash_base, uint32_t flash_size);
    struct Function {
        uint32_t start, size;
        std::string name;
    };
    void index_functions();
    std::vector<Function> functions_;
};

} // namespace emu
