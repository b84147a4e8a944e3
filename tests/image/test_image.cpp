// Reads the firmware image for the STM32F030x6 (ELF) and checks what can be checked without
// the chip. Skips when the image has not been built (preset stm32f030).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Parses the ELF image's headers, sections, symbols and segments and compares them with the memory
// map and vector table written down here. The fixture's SetUp calls Image::load before each test
// and then copies the words of .isr_vector, so the test bodies work on data already in memory.
// Code is looked up by symbol name and instructions are read from section contents, so the image
// must keep its symbol table. When load fails, the tests are skipped, not failed.
constexpr uint32_t FLASH_START = 0x08000000U;
constexpr uint32_t FLASH_SIZE = 32U * 1024U;
constexpr uint32_t RAM_START = 0x20000000U;
constexpr uint32_t RAM_SIZE = 4U * 1024U;
constexpr uint32_t STACK_SIZE = 1024U;
// Sixteen system entries, the initial stack pointer among them, and 28 interrupts make 44 words,
// or 176 bytes.
constexpr size_t VECTOR_COUNT = 16 + 28;

struct Symbol {
    // For a Thumb function bit 0 is set, so the value equals a vector entry as it stands; clear
    // the bit to get the address of the code.
    uint32_t value;
    uint32_t size;
    unsigned type;
    unsigned bind;
    uint16_t shndx;
};

struct Section {
    std::string name;
    Elf32_Shdr header;
};

// Keeps the whole file in bytes_ beside parsed copies of its tables. load appends to the lists
// without clearing them, so it runs once per object and before the queries. A pointer from
// section() points into sections_ and lasts only as long as the Image.
class Image {
  public:
    // Returns false for a file that can't be opened, is shorter than an ELF header or isn't 32-bit
    // little-endian ELF. Structures are copied out with memcpy because their place in the buffer
    // need not be aligned for them.
    bool load(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return false;
        }
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() < sizeof(Elf32_Ehdr)) {
            return false;
        }
        std::memcpy(&ehdr_, bytes_.data(), sizeof ehdr_);
        if (std::memcmp(ehdr_.e_ident, ELFMAG, SELFMAG) != 0 ||
            ehdr_.e_ident[EI_CLASS] != ELFCLASS32 || ehdr_.e_ident[EI_DATA] != ELFDATA2LSB) {
            return false;
        }
        std::vector<Elf32_Shdr> shdrs(ehdr_.e_shnum);
        // All headers are read before any is used: the string tables found through e_shstrndx and
        // sh_link may come later in the file than the sections that need them.
        for (size_t i = 0; i < shdrs.size(); ++i) {
            std::memcpy(&shdrs[i], at(ehdr_.e_shoff + i * ehdr_.e_shentsize), sizeof(Elf32_Shdr));
        }
        const char *shstr = reinterpret_cast<const char *>(at(shdrs[ehdr_.e_shstrndx].sh_offset));
        for (const Elf32_Shdr &sh : shdrs) {
            sections_.push_back({shstr + sh.sh_name, sh});
        }
        for (const Elf32_Shdr &sh : shdrs) {
            if (sh.sh_type != SHT_SYMTAB) {
                continue;
            }
            const char *strtab = reinterpret_cast<const char *>(at(shdrs[sh.sh_link].sh_offset));
            for (size_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
                Elf32_Sym sym;
                std::memcpy(&sym, at(sh.sh_offset + off), sizeof sym);
                if (sym.st_name == 0) {
                    continue;
                }
                // A repeated name keeps its last entry. ELF puts local symbols ahead of the others
                // in a table, so a global definition replaces a local one of the same name.
                symbols_[strtab + sym.st_name] = {
                    sym.st_value, sym.st_size, static_cast<unsigned>(ELF32_ST_TYPE(sym.st_info)),
                    static_cast<unsigned>(ELF32_ST_BIND(sym.st_info)), sym.st_shndx};
            }
        }
        for (size_t i = 0; i < ehdr_.e_phnum; ++i) {
            Elf32_Phdr ph;
            std::memcpy(&ph, at(ehdr_.e_phoff + i * ehdr_.e_phentsize), sizeof ph);
            segments_.push_back(ph);
        }
        return true;
    }

    const Elf32_Ehdr &header() const { return ehdr_; }
    const std::vector<Section> &sections() const { return sections_; }
    const std::vector<Elf32_Phdr> &segments() const { return segments_; }

    std::optional<Symbol> symbol(const std::string &name) const {
        const auto it = symbols_.find(name);
        // An undefined symbol is only a reference, so it counts as absent.
        if (it == symbols_.end() || it->second.shndx == SHN_UNDEF) {
            return std::nullopt;
        }
        return it->second;
    }

    const Section *section(const std::string &name) const {
        for (const Section &s : sections_) {
            if (s.name == name) {
                return &s;
            }
        }
        return nullptr;
    }

    // The first symbol whose name begins with `prefix` (a function the compiler cloned keeps
    // its name with a suffix).
    std::optional<Symbol> symbol_starting(const std::string &prefix) const {
        // The map is sorted, so names that share a prefix are neighbours and begin at lower_bound;
        // this one entry settles the question. An exact match sorts ahead of its suffixed clones.
        const auto it = symbols_.lower_bound(prefix);
        if (it == symbols_.end() || it->first.rfind(prefix, 0) != 0) {
            return std::nullopt;
        }
        return it->second;
    }

    // The halfword of code at `address`, from the section that holds it (0 outside them).
    uint16_t halfword(uint32_t address) const {
        for (const Section &s : sections_) {
            const Elf32_Shdr &h = s.header;
            if (h.sh_type == SHT_PROGBITS && address >= h.sh_addr &&
                address + 2 <= h.sh_addr + h.sh_size) {
                uint16_t v;
                // The distance into the section carries over to the file: address 0x08000102 in a
                // section at 0x08000100 is read from sh_offset + 2.
                std::memcpy(&v, at(h.sh_offset + (address - h.sh_addr)), 2);
                return v;
            }
        }
        return 0;
    }

    // The words of a section that holds file contents.
    std::vector<uint32_t> words(const Section &s) const {
        std::vector<uint32_t> out(s.header.sh_size / 4);
        std::memcpy(out.data(), at(s.header.sh_offset), out.size() * 4);
        return out;
    }

  private:
    const uint8_t *at(size_t offset) const { return bytes_.data() + offset; }

    std::vector<uint8_t> bytes_;
    Elf32_Ehdr ehdr_{};
    std::vector<Section> sections_;
    std::vector<Elf32_Phdr> segments_;
    std::map<std::string, Symbol> symbols_;
};

class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP and a failed ASSERT_NE both return from SetUp, and gtest then leaves out the
        // test body, so a body that runs has a loaded image and the table's words.
        if (!image_.load(RTDPROBE_IMAGE)) {
            GTEST_SKIP() << "no firmware image at " << RTDPROBE_IMAGE
                         << "; build it with: cmake --preset stm32f030 && cmake --build --preset "
                            "stm32f030";
        }
        const Section *vectors = image_.section(".isr_vector");
        ASSERT_NE(vectors, nullptr) << "no .isr_vector section";
        vectors_ = image_.words(*vectors);
        vectors_address_ = vectors->header.sh_addr;
    }

    Image image_;
    std::vector<uint32_t> vectors_;
    uint32_t vectors_address_ = 0;
};

// What each vector must hold: a handler by name, or nothing.
struct VectorRow {
    size_t index;
    const char *handler; // nullptr: the entry is 0
};

// Interrupt n follows the sixteen system entries: IRQ(5) is 21, at byte offset 84, and IRQ(27) is
// 43, the last entry.
constexpr size_t IRQ(size_t n) {
    return 16 + n;
}

const VectorRow VECTORS[] = {
    {1, "Reset_Handler"},
    {2, "NMI_Handler"},
    {3, "HardFault_Handler"},
    {4, nullptr},
    {5, nullptr},
    {6, nullptr},
    {7, nullptr},
    {8, nullptr},
    {9, nullptr},
    {10, nullptr},
    {11, "SVC_Handler"},
    {12, nullptr},
    {13, nullptr},
    {14, "PendSV_Handler"},
    {15, "SysTick_Handler"},
    {IRQ(0), "Default_Handler"},
    {IRQ(1), nullptr},
    {IRQ(2), "Default_Handler"},
    {IRQ(3), "Default_Handler"},
    {IRQ(4), "Default_Handler"},
    {IRQ(5), "EXTI0_1_IRQHandler"},
    {IRQ(6), "Default_Handler"},
    {IRQ(7), "Default_Handler"},
    {IRQ(8), nullptr},
    {IRQ(9), "Default_Handler"},
    {IRQ(10), "Default_Handler"},
    {IRQ(11), "Default_Handler"},
    {IRQ(12), "Default_Handler"},
    {IRQ(13), "Default_Handler"},
    {IRQ(14), "Default_Handler"},
    {IRQ(15), nullptr},
    {IRQ(16), "Default_Handler"},
    {IRQ(17), nullptr},
    {IRQ(18), nullptr},
    {IRQ(19), "Default_Handler"},
    {IRQ(20), nullptr},
    {IRQ(21), "Default_Handler"},
    {IRQ(22), "Default_Handler"},
    {IRQ(23), "Default_Handler"},
    {IRQ(24), nullptr},
    {IRQ(25), "Default_Handler"},
    {IRQ(26), nullptr},
    {IRQ(27), "USART1_IRQHandler"},
};

TEST_F(ImageTest, VectorTableSitsAtTheStartOfFlashWithEveryEntry) {
    EXPECT_EQ(image_.header().e_machine, EM_ARM);
    // The Cortex-M0 fetches its stack pointer and reset vector from address 0, where flash appears
    // on a boot from flash, so the table must come first in it.
    EXPECT_EQ(vectors_address_, FLASH_START);
    EXPECT_EQ(vectors_.size(), VECTOR_COUNT);
    EXPECT_EQ(std::size(VECTORS), VECTOR_COUNT - 1) << "every entry after the stack pointer";
}

TEST_F(ImageTest, InitialStackPointerIsTheTopOfTheStackAtTheBottomOfRam) {
    ASSERT_FALSE(vectors_.empty());
    // The top is 0x20000400, one past the stack's last byte: a push lowers the pointer before it
    // writes, so the first word goes to 0x200003FC.
    EXPECT_EQ(vectors_[0], RAM_START + STACK_SIZE);
    const auto top = image_.symbol("__stack_top");
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(vectors_[0], top->value);
}

TEST_F(ImageTest, EachVectorHoldsItsHandlerOrZero) {
    // The rows index vectors_ up to 43 without a bounds check, so the size must hold before the
    // loop starts.
    ASSERT_EQ(vectors_.size(), VECTOR_COUNT);
    for (const VectorRow &row : VECTORS) {
        SCOPED_TRACE("vector " + std::to_string(row.index));
        const uint32_t entry = vectors_[row.index];
        if (row.handler == nullptr) {
            EXPECT_EQ(entry, 0U);
            continue;
        }
        const auto sym = image_.symbol(row.handler);
        ASSERT_TRUE(sym.has_value()) << row.handler << " is not defined";
        EXPECT_EQ(sym->type, static_cast<unsigned>(STT_FUNC)) << row.handler;
        EXPECT_EQ(entry, sym->value) << row.handler;
        EXPECT_EQ(entry & 1U, 1U) << row.handler << " without the Thumb bit";
    }
}

// An alias has the same value as its target, so EachVectorHoldsItsHandlerOrZero would still pass
// if one of these names resolved to Default_Handler. This comparison tells them apart.
TEST_F(ImageTest, HandlersAreDistinctFromTheDefaultHandler) {
    // A firmware handler that silently fell back to Default_Handler would loop for ever.
    const auto fallback = image_.symbol("Default_Handler");
    ASSERT_TRUE(fallback.has_value());
    for (const char *name :
         {"Reset_Handler", "NMI_Handler", "HardFault_Handler", "SVC_Handler", "PendSV_Handler",
          "SysTick_Handler", "EXTI0_1_IRQHandler", "USART1_IRQHandler"}) {
        const auto sym = image_.symbol(name);
        ASSERT_TRUE(sym.has_value()) << name;
        EXPECT_NE(sym->value, fallback->value) << name;
    }
}

// Link-time optimisation resolves the weak aliases it finds unused and may make them local;
// either way each name must still lead to the default handler.
TEST_F(ImageTest, UnusedDeviceHandlersAreAliasesOfTheDefaultHandler) {
    const auto fallback = image_.symbol("Default_Handler");
    ASSERT_TRUE(fallback.has_value());
    for (const char *name :
         {"WWDG_IRQHandler", "RTC_IRQHandler", "FLASH_IRQHandler", "RCC_IRQHandler",
          "EXTI2_3_IRQHandler", "EXTI4_15_IRQHandler", "DMA1_Channel1_IRQHandler",
          "DMA1_Channel2_3_IRQHandler", "DMA1_Channel4_5_IRQHandler", "ADC1_IRQHandler",
          "TIM1_BRK_UP_TRG_COM_IRQHandler", "TIM1_CC_IRQHandler", "TIM3_IRQHandler",
          "TIM14_IRQHandler", "TIM16_IRQHandler", "TIM17_IRQHandler", "I2C1_IRQHandler",
          "SPI1_IRQHandler"}) {
        const auto sym = image_.symbol(name);
        ASSERT_TRUE(sym.has_value()) << name;
        EXPECT_EQ(sym->value, fallback->value) << name;
        EXPECT_TRUE(sym->bind == STB_WEAK || sym->bind == STB_LOCAL) << name;
    }
}

// Each endless loop of the firmware and the start-up spins on a NOP and branches back to it: a
// loop with an effect the compiler must keep, which it may not assume to end and delete.
TEST_F(ImageTest, EndlessLoopsSpinOnANop) {
    // 0xE7FD is a Thumb branch by -3 halfwords, or -6 bytes, counted from its own address plus 4.
    // Two bytes after the NOP it lands on at + 2 + 4 - 6 = at, the NOP itself. Either encoding of
    // the NOP will do, the hint or mov r8, r8.
    constexpr uint16_t kNopHint = 0xBF00, kNopMov = 0x46C0, kBranchBack2 = 0xE7FD;
    // The mangled name stops after the 14 characters of _Error_Handler, so neither its parameter
    // types nor a clone's suffix matter.
    for (const char *name : {"HardFault_Handler", "Default_Handler", "_Z14_Error_Handler"}) {
        SCOPED_TRACE(name);
        const auto sym = image_.symbol_starting(name);
        ASSERT_TRUE(sym.has_value());
        const uint32_t at = sym->value & ~1U;
        // The loop must be the function's very first instructions; a prologue ahead of the NOP
        // fails the check.
        const uint16_t first = image_.halfword(at);
        EXPECT_TRUE(first == kNopHint || first == kNopMov) << std::hex << first;
        EXPECT_EQ(image_.halfword(at + 2), kBranchBack2) << std::hex << image_.halfword(at + 2);
    }
}

TEST_F(ImageTest, HandlerEntriesPointIntoCode) {
    const Section *text = image_.section(".text");
    ASSERT_NE(text, nullptr);
    const uint32_t start = text->header.sh_addr;
    const uint32_t end = start + text->header.sh_size;
    // Entry 0 is left out because it is a RAM address, not code.
    for (size_t i = 1; i < vectors_.size(); ++i) {
        if (vectors_[i] == 0U) {
            continue;
        }
        const uint32_t address = vectors_[i] & ~1U;
        EXPECT_TRUE(address >= start && address < end) << "vector " << i;
        EXPECT_EQ(vectors_[i] & 1U, 1U) << "vector " << i << " without the Thumb bit";
    }
}

// The end may touch the region's end: 0x08007F00 with size 0x100 just fits flash. The sums are 64
// bits wide so that a high start plus its size can't wrap to a small number and pass.
bool inside(uint32_t start, uint32_t size, uint32_t region, uint32_t region_size) {
    return start >= region && uint64_t{start} + size <= uint64_t{region} + region_size;
}

TEST_F(ImageTest, EveryAllocatedSectionFitsItsRegion) {
    for (const Section &s : image_.sections()) {
        // Sections without SHF_ALLOC, such as debug data, take no memory on the chip, so their
        // addresses mean nothing here.
        if ((s.header.sh_flags & SHF_ALLOC) == 0U || s.header.sh_size == 0U) {
            continue;
        }
        // A .tbss section takes no address space of its own.
        if ((s.header.sh_flags & SHF_TLS) != 0U && s.header.sh_type == SHT_NOBITS) {
            continue;
        }
        const bool in_flash = inside(s.header.sh_addr, s.header.sh_size, FLASH_START, FLASH_SIZE);
        const bool in_ram = inside(s.header.sh_addr, s.header.sh_size, RAM_START, RAM_SIZE);
        EXPECT_TRUE(in_flash || in_ram) << s.name << " at 0x" << std::hex << s.header.sh_addr;
    }
}

TEST_F(ImageTest, LoadedContentsFitInFlash) {
    // Initial values of .data are loaded into flash behind the code.
    for (const Elf32_Phdr &ph : image_.segments()) {
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0U) {
            continue;
        }
        // p_paddr is where the bytes are stored, while p_vaddr is where the program uses them,
        // which for .data is RAM. Segments without file bytes were skipped above because they load
        // nothing.
        EXPECT_TRUE(inside(ph.p_paddr, ph.p_filesz, FLASH_START, FLASH_SIZE))
            << "segment at 0x" << std::hex << ph.p_paddr;
    }
}

TEST_F(ImageTest, StackOccupiesTheBottomOfRamBelowAllData) {
    const Section *stack = image_.section(".stack");
    ASSERT_NE(stack, nullptr);
    // The stack grows down from 0x20000400, so at the bottom of RAM an overflow leaves RAM instead
    // of overwriting variables.
    EXPECT_EQ(stack->header.sh_addr, RAM_START);
    EXPECT_EQ(stack->header.sh_size, STACK_SIZE);
    for (const Section &s : image_.sections()) {
        const bool ram = (s.header.sh_flags & SHF_ALLOC) != 0U && s.header.sh_size != 0U &&
                         inside(s.header.sh_addr, s.header.sh_size, RAM_START, RAM_SIZE);
        if (ram && s.name != ".stack") {
            // inside has already checked the upper end, so this leaves the data 0x20000400 up to
            // 0x20001000, 3 KiB.
            EXPECT_GE(s.header.sh_addr, RAM_START + STACK_SIZE) << s.name;
        }
    }
}

TEST_F(ImageTest, NothingAllocates) {
    // _Znwj and _ZdlPv are the mangled operator new(unsigned int) and operator delete(void *). A
    // name counts only if the image defines it, whichever code pulled it in.
    for (const char *name : {"malloc", "free", "calloc", "realloc", "_sbrk", "sbrk", "_malloc_r",
                             "_free_r", "_sbrk_r", "__malloc_sbrk_base", "_Znwj", "_ZdlPv"}) {
        EXPECT_FALSE(image_.symbol(name).has_value()) << name << " is linked";
    }
}

TEST_F(ImageTest, ThreadPointerSetUpIsLinked) {
    // picolibc keeps errno in thread-local storage; without _set_tls it lands at address 0.
    EXPECT_TRUE(image_.symbol("_set_tls").has_value());
    EXPECT_TRUE(image_.symbol("Reset_Handler").has_value());
}

} // namespace
