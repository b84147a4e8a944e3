/*
 * Turns an ARM executable on disk into an in-memory image that no longer needs the file. Loading
 * checks the file's identity first, then copies out segment bytes, section extents and named
 * symbols, and last builds a sorted index of functions from the symbols. Name lookups read the
 * symbol map, while address lookups search that index, so it must be rebuilt if the symbols
 * change. Whatever cannot be read or accepted ends the load with an ImageError that carries the
 * reason.
 */
#include "elf_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libelf.h>
#include <unistd.h>

namespace emu {

namespace {

// The open file and libelf's descriptor on it, released together.
class ElfFile {
  public:
    explicit ElfFile(const std::string &path) : path_(path) {
        // libelf requires this version handshake before elf_begin; without it the library refuses
        // to work.
        if (elf_version(EV_CURRENT) == EV_NONE)
            throw ImageError(std::string("libelf: ") + elf_errmsg(-1));
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            throw ImageError(path + ": cannot open (" + std::strerror(errno) + ")");
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        if (!elf_)
            fail("cannot read");
    }
    ~ElfFile() {
        if (elf_)
            elf_end(elf_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would end the same descriptors a second time.
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    Elf *get() const { return elf_; }
    // For failed libelf calls: -1 asks for the library's most recent error, so call this before
    // another libelf call can replace it.
    [[noreturn]] void fail(const std::string &what) const {
        throw ImageError(path_ + ": " + what + " (" + elf_errmsg(-1) + ")");
    }
    // For the loader's own checks, where libelf has no error to report.
    [[noreturn]] void refuse(const std::string &what) const {
        throw ImageError(path_ + ": " + what);
    }

  private:
    std::string path_;
    int fd_ = -1;
    Elf *elf_ = nullptr;
};

} // namespace

ElfImage ElfImage::load(const std::string &path) {
    ElfFile file(path);
    Elf *elf = file.get();
    if (elf_kind(elf) != ELF_K_ELF)
        file.refuse("not an ELF file");
    const char *ident = elf_getident(elf, nullptr);
    if (!ident || ident[EI_CLASS] != ELFCLASS32 || ident[EI_DATA] != ELFDATA2LSB)
        file.refuse("not a 32-bit little-endian ELF file");
    const Elf32_Ehdr *eh = elf32_getehdr(elf);
    if (!eh)
        file.fail("bad ELF header");
    if (eh->e_machine != EM_ARM)
        file.refuse("not an ARM executable");

    ElfImage image;
    image.entry = eh->e_entry;

    size_t file_size = 0;
    const char *raw = elf_rawfile(elf, &file_size);
    size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0)
        file.fail("bad program headers");
    const Elf32_Phdr *ph = phnum ? elf32_getphdr(elf) : nullptr;
    if (phnum && !ph)
        file.fail("bad program headers");
    for (size_t i = 0; i < phnum; ++i) {
        const Elf32_Phdr &p = ph[i];
        // A segment with no file bytes, such as one holding only .bss, has nothing to copy.
        if (p.p_type != PT_LOAD || p.p_filesz == 0)
            continue;
        // Testing the offset first keeps the subtraction from wrapping. In a 1000-byte file,
        // offset 900 with 200 bytes is refused, since only 100 remain.
        if (!raw || p.p_offset > file_size || p.p_filesz > file_size - p.p_offset)
            file.refuse("truncated ELF file");
        const auto *bytes = reinterpret_cast<const uint8_t *>(raw) + p.p_offset;
        image.segments.push_back(Segment{p.p_paddr, {bytes, bytes + p.p_filesz}});
    }

    // libelf reads section headers past the end of the file as no sections at all.
    if (eh->e_shnum != 0 &&
        uint64_t{eh->e_shoff} + uint64_t{eh->e_shnum} * eh->e_shentsize > file_size)
        file.refuse("truncated ELF file");
    size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf, &shstrndx) != 0)
        file.fail("bad section headers");
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        const Elf32_Shdr *sh = elf32_getshdr(scn);
        if (!sh)
            file.fail("bad section header");
        const char *name = elf_strptr(elf, shstrndx, sh->sh_name);
        // Assignment lets a later section of the same name replace an earlier one, unlike the
        // symbols below.
        if (name && *name)
            image.sections[name] =
                Section{sh->sh_addr, sh->sh_size, (sh->sh_flags & SHF_EXECINSTR) != 0};
        if (sh->sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data)
            file.fail("bad symbol table");
        const size_t count = data->d_size / sizeof(Elf32_Sym);
        const auto *syms = static_cast<const Elf32_Sym *>(data->d_buf);
        for (size_t s = 0; s < count; ++s) {
            // A symbol table's sh_link is the index of the string section holding its names.
            const char *sym_name = elf_strptr(elf, sh->sh_link, syms[s].st_name);
            if (!sym_name || !*sym_name)
                continue;
            const unsigned type = ELF32_ST_TYPE(syms[s].st_info);
            image.symbols.emplace(sym_name, Symbol{syms[s].st_value, syms[s].st_size,
                                                   type == STT_FUNC, type == STT_OBJECT});
        }
    }
    image.index_functions();
    return image;
}

void ElfImage::index_functions() {
    functions_.clear();
    // Functions of size zero are dropped because they can contain no address. Clearing the Thumb
    // bit turns 0x08000101 into the real start, 0x08000100.
    for (const auto &[name, sym] : symbols)
        if (sym.function && sym.size != 0)
            functions_.push_back(Function{sym.value & ~1u, sym.size, name});
    std::sort(functions_.begin(), functions_.end(),
              [](const Function &a, const Function &b) { return a.start < b.start; });
}

// The pointer refers into this image's map, so the image must outlive it.
const Symbol *ElfImage::symbol(const std::string &name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : &it->second;
}

// Scans in name order, so among several matches the alphabetically first wins.
const Symbol *ElfImage::symbol_containing(const std::string &part) const {
    for (const auto &[name, sym] : symbols)
        if (name.find(part) != std::string::npos)
            return &sym;
    return nullptr;
}

std::string ElfImage::function_at(uint32_t address) const {
    address &= ~1u;
    // Finds the first function starting beyond the address; the one before it is the only
    // candidate. With a function at 0x100 of size 0x20, 0x11F is inside, but 0x120 falls in a gap
    // and gives an empty name.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uint32_t a, const Function &f) { return a < f.start; });
    if (it == functions_.begin())
        return {};
    --it;
    return address - it->start < it->size ? it->name : std::string();
}

} // namespace emu
