/*
 * Parses a 32-bit little-endian ELF image held in memory into segments, sections and symbols. The
 * constructor does the whole job in order of need: identification, header, program headers,
 * section headers, section names, then the first symbol table. Later steps rely on the bounds that
 * earlier ones established, and a fault throws, so no half-checked object exists. The lookups and
 * contents() work on the stored tables without checking bounds again, and the pointers and spans
 * they return point into the object, which must outlive them.
 */
#include "host/elf_file.h"

#include <elf.h>

#include <cstring>

namespace host {

namespace {

[[noreturn]] void fail(std::string const& what) { throw error("ELF: " + what); }

std::string number(uint64_t value) { return std::to_string(value); }

// Little-endian fields, read byte by byte from bounds already checked.
uint16_t u16(std::vector<uint8_t> const& d, uint64_t at)
{
    return uint16_t(d[at] | d[at + 1] << 8);
}

uint32_t u32(std::vector<uint8_t> const& d, uint64_t at)
{
    // Each byte is widened before the shift because it would otherwise promote to signed int,
    // where 0x80 << 24 does not fit.
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
           uint32_t(d[at + 3]) << 24;
}

// A table of `count` entries of `entry_size` bytes from `offset`.
void check_table(std::vector<uint8_t> const& d, char const* what, uint32_t offset, uint32_t count,
                 uint32_t entry_size, uint32_t expected_size)
{
    if (entry_size != expected_size)
        fail(std::string(what) + " size " + number(entry_size) + ", expected " +
             number(expected_size));
    // The sum is taken in 64 bits, because in 32 an offset of 0xFFFFFFF0 plus one 40-byte entry
    // would wrap to 0x18 and pass.
    if (uint64_t(offset) + uint64_t(count) * entry_size > d.size())
        fail(std::string(what) + "s run past the end of the file (" + number(d.size()) + " bytes)");
}

void check_extent(std::vector<uint8_t> const& d, std::string const& what, uint32_t offset,
                  uint32_t size)
{
    if (uint64_t(offset) + size > d.size())
        fail(what + " needs file bytes up to " + number(uint64_t(offset) + size) + ", file has " +
             number(d.size()));
}

// A NUL-terminated name inside a string table.
std::string name_in(std::vector<uint8_t> const& d, elf_section const& table, uint32_t offset,
                    std::string const& whose)
{
    if (offset == 0)
        return {};
    char const* begin = reinterpret_cast<char const*>(d.data()) + table.offset;
    // The offset test comes first, so the length given to memchr cannot wrap below zero. Finding a
    // NUL inside the table keeps the string built below from running out of it.
    if (offset >= table.size || !std::memchr(begin + offset, 0, table.size - offset))
        fail(whose + " name at offset " + number(offset) + " is not a string of " +
             (table.name.empty() ? "its string table" : table.name) + " (" + number(table.size) +
             " bytes)");
    return begin + offset;
}

} // namespace

bool is_elf(std::span<uint8_t const> data)
{
    return data.size() >= SELFMAG && std::memcmp(data.data(), ELFMAG, SELFMAG) == 0;
}

elf_file::elf_file(std::vector<uint8_t> data) : data_(std::move(data))
{
    auto const& d = data_;
    if (!is_elf(d))
        fail("not an ELF file (bad magic)");
    // The magic vouches for four bytes only, so the length is tested before the class byte is
    // read, and a file without one is reported as class 0.
    if (d.size() < EI_NIDENT || d[EI_CLASS] != ELFCLASS32)
        fail("not a 32-bit ELF file (class " + number(d.size() > EI_CLASS ? d[EI_CLASS] : 0) + ")");
    if (d[EI_DATA] != ELFDATA2LSB)
        fail("not a little-endian ELF file");
    if (d.size() < sizeof(Elf32_Ehdr))
        fail("file is " + number(d.size()) + " bytes, too short for the ELF header");

    type_ = u16(d, 16);
    machine_ = u16(d, 18);
    entry_ = u32(d, 24);
    uint32_t const phoff = u32(d, 28), shoff = u32(d, 32);
    flags_ = u32(d, 36);
    uint16_t const phentsize = u16(d, 42), phnum = u16(d, 44);
    uint16_t const shentsize = u16(d, 46), shnum = u16(d, 48), shstrndx = u16(d, 50);

    // A file without program headers may leave their offset and entry size at zero, so these are
    // checked only when there is a table.
    if (phnum != 0)
        check_table(d, "program header", phoff, phnum, phentsize, sizeof(Elf32_Phdr));
    for (uint32_t i = 0; i < phnum; ++i) {
        uint64_t const at = phoff + uint64_t(i) * sizeof(Elf32_Phdr);
        elf_segment const s{u32(d, at),      u32(d, at + 4),  u32(d, at + 8),  u32(d, at + 12),
                            u32(d, at + 16), u32(d, at + 20), u32(d, at + 24), u32(d, at + 28)};
        check_extent(d, "segment " + number(i), s.offset, s.file_size);
        if (s.type == PT_LOAD && s.file_size > s.memory_size)
            fail("segment " + number(i) + " has more file bytes than memory bytes");
        segments_.push_back(s);
    }

    if (shnum != 0)
        check_table(d, "section header", shoff, shnum, shentsize, sizeof(Elf32_Shdr));
    std::vector<uint32_t> name_offsets;
    for (uint32_t i = 0; i < shnum; ++i) {
        uint64_t const at = shoff + uint64_t(i) * sizeof(Elf32_Shdr);
        // The name stays empty for now: the table that holds the names is itself a section and may
        // come later in this loop.
        elf_section const s{{},
                            u32(d, at + 4),
                            u32(d, at + 8),
                            u32(d, at + 12),
                            u32(d, at + 16),
                            u32(d, at + 20),
                            u32(d, at + 24),
                            u32(d, at + 28),
                            u32(d, at + 32),
                            u32(d, at + 36)};
        // A SHT_NOBITS section has a size in memory but no bytes in the file, so its extent may
        // lie past the end.
        if (s.type != SHT_NOBITS)
            check_extent(d, "section " + number(i), s.offset, s.size);
        name_offsets.push_back(u32(d, at));
        sections_.push_back(s);
    }
    if (shstrndx != SHN_UNDEF) {
        if (shstrndx >= sections_.size() || sections_[shstrndx].type != SHT_STRTAB)
            fail("section-name table index " + number(shstrndx) + " is not a string table");
        // A copy, because the loop names this section too; through a reference, the table's name
        // in the error text would change partway.
        elf_section const names = sections_[shstrndx];
        for (size_t i = 0; i < sections_.size(); ++i)
            sections_[i].name = name_in(d, names, name_offsets[i], "section " + number(i) + "'s");
    }

    for (auto const& table : sections_) {
        if (table.type != SHT_SYMTAB)
            continue;
        if (table.entry_size != sizeof(Elf32_Sym) || table.size % sizeof(Elf32_Sym) != 0)
            fail("symbol table entries of " + number(table.entry_size) + " bytes in " +
                 number(table.size) + ", expected 16 each");
        if (table.link >= sections_.size() || sections_[table.link].type != SHT_STRTAB)
            fail("symbol table's string table, section " + number(table.link) +
                 ", is not a string table");
        elf_section const& strings = sections_[table.link];
        for (uint32_t at = table.offset; at < table.offset + table.size; at += sizeof(Elf32_Sym)) {
            // One byte packs two fields: 0x12 gives binding 1 from the high four bits and type 2
            // from the low four.
            uint8_t const info = d[at + 12];
            symbols_.push_back(
                {name_in(d, strings, u32(d, at), "symbol " + number(symbols_.size()) + "'s"),
                 u32(d, at + 4), u32(d, at + 8), uint8_t(ELF32_ST_BIND(info)),
                 uint8_t(ELF32_ST_TYPE(info)), u16(d, at + 14)});
        }
        break;
    }
}

elf_section const* elf_file::section(std::string_view name) const
{
    for (auto const& s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Undefined entries are passed over and the first definition wins. The result is optional because
// 0 is a legitimate symbol value.
std::optional<uint32_t> elf_file::symbol_value(std::string_view name) const
{
    for (auto const& s : symbols_)
        if (s.name == name && s.section != SHN_UNDEF)
            return s.value;
    return std::nullopt;
}

// The segment must come from this object: the constructor checked its bounds against this data_,
// and they are not checked again here.
std::span<uint8_t const> elf_file::contents(elf_segment const& segment) const
{
    return {data_.data() + segment.offset, segment.file_size};
}

std::span<uint8_t const> elf_file::contents(elf_section const& section) const
{
    if (section.type == SHT_NOBITS)
        return {};
    return {data_.data() + section.offset, section.size};
}

} // namespace host
