#include "elf_image.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace emu {

namespace {

constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShfExecinstr = 4;

class Reader {
  public:
    Reader(const std::vector<uint8_t> &data, const std::string &path) : d_(data), path_(path) {}
    uint32_t u32(size_t at) const {
        need(at, 4);
        return static_cast<uint32_t>(d_[at]) | static_cast<uint32_t>(d_[at + 1]) << 8 |
               static_cast<uint32_t>(d_[at + 2]) << 16 | static_cast<uint32_t>(d_[at + 3]) << 24;
    }
    uint16_t u16(size_t at) const {
        need(at, 2);
        return static_cast<uint16_t>(d_[at] | d_[at + 1] << 8);
    }
    uint8_t u8(size_t at) const {
        need(at, 1);
        return d_[at];
    }
    std::string str(size_t at) const {
        need(at, 1);
        size_t end = at;
        while (end < d_.size() && d_[end] != 0)
            ++end;
        return std::string(d_.begin() + static_cast<long>(at), d_.begin() + static_cast<long>(end));
    }
    void need(size_t at, size_t n) const {
        if (at + n > d_.size() || at + n < at)
            throw ImageError(path_ + ": truncated ELF file");
    }

  private:
    const std::vector<uint8_t> &d_;
    const std::string &path_;
};

} // namespace

ElfImage ElfImage::load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ImageError(path + ": cannot open");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    Reader r(data, path);
    if (data.size() < 52 || std::memcmp(data.data(),
                                        "\x7f"
                                        "ELF",
                                        4) != 0)
        throw ImageError(path + ": not an ELF file");
    if (data[4] != 1 || data[5] != 1)
        throw ImageError(path + ": not a 32-bit little-endian ELF file");
    if (r.u16(18) != kMachineArm)
        throw ImageError(path + ": not an ARM executable");

    ElfImage image;
    image.entry = r.u32(24);
    const uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    const uint16_t shentsize = r.u16(46), shnum = r.u16(48), shstrndx = r.u16(50);

    for (uint16_t i = 0; i < phnum; ++i) {
        const size_t ph = phoff + static_cast<size_t>(i) * phentsize;
        if (r.u32(ph) != kPtLoad)
            continue;
        const uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        if (filesz == 0)
            continue;
        r.need(offset, filesz);
        image.segments.push_back(Segment{
            paddr, std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + filesz)});
    }

    if (shoff == 0 || shnum == 0)
        return image;
    auto sh = [&](uint32_t i) { return shoff + static_cast<size_t>(i) * shentsize; };
    const uint32_t shstr_off = r.u32(sh(shstrndx) + 16);
    for (uint16_t i = 0; i < shnum; ++i) {
        const size_t h = sh(i);
        image.sections[r.str(shstr_off + r.u32(h))] =
            Section{r.u32(h + 12), r.u32(h + 20), (r.u32(h + 8) & kShfExecinstr) != 0};
    }
    for (uint16_t i = 0; i < shnum; ++i) {
        const size_t h = sh(i);
        if (r.u32(h + 4) != kShtSymtab)
            continue;
        const uint32_t off = r.u32(h + 16), size = r.u32(h + 20), link = r.u32(h + 24);
        const uint32_t entsize = r.u32(h + 36) ? r.u32(h + 36) : 16;
        const uint32_t str_off = r.u32(sh(link) + 16);
        for (uint32_t s = 0; s + entsize <= size; s += entsize) {
            const uint32_t name = r.u32(off + s);
            if (name == 0)
                continue;
            image.symbols.emplace(r.str(str_off + name),
                                  Symbol{r.u32(off + s + 4), r.u32(off + s + 8)});
        }
    }
    return image;
}

const Symbol *ElfImage::symbol(const std::string &name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : &it->second;
}

const Symbol *ElfImage::symbol_containing(const std::string &part) const {
    for (const auto &[name, sym] : symbols)
        if (name.find(part) != std::string::npos)
            return &sym;
    return nullptr;
}

} // namespace emu
