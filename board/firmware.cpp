// What the board's firmware makes of an ELF image: the loadable segments it
// places and the code it will watch.  The file itself is read by the host
// library's ELF reader, which has checked every table against the file.
#include <elf.h>

#include "board.h"
#include "host/elf_file.h"

namespace board {

elf_file parse_elf(std::vector<uint8_t> const& bytes)
{
    host::elf_file const elf(bytes);
    if (elf.machine() != EM_MIPS)
        throw error("ELF: not a MIPS file (machine " + std::to_string(elf.machine()) + ")");
    if (elf.type() != ET_EXEC)
        throw error("ELF: not an executable (type " + std::to_string(elf.type()) + ")");
    if (elf.segments().empty())
        throw error("ELF: no program headers");

    elf_file file;
    file.entry = elf.entry();
    for (auto const& s : elf.segments())
        if (s.type == PT_LOAD)
            file.segments.push_back({s.vaddr, s.offset, s.file_size, s.memory_size, s.flags});
    if (file.segments.empty())
        throw error("ELF: no loadable segment");
    bool entry_loaded = false;
    for (auto const& segment : file.segments)
        entry_loaded =
            entry_loaded || (file.entry >= segment.vaddr &&
                             uint64_t(file.entry) < uint64_t(segment.vaddr) + segment.memory_size);
    // An entry where nothing was loaded would run whatever RAM held.
    if (!entry_loaded)
        throw error("ELF: entry " + hex(file.entry) + " lies outside every loaded segment");

    for (auto const& section : elf.sections())
        if ((section.flags & SHF_EXECINSTR) && (section.flags & SHF_ALLOC) &&
            section.type == SHT_PROGBITS && section.size > 0)
            file.code.push_back({section.address, section.address + section.size});
    if (file.code.empty())
        for (auto const& segment : file.segments)
            if (segment.flags & PF_X)
                file.code.push_back({segment.vaddr, segment.vaddr + segment.file_size});
    return file;
}

} // namespace board
