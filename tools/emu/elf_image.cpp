/*
 * Turns a firmware file (ELF, raw binary or Intel HEX) into one in-memory image of segments with
 * their load addresses, plus sections and symbols. format_of tells the formats apart so that the
 * matching loader can be called. The ELF path goes through libelf and ends by indexing the
 * functions; the other two have no symbols and declare the loaded flash one code section instead.
 * Address lookups rest on that index, so they find nothing until it is built. Input that a loader
 * rejects ends in an ImageError that starts with the path.
 */
#include "elf_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <libelf.h>
#include <unistd.h>

namespace emu {

namespace {

// The open file and libelf's descriptor on it, released together.
class ElfFile {
  public:
    explicit ElfFile(const std::string &path) : path_(path) {
        // libelf requires this version handshake before its other calls; elf_begin fails without
        // it.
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
        // The libelf descriptor goes first, as it works on top of fd_.
        if (elf_)
            elf_end(elf_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would end and close the same two handles a second time.
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    Elf *get() const { return elf_; }
    [[noreturn]] void fail(const std::string &what) const {
        // elf_errmsg(-1) describes libelf's latest error, so call this straight after the libelf
        // call that failed. For a file libelf accepts but this loader does not, refuse gives the
        // reason without libelf's text.
        throw ImageError(path_ + ": " + what + " (" + elf_errmsg(-1) + ")");
    }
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
    // Pointers obtained from libelf below die with this object, so whatever the image keeps is
    // copied out of them.
    ElfFile file(path);
    Elf *elf = file.get();
    // elf_begin also succeeds on files that are not ELF, hence the separate test.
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
        // A segment without file bytes, such as zero-initialised RAM, has nothing to load.
        // Likewise, a segment's size in memory beyond its file bytes is not recorded.
        if (p.p_type != PT_LOAD || p.p_filesz == 0)
            continue;
        // Subtracting instead of adding keeps the 32-bit fields from wrapping: offset 0xFFFFFFF0
        // plus size 0x20 would come out as 0x10 and pass. With a file of 1000 bytes, offset 900
        // and size 200, 200 > 100 refuses it.
        if (!raw || p.p_offset > file_size || p.p_filesz > file_size - p.p_offset)
            file.refuse("truncated ELF file");
        const auto *bytes = reinterpret_cast<const uint8_t *>(raw) + p.p_offset;
        // The physical address is where the bytes are stored. For initialised variables that is
        // their copy in flash, while the virtual address is the RAM that start-up code copies them
        // to.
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
        if (name && *name)
            image.sections[name] =
                Section{sh->sh_addr, sh->sh_size, (sh->sh_flags & SHF_EXECINSTR) != 0};
        // A stripped file has no such section: it still loads, with no symbols and an empty
        // function index.
        if (sh->sh_type != SHT_SYMTAB)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data)
            file.fail("bad symbol table");
        const size_t count = data->d_size / sizeof(Elf32_Sym);
        const auto *syms = static_cast<const Elf32_Sym *>(data->d_buf);
        for (size_t s = 0; s < count; ++s) {
            // For a symbol table, sh_link is the index of the string section that holds its names.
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

namespace {

// An empty file yields an empty vector, not an error; load_raw refuses it itself, and load_hex
// then misses its end record.
std::vector<uint8_t> read_whole(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw ImageError(path + ": cannot open (" + std::strerror(errno) + ")");
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool ends_with(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    // The length test comes first because size() - n would wrap for a string shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Content outranks the name: an ELF file called x.bin is still Elf. A file that cannot be opened
// reads no bytes and is judged by its name alone.
ElfImage::Format ElfImage::format_of(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    char head[4] = {};
    f.read(head, sizeof head);
    // The literal is split because E is a hex digit and would be taken into the \x escape.
    if (f.gcount() == 4 && std::memcmp(head,
                                       "\x7f"
                                       "ELF",
                                       4) == 0)
        return Format::Elf;
    if (f.gcount() >= 1 && head[0] == ':')
        return Format::Hex;
    if (ends_with(path, ".bin"))
        return Format::Bin;
    return Format::Other;
}

// The whole of the loaded flash as one code section: a halfword of data that looks like a WFI
// or an endless loop costs nothing unless it is executed.
void ElfImage::add_code_section(uint32_t flash_base, uint32_t flash_size) {
    uint32_t end = flash_base;
    // Finds the highest loaded end within flash; gaps between segments count as code too. The sum
    // is 64-bit so that it cannot wrap, then is clamped: with flash 0x08000000 to 0x08008000,
    // 0x2000 bytes at 0x08007000 end at 0x08008000.
    for (const Segment &seg : segments)
        if (seg.paddr >= flash_base && seg.paddr - flash_base < flash_size)
            end = std::max<uint32_t>(end, static_cast<uint32_t>(std::min<uint64_t>(
                                              uint64_t{seg.paddr} + seg.bytes.size(),
                                              uint64_t{flash_base} + flash_size)));
    if (end > flash_base)
        sections["(flash)"] = Section{flash_base, end - flash_base, true};
    has_symbols = false;
}

// A raw file carries no addresses, so its first byte is placed at flash_base.
ElfImage ElfImage::load_raw(const std::string &path, uint32_t flash_base, uint32_t flash_size) {
    ElfImage image;
    std::vector<uint8_t> bytes = read_whole(path);
    if (bytes.empty())
        throw ImageError(path + ": an empty file");
    if (bytes.size() > flash_size)
        throw ImageError(path + ": " + std::to_string(bytes.size()) + " bytes, larger than the " +
                         std::to_string(flash_size) + " bytes of the chip's flash");
    image.segments.push_back(Segment{flash_base, std::move(bytes)});
    image.add_code_section(flash_base, flash_size);
    return image;
}

// Intel HEX: data records (00) with extended segment (02) and linear (04) addresses, up to the
// end record (01); the start address records (03, 05) are the reset vector's business.
ElfImage ElfImage::load_hex(const std::string &path, uint32_t flash_base, uint32_t flash_size) {
    ElfImage image;
    const std::vector<uint8_t> text = read_whole(path);
    // Stays in force for the data records that follow, until another address record replaces it.
    uint32_t upper = 0;
    size_t line = 0;
    bool ended = false;
    for (size_t at = 0; at < text.size() && !ended;) {
        size_t eol = at;
        while (eol < text.size() && text[eol] != '\n')
            ++eol;
        std::string record(text.begin() + static_cast<long>(at),
                           text.begin() + static_cast<long>(eol));
        at = eol + 1;
        ++line;
        while (!record.empty() && (record.back() == '\r' || record.back() == ' '))
            record.pop_back();
        if (record.empty())
            continue;
        // Builds the error for the caller to throw. Blank lines are counted as well, so the number
        // matches what an editor shows.
        auto bad = [&](const char *why) {
            return ImageError(path + ": line " + std::to_string(line) + ": " + why);
        };
        // The shortest record is a colon and five bytes (count, two of address, type, checksum),
        // as in :00000001FF, which is 11 characters. Whole bytes after the colon make the length
        // odd.
        if (record[0] != ':' || record.size() < 11 || record.size() % 2 == 0)
            throw bad("not an Intel HEX record");
        std::vector<uint8_t> b;
        for (size_t i = 1; i + 1 < record.size(); i += 2) {
            const int hi = hex_value(record[i]), lo = hex_value(record[i + 1]);
            if (hi < 0 || lo < 0)
                throw bad("not an Intel HEX record");
            b.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        if (b.size() != size_t{b[0]} + 5)
            throw bad("record length does not match its count");
        // The checksum makes the bytes add up to zero modulo 256: 00 00 00 01 FF sums to 0x100,
        // whose low byte is 0.
        uint8_t sum = 0;
        for (uint8_t v : b)
            sum = static_cast<uint8_t>(sum + v);
        if (sum != 0)
            throw bad("bad checksum");
        const uint32_t offset = uint32_t{b[1]} << 8 | b[2];
        switch (b[3]) {
        case 0x00: {
            // After a linear address record holding 0800, upper is 0x08000000, and offset 0x0100
            // gives 0x08000100.
            const uint32_t address = upper + offset;
            Segment *last = image.segments.empty() ? nullptr : &image.segments.back();
            // A record that starts where the last segment ends extends it: 16 bytes at 0x08000000
            // are continued by a record at 0x08000010. Just the last segment is compared, so a
            // jump in either direction opens a new one. The payload lies between the four header
            // bytes and the checksum.
            if (last && last->paddr + last->bytes.size() == address)
                last->bytes.insert(last->bytes.end(), b.begin() + 4, b.end() - 1);
            else
                image.segments.push_back(Segment{address, {b.begin() + 4, b.end() - 1}});
            break;
        }
        case 0x01:
            ended = true;
            break;
        case 0x02:
            upper = (uint32_t{b[4]} << 8 | b[5]) << 4;
            break;
        case 0x04:
            upper = (uint32_t{b[4]} << 8 | b[5]) << 16;
            break;
        case 0x03:
        case 0x05:
            break;
        default:
            throw bad("unknown record type");
        }
    }
    if (!ended)
        throw ImageError(path + ": no end record (a cut file?)");
    if (image.segments.empty())
        throw ImageError(path + ": no data records");
    // Data outside flash stays in the segments but does not enter the code section.
    image.add_code_section(flash_base, flash_size);
    return image;
}

// Call again after changing symbols, or function_at answers from the old index. Bit 0 marks Thumb
// code in a function symbol and is cleared to get the real address. Symbols of size zero are left
// out, since they cover no address.
void ElfImage::index_functions() {
    functions_.clear();
    for (const auto &[name, sym] : symbols)
        if (sym.function && sym.size != 0)
            functions_.push_back(Function{sym.value & ~1u, sym.size, name});
    std::sort(functions_.begin(), functions_.end(),
              [](const Function &a, const Function &b) { return a.start < b.start; });
}

const Symbol *ElfImage::symbol(const std::string &name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? nullptr : &it->second;
}

// A linear search that returns the first match in the container's order, so `part` should be
// distinctive enough to fit one symbol.
const Symbol *ElfImage::symbol_containing(const std::string &part) const {
    for (const auto &[name, sym] : symbols)
        if (name.find(part) != std::string::npos)
            return &sym;
    return nullptr;
}

// Takes the last function starting at or below the address, then checks that it reaches that far.
// With a function at 0x08000100 of size 0x20, 0x08000111 becomes 0x08000110 and matches at offset
// 0x10, while 0x08000130 lies past its end and gives an empty string.
std::string ElfImage::function_at(uint32_t address) const {
    address &= ~1u;
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](uint32_t a, const Function &f) { return a < f.start; });
    // Either the index is empty or the address lies below the first function; stepping back from
    // here would be invalid.
    if (it == functions_.begin())
        return {};
    --it;
    return address - it->start < it->size ? it->name : std::string();
}

} // namespace emu
