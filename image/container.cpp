#include "container.h"

#include <elf.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "memory_map.h"

namespace image {

namespace {

constexpr uint32_t text_offset = 0x1000;
constexpr uint32_t segment_align = 0x1000;

// A string table built as names are added; each name's offset is its place.
struct string_table {
    std::string text{'\0'};
    uint32_t add(std::string_view name)
    {
        uint32_t const at = uint32_t(text.size());
        text.append(name);
        text.push_back('\0');
        return at;
    }
};

struct writer {
    std::vector<uint8_t> out;
    void u16(uint16_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
    void u32(uint32_t v)
    {
        out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    void pad_to(uint32_t offset) { out.resize(offset, 0); }
    uint32_t size() const { return uint32_t(out.size()); }
};

uint32_t align4(uint32_t offset) { return (offset + 3) & ~3u; }

} // namespace

std::vector<uint8_t> make_container(std::vector<uint8_t> const& flat)
{
    uint32_t const load = KERNEL_LOAD_ADDR;
    uint32_t const size = uint32_t(flat.size());

    // "loader.bin" gives _binary_loader_bin_start and so on.
    std::string stem = std::string("_binary_") + flat_image_name;
    std::replace(stem.begin(), stem.end(), '.', '_');
    string_table strtab;
    uint32_t const name_startup = strtab.add("startup");
    uint32_t const name_size = strtab.add(stem + "_size");
    uint32_t const name_start = strtab.add(stem + "_start");
    uint32_t const name_end = strtab.add(stem + "_end");
    string_table shstrtab;
    uint32_t const sh_symtab = shstrtab.add(".symtab");
    uint32_t const sh_strtab = shstrtab.add(".strtab");
    uint32_t const sh_shstrtab = shstrtab.add(".shstrtab");
    uint32_t const sh_text = shstrtab.add(".text");

    // Section indexes, in the order of the section header table below.
    enum : uint16_t {
        no_section,
        text_index,
        symtab_index,
        strtab_index,
        shstrtab_index,
        sections
    };
    constexpr uint32_t symbol_count = 6, first_global = 2;

    uint32_t const symtab_offset = align4(text_offset + size);
    uint32_t const symtab_size = symbol_count * sizeof(Elf32_Sym);
    uint32_t const strtab_offset = symtab_offset + symtab_size;
    uint32_t const shstrtab_offset = strtab_offset + uint32_t(strtab.text.size());
    uint32_t const shoff = align4(shstrtab_offset + uint32_t(shstrtab.text.size()));

    writer w;
    w.out = {ELFMAG0,    ELFMAG1,     ELFMAG2,    ELFMAG3,
             ELFCLASS32, ELFDATA2LSB, EV_CURRENT, ELFOSABI_SYSV};
    w.pad_to(EI_NIDENT);
    w.u16(ET_EXEC);
    w.u16(EM_MIPS);
    w.u32(EV_CURRENT);
    w.u32(load);
    w.u32(sizeof(Elf32_Ehdr));
    w.u32(shoff);
    w.u32(0);
    w.u16(sizeof(Elf32_Ehdr));
    w.u16(sizeof(Elf32_Phdr));
    w.u16(1);
    w.u16(sizeof(Elf32_Shdr));
    w.u16(sections);
    w.u16(shstrtab_index);

    w.u32(PT_LOAD);
    w.u32(text_offset);
    w.u32(load);
    w.u32(load);
    w.u32(size);
    w.u32(size);
    w.u32(PF_R | PF_X);
    w.u32(segment_align);

    w.pad_to(text_offset);
    w.out.insert(w.out.end(), flat.begin(), flat.end());
    w.pad_to(symtab_offset);

    auto symbol = [&](uint32_t name, uint32_t value, uint8_t info, uint16_t section) {
        w.u32(name);
        w.u32(value);
        w.u32(0);
        w.out.push_back(info);
        w.out.push_back(STV_DEFAULT);
        w.u16(section);
    };
    symbol(0, 0, ELF32_ST_INFO(STB_LOCAL, STT_NOTYPE), SHN_UNDEF);
    symbol(0, load, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), text_index);
    symbol(name_startup, load, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), text_index);
    symbol(name_size, size, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS);
    symbol(name_start, load, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), text_index);
    symbol(name_end, load + size, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), text_index);

    w.out.insert(w.out.end(), strtab.text.begin(), strtab.text.end());
    w.out.insert(w.out.end(), shstrtab.text.begin(), shstrtab.text.end());
    w.pad_to(shoff);

    auto section = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t addr, uint32_t offset,
                       uint32_t bytes, uint32_t link, uint32_t info, uint32_t align,
                       uint32_t entsize) {
        for (uint32_t v : {name, type, flags, addr, offset, bytes, link, info, align, entsize})
            w.u32(v);
    };
    section(0, SHT_NULL, 0, 0, 0, 0, 0, 0, 0, 0);
    section(sh_text, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, load, text_offset, size, 0, 0, 1, 0);
    section(sh_symtab, SHT_SYMTAB, 0, 0, symtab_offset, symtab_size, strtab_index, first_global, 4,
            sizeof(Elf32_Sym));
    section(sh_strtab, SHT_STRTAB, 0, 0, strtab_offset, uint32_t(strtab.text.size()), 0, 0, 1, 0);
    section(sh_shstrtab, SHT_STRTAB, 0, 0, shstrtab_offset, uint32_t(shstrtab.text.size()), 0, 0, 1,
            0);
    return w.out;
}

} // namespace image
