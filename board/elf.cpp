// ELF reading for the firmware-style loader and for symbol look-ups. Every
// offset in the file is checked before use: the images under test may be
// hostile or truncated.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "board.h"

namespace board {

namespace {

// The value is copied out with memcpy because a file offset need not be aligned for T, so a cast
// pointer would not do. The bytes are taken as stored, which fits the little-endian files accepted
// here only on a little-endian host.
template <typename T>
T read_at(const std::vector<uint8_t>& bytes, uint64_t offset, const char* what) {
    // The sum is 64-bit, and callers build offsets from 32-bit file fields, so it cannot wrap. A
    // 40-byte section header at offset 100 needs a file of at least 140 bytes.
    if (offset + sizeof(T) > bytes.size())
        throw error("ELF: " + std::string(what) + " at file offset " + std::to_string(offset) +
                    " runs past the end of the file (" + std::to_string(bytes.size()) + " bytes)");
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

Elf32_Ehdr read_header(const std::vector<uint8_t>& bytes) {
    // The length test must come first: it covers the memcmp and the two identification bytes
    // indexed below. The full header size is tested later, so a short file of the wrong class is
    // still reported as such.
    if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        throw error("ELF: not an ELF file (bad magic)");
    if (bytes[EI_CLASS] != ELFCLASS32)
        throw error("ELF: not a 32-bit ELF file (class " + std::to_string(bytes[EI_CLASS]) + ")");
    if (bytes[EI_DATA] != ELFDATA2LSB)
        throw error("ELF: not a little-endian ELF file");
    if (bytes.size() < sizeof(Elf32_Ehdr))
        throw error("ELF: file is " + std::to_string(bytes.size()) +
                    " bytes, too short for the ELF header");
    auto header = read_at<Elf32_Ehdr>(bytes, 0, "header");
    if (header.e_machine != EM_MIPS)
        throw error("ELF: not a MIPS file (machine " + std::to_string(header.e_machine) + ")");
    return header;
}

// Empty when the file has no usable section table.
std::vector<Elf32_Shdr> read_sections(const std::vector<uint8_t>& bytes, const Elf32_Ehdr& header) {
    std::vector<Elf32_Shdr> sections;
    // A missing or odd table is no error here. parse_elf then takes its code ranges from the
    // segments, while the symbols constructor finds no .symtab and throws.
    if (header.e_shnum == 0 || header.e_shentsize != sizeof(Elf32_Shdr))
        return sections;
    // Widened before adding: an e_shoff of 0xFFFFFFF0 with one 40-byte entry gives 0x100000018,
    // where a 32-bit sum would wrap to 0x18 and pass.
    if (uint64_t(header.e_shoff) + uint64_t(header.e_shnum) * sizeof(Elf32_Shdr) > bytes.size())
        return sections;
    for (unsigned i = 0; i < header.e_shnum; ++i)
        sections.push_back(read_at<Elf32_Shdr>(bytes, header.e_shoff + i * sizeof(Elf32_Shdr),
                                               "section header"));
    return sections;
}

} // namespace

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw error("cannot open " + path);
    try {
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration. An empty file gives an empty vector, which read_header later
        // rejects.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.bad())
            return bytes;
    } catch (const std::exception&) {
        // A directory opens but cannot be read.
    }
    throw error("cannot read " + path);
}

// Segments are returned as offsets into bytes, not as copies, so a caller needs the same vector to
// load them. Addresses are used as linked, with no relocation, hence the insistence on ET_EXEC.
elf_file parse_elf(const std::vector<uint8_t>& bytes) {
    auto header = read_header(bytes);
    if (header.e_type != ET_EXEC)
        throw error("ELF: not an executable (type " + std::to_string(header.e_type) + ")");
    if (header.e_phnum == 0)
        throw error("ELF: no program headers");
    if (header.e_phentsize != sizeof(Elf32_Phdr))
        throw error("ELF: program header size " + std::to_string(header.e_phentsize) +
                    ", expected " + std::to_string(sizeof(Elf32_Phdr)));
    if (uint64_t(header.e_phoff) + uint64_t(header.e_phnum) * sizeof(Elf32_Phdr) > bytes.size())
        throw error("ELF: program headers run past the end of the file (" +
                    std::to_string(bytes.size()) + " bytes)");

    elf_file file;
    file.entry = header.e_entry;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        auto ph = read_at<Elf32_Phdr>(bytes, header.e_phoff + i * sizeof(Elf32_Phdr),
                                      "program header");
        if (ph.p_type != PT_LOAD)
            continue;
        // The number counts program headers of all types, including those skipped above.
        std::string name = "ELF: segment " + std::to_string(i);
        if (uint64_t(ph.p_offset) + ph.p_filesz > bytes.size())
            throw error(name + " needs file bytes up to " +
                        std::to_string(uint64_t(ph.p_offset) + ph.p_filesz) + ", file has " +
                        std::to_string(bytes.size()));
        // load_elf zero-fills memory_size - file_size bytes; that unsigned difference would wrap
        // to a huge length if this check were dropped.
        if (ph.p_filesz > ph.p_memsz)
            throw error(name + " has more file bytes than memory bytes");
        file.segments.push_back({ph.p_vaddr, ph.p_offset, ph.p_filesz, ph.p_memsz, ph.p_flags});
    }
    if (file.segments.empty())
        throw error("ELF: no loadable segment");

    // Code ranges are half-open. Sections are preferred because an executable segment can also
    // hold read-only data.
    for (const auto& section : read_sections(bytes, header))
        if ((section.sh_flags & SHF_EXECINSTR) && (section.sh_flags & SHF_ALLOC) &&
            section.sh_type == SHT_PROGBITS && section.sh_size > 0)
            file.code.push_back({section.sh_addr, section.sh_addr + section.sh_size});
    // Without a matching section, the file-backed part of each executable segment stands in; its
    // zero-filled tail holds no code.
    if (file.code.empty())
        for (const auto& segment : file.segments)
            if (segment.flags & PF_X)
                file.code.push_back({segment.vaddr, segment.vaddr + segment.file_size});
    return file;
}

symbols::symbols(const std::vector<uint8_t>& bytes) {
    auto header = read_header(bytes);
    auto sections = read_sections(bytes, header);
    // Points into sections, so that vector must not change while table is in use.
    const Elf32_Shdr* table = nullptr;
    for (const auto& section : sections)
        if (section.sh_type == SHT_SYMTAB)
            table = &section;
    if (!table)
        throw error("ELF: no .symtab section");
    if (table->sh_link >= sections.size())
        throw error("ELF: .symtab names a missing string table");
    const auto& strings = sections[table->sh_link];
    if (uint64_t(strings.sh_offset) + strings.sh_size > bytes.size() ||
        uint64_t(table->sh_offset) + table->sh_size > bytes.size())
        throw error("ELF: symbol table runs past the end of the file");

    // Counting by whole entries ignores a partial one at the end: a size of 40 gives two 16-byte
    // symbols and leaves 8 bytes unread.
    for (uint32_t at = 0; at + sizeof(Elf32_Sym) <= table->sh_size; at += sizeof(Elf32_Sym)) {
        auto symbol = read_at<Elf32_Sym>(bytes, uint64_t(table->sh_offset) + at, "symbol");
        int type = ELF32_ST_TYPE(symbol.st_info);
        // The bound on st_name also keeps the subtraction in the strnlen call below from wrapping.
        if (symbol.st_name == 0 || symbol.st_name >= strings.sh_size || type == STT_SECTION ||
            type == STT_FILE || symbol.st_shndx == SHN_UNDEF)
            continue;
        const char* begin = reinterpret_cast<const char*>(bytes.data()) + strings.sh_offset;
        const char* name = begin + symbol.st_name;
        // Bounded by the end of the string table, so a last name without a terminating zero is cut
        // there instead of running on.
        size_t length = strnlen(name, strings.sh_size - symbol.st_name);
        std::string text(name, length);
        by_name_.emplace(text, symbol.st_value);
        by_address_.emplace(symbol.st_value, entry{text, symbol.st_size});
    }
}

// Throws for an unknown name, so a returned 0 is a real symbol value and not a failure.
uint32_t symbols::lookup(const std::string& name) const {
    auto found = by_name_.find(name);
    if (found == by_name_.end())
        throw error("symbol " + name + " not found");
    return found->second;
}

std::string symbols::name_at(uint32_t address) const {
    // Prefer a sized symbol that covers the address, else the nearest below.
    auto after = by_address_.upper_bound(address);
    // With f at 0x1000, size 0x20, and an unsized label at 0x1010, address 0x1014 passes over the
    // label and gives f. Address 0x1040 is covered by neither and gives the label. The walk may go
    // down to the first symbol, since a large one far below can still cover the address.
    for (auto it = after; it != by_address_.begin();) {
        --it;
        if (it->second.size != 0 && address < uint64_t(it->first) + it->second.size)
            return it->second.name;
    }
    // Empty when the address lies below every symbol or there are none.
    return after == by_address_.begin() ? std::string() : std::prev(after)->second.name;
}

} // namespace board
