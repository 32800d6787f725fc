// The flat image and the boot container of this build, field by field.
#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory_map.h"
#include "support.h"

namespace {

using test::bytes;

// Each test runs on its own instance of this fixture, so both build outputs and the symbol table
// are loaded again for every test.
struct container_test : ::testing::Test {
    bytes const elf = test::read_file(test::build_path("loader.elf"));
    bytes const flat = test::read_file(test::build_path("loader.bin"));
    board::symbols const linked = test::linked_symbols();

    template <typename T>
    T at(size_t offset) const
    {
        // Copying out of the byte vector works at any offset, where a cast pointer would need
        // alignment. The value keeps the host's byte order, so the field checks hold on a
        // little-endian host, matching ELFDATA2LSB.
        T value;
        EXPECT_LE(offset + sizeof(T), elf.size());
        std::memcpy(&value, elf.data() + offset, sizeof(T));
        return value;
    }
    Elf32_Ehdr header() const { return at<Elf32_Ehdr>(0); }
    Elf32_Shdr section(unsigned index) const
    {
        // The header is parsed again on each call. With 40-byte entries, section 4 starts 160
        // bytes after e_shoff.
        return at<Elf32_Shdr>(header().e_shoff + index * sizeof(Elf32_Shdr));
    }
    std::string string_at(Elf32_Shdr const& table, uint32_t offset) const
    {
        // The string runs from the offset to the next NUL, so offset 0 of a table that begins with
        // NUL gives the empty name.
        return std::string(reinterpret_cast<char const*>(elf.data() + table.sh_offset + offset));
    }
};

TEST_F(container_test, elf_header)
{
    Elf32_Ehdr const h = header();
    // Nine values are given and the other seven of the 16 are zero by initialisation, so the
    // compare also holds the ident padding to zero.
    unsigned char const ident[EI_NIDENT] = {0x7f,        'E',        'L',           'F', ELFCLASS32,
                                            ELFDATA2LSB, EV_CURRENT, ELFOSABI_SYSV, 0};
    EXPECT_EQ(0, std::memcmp(h.e_ident, ident, EI_NIDENT));
    EXPECT_EQ(h.e_type, ET_EXEC);
    EXPECT_EQ(h.e_machine, EM_MIPS);
    EXPECT_EQ(h.e_version, uint32_t(EV_CURRENT));
    EXPECT_EQ(h.e_entry, uint32_t(KERNEL_LOAD_ADDR));
    // 0x34 is 52, the size of the ELF header: the program header follows it with no gap.
    EXPECT_EQ(h.e_phoff, 0x34u);
    EXPECT_EQ(h.e_flags, 0u);
    EXPECT_EQ(h.e_ehsize, 52);
    EXPECT_EQ(h.e_phentsize, 32);
    EXPECT_EQ(h.e_phnum, 1);
    EXPECT_EQ(h.e_shentsize, 40);
    EXPECT_EQ(h.e_shnum, 5);
    EXPECT_EQ(h.e_shstrndx, 4);
    // The section headers end the file, on a 4-byte boundary.
    EXPECT_EQ(h.e_shoff % 4, 0u);
    EXPECT_EQ(h.e_shoff + 5 * 40, elf.size());
}

TEST_F(container_test, one_read_execute_segment_holding_the_flat_image)
{
    auto const p = at<Elf32_Phdr>(0x34);
    EXPECT_EQ(p.p_type, uint32_t(PT_LOAD));
    // ELF wants p_offset and p_vaddr to be congruent modulo p_align, so a new offset, address or
    // alignment has to be checked against the other two.
    EXPECT_EQ(p.p_offset, 0x1000u);
    EXPECT_EQ(p.p_vaddr, uint32_t(KERNEL_LOAD_ADDR));
    EXPECT_EQ(p.p_paddr, uint32_t(KERNEL_LOAD_ADDR));
    EXPECT_EQ(p.p_filesz, flat.size());
    // Equal file and memory sizes mean the segment has no zero-filled tail: the stack and
    // variables that the loader keeps past its image are not described by this container.
    EXPECT_EQ(p.p_memsz, flat.size());
    EXPECT_EQ(p.p_flags, uint32_t(PF_R | PF_X));
    EXPECT_EQ(p.p_align, 0x1000u);
    // 0x54 is 0x34 plus the 32 bytes of the one program header. ASSERT ends the test at the first
    // bad byte instead of reporting thousands.
    for (size_t i = 0x54; i < 0x1000; ++i)
        ASSERT_EQ(elf[i], 0) << "padding byte " << i;
    // This form of std::equal takes no end for its second range, so the bound must be asserted
    // before the compare below reads the container.
    ASSERT_GE(elf.size(), 0x1000 + flat.size());
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), elf.begin() + 0x1000));
}

TEST_F(container_test, five_sections_in_order)
{
    uint32_t const size = uint32_t(flat.size());
    // The symbol table starts at the first multiple of 4 at or after the image end: with size
    // 0x2345 the end 0x3345 rounds up to 0x3348.
    uint32_t const symtab = (0x1000 + size + 3) & ~3u;
    struct expected {
        char const* name;
        // For .symtab, link 3 is the index of .strtab, info 2 is the index of the first symbol
        // that is not local, and 96 bytes are six entries of 16. The offsets after it are plain
        // sums because the three tables lie back to back.
        uint32_t name_offset, type, flags, addr, offset, size, link, info, align, entsize;
    } const table[] = {
        {"", 0, SHT_NULL, 0, 0, 0, 0, 0, 0, 0, 0},
        {".text", 27, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, KERNEL_LOAD_ADDR, 0x1000, size, 0, 0,
         1, 0},
        {".symtab", 1, SHT_SYMTAB, 0, 0, symtab, 96, 3, 2, 4, 16},
        {".strtab", 9, SHT_STRTAB, 0, 0, symtab + 96, 81, 0, 0, 1, 0},
        {".shstrtab", 17, SHT_STRTAB, 0, 0, symtab + 96 + 81, 33, 0, 0, 1, 0},
    };
    Elf32_Shdr const names = section(4);
    for (unsigned i = 0; i < 5; ++i) {
        SCOPED_TRACE(table[i].name);
        Elf32_Shdr const s = section(i);
        EXPECT_EQ(s.sh_name, table[i].name_offset);
        EXPECT_EQ(string_at(names, s.sh_name), table[i].name);
        EXPECT_EQ(s.sh_type, table[i].type);
        EXPECT_EQ(s.sh_flags, table[i].flags);
        EXPECT_EQ(s.sh_addr, table[i].addr);
        EXPECT_EQ(s.sh_offset, table[i].offset);
        EXPECT_EQ(s.sh_size, table[i].size);
        EXPECT_EQ(s.sh_link, table[i].link);
        EXPECT_EQ(s.sh_info, table[i].info);
        EXPECT_EQ(s.sh_addralign, table[i].align);
        EXPECT_EQ(s.sh_entsize, table[i].entsize);
    }
    // The length is passed because the table begins with a NUL, which would otherwise end the
    // string at once. Each name offset is the one before plus the name and its NUL: .symtab at 1
    // takes 8 bytes, so .strtab is at 9.
    std::string const shstrtab(reinterpret_cast<char const*>(elf.data() + names.sh_offset),
                               names.sh_size);
    EXPECT_EQ(shstrtab, std::string("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33));
    Elf32_Shdr const strings = section(3);
    std::string const strtab(reinterpret_cast<char const*>(elf.data() + strings.sh_offset),
                             strings.sh_size);
    EXPECT_EQ(strtab, std::string("\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start"
                                  "\0_binary_loader_bin_end\0",
                                  81));
    // Zero bytes fill up to the section header table.
    for (uint32_t i = names.sh_offset + names.sh_size; i < header().e_shoff; ++i)
        EXPECT_EQ(elf[i], 0);
}

TEST_F(container_test, six_symbols_in_order)
{
    uint32_t const size = uint32_t(flat.size());
    struct expected {
        char const* name;
        uint32_t name_offset, value;
        // The binding sits in the high four bits and the type in the low four, so an untyped
        // global is 0x10. The two locals must come first to agree with the info value 2 of
        // .symtab.
        unsigned char info;
        // Section 1 is .text. The size symbol is SHN_ABS because its value is a byte count, which
        // must not change when a linker moves .text.
        uint16_t section;
    } const table[] = {
        {"", 0, 0, ELF32_ST_INFO(STB_LOCAL, STT_NOTYPE), SHN_UNDEF},
        {"", 0, KERNEL_LOAD_ADDR, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), 1},
        {"startup", 1, KERNEL_LOAD_ADDR, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1},
        {"_binary_loader_bin_size", 9, size, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS},
        {"_binary_loader_bin_start", 33, KERNEL_LOAD_ADDR, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE),
         1},
        {"_binary_loader_bin_end", 58, KERNEL_LOAD_ADDR + size,
         ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1},
    };
    Elf32_Shdr const symtab = section(2), strings = section(3);
    for (unsigned i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto const s = at<Elf32_Sym>(symtab.sh_offset + i * sizeof(Elf32_Sym));
        EXPECT_EQ(s.st_name, table[i].name_offset);
        EXPECT_EQ(string_at(strings, s.st_name), table[i].name);
        EXPECT_EQ(s.st_value, table[i].value);
        EXPECT_EQ(s.st_size, 0u);
        EXPECT_EQ(s.st_info, table[i].info);
        EXPECT_EQ(s.st_other, STV_DEFAULT);
        EXPECT_EQ(s.st_shndx, table[i].section);
    }
}

// The flat image against the linked loader it came from.
TEST_F(container_test, flat_image_is_the_linked_layout)
{
    uint32_t const base = linked.lookup("link_base");
    EXPECT_EQ(base, uint32_t(LINK_BASE));
    EXPECT_EQ(linked.lookup("startup"), base);
    EXPECT_EQ(linked.lookup("payload_end") - base, flat.size());

    bytes const payload = test::read_file(test::build_path("kernel.lzma"));
    uint32_t const payload_start = linked.lookup("payload_start");
    EXPECT_EQ(payload_start % 4, 0u);
    // The payload is the last thing in the image, with no fill after it.
    EXPECT_EQ(payload_start - base + payload.size(), flat.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), flat.begin() + (payload_start - base)));

    // variable_block: the first 32-byte boundary at or after the image end.
    uint32_t const image_end = base + uint32_t(flat.size());
    uint32_t const variable_block = linked.lookup("variable_block");
    // An image end of 0x1234 gives the sum 0x1253, masked down to 0x1240; an end already on a
    // boundary stays where it is.
    EXPECT_EQ(variable_block, (image_end + 31) & ~31u);
    EXPECT_EQ(linked.lookup("payload_cursor"), variable_block);
    EXPECT_EQ(linked.lookup("decoder_state"), variable_block + 8);
    EXPECT_EQ(linked.lookup("kernel_size"), variable_block + 24);
    EXPECT_EQ(linked.lookup("kernel_load_addr"), variable_block + 28);
    // The 8192 bytes of stack lie between the 32-byte block and stack_top. A MIPS stack grows
    // down, so the workspace can begin at the same address and extend upwards.
    EXPECT_EQ(linked.lookup("stack_top"), variable_block + 32 + 8192);
    EXPECT_EQ(linked.lookup("decoder_workspace"), linked.lookup("stack_top"));

    // Every loaded byte of the linked loader is in the flat image at its
    // offset from the link base; startup comes first.
    bytes const linked_file = test::read_file(test::build_path("loader.linked.elf"));
    board::elf_file const elf_layout = board::parse_elf(linked_file);
    // Without a segment the loop below would check nothing and still pass.
    ASSERT_FALSE(elf_layout.segments.empty());
    for (auto const& segment : elf_layout.segments) {
        // The address is compared first because vaddr - base is unsigned and would wrap for a
        // segment below the base. The next assertion then keeps the compare inside the flat image.
        ASSERT_GE(segment.vaddr, base);
        ASSERT_LE(segment.vaddr - base + segment.file_size, flat.size());
        EXPECT_TRUE(std::equal(linked_file.begin() + segment.offset,
                               linked_file.begin() + segment.offset + segment.file_size,
                               flat.begin() + (segment.vaddr - base)));
    }
    EXPECT_EQ(elf_layout.entry, base);
}

TEST_F(container_test, routines_and_layout_names_are_symbols)
{
    // A missing name shows up as an exception from lookup, so renaming a routine or layout symbol
    // in the loader needs the same change here.
    for (char const* name : {"startup",           "boot_kernel",       "system_halt",
                             "console_printf",    "lp_Print",          "console_write",
                             "uart_put_char",     "format_number",     "read_payload_header",
                             "payload_next_byte", "decompress_kernel", "payload_start",
                             "payload_end",       "variable_block",    "stack_top",
                             "decoder_workspace", "payload_cursor",    "decoder_state",
                             "kernel_size",       "kernel_load_addr",  "link_base"})
        EXPECT_NO_THROW(linked.lookup(name)) << name;
    EXPECT_TRUE(test::read_text(test::build_path("loader.map")).find("boot_kernel") !=
                std::string::npos);
}

} // namespace
