// Symbol look-ups in a linked image, by name and by address, for the tests,
// the benchmark's profile and the board's reports.
#include <elf.h>

#include <algorithm>

#include "board.h"
#include "host/elf_file.h"
#include "host/file.h"

namespace board {

symbols::symbols(std::vector<uint8_t> const& bytes)
{
    host::elf_file const elf(bytes);
    if (!std::any_of(elf.sections().begin(), elf.sections().end(),
                     [](auto const& s) { return s.type == SHT_SYMTAB; }))
        throw error("ELF: no .symtab section");
    for (auto const& symbol : elf.symbols()) {
        if (symbol.name.empty() || symbol.type == STT_SECTION || symbol.type == STT_FILE ||
            symbol.section == SHN_UNDEF)
            continue;
        by_name_.emplace(symbol.name, symbol.value);
        by_address_.emplace(symbol.value, entry{symbol.name, symbol.size});
    }
}

symbols symbols::from_file(std::string const& path) { return symbols(host::read_file(path)); }

uint32_t symbols::lookup(std::string const& name) const
{
    auto found = by_name_.find(name);
    if (found == by_name_.end())
        throw error("symbol " + name + " not found");
    return found->second;
}

std::string symbols::name_at(uint32_t address) const
{
    // Prefer a sized symbol that covers the address, else the nearest below.
    auto after = by_address_.upper_bound(address);
    for (auto it = after; it != by_address_.begin();) {
        --it;
        if (it->second.size != 0 && address < uint64_t(it->first) + it->second.size)
            return it->second.name;
    }
    return after == by_address_.begin() ? std::string() : std::prev(after)->second.name;
}

} // namespace board
