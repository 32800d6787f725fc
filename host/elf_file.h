// The one reader of 32-bit little-endian ELF files: the board's firmware
// loader, the image tool, the benchmark and the kernel check all read
// through it.  Every offset, size and count is checked against the file
// before use, and a fault is an error that names the field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"

namespace host {

struct elf_segment {
    uint32_t type, offset, vaddr, paddr, file_size, memory_size, flags, align;
};

struct elf_section {
    std::string name;
    uint32_t type, flags, address, offset, size, link, info, align, entry_size;
};

struct elf_symbol {
    std::string name;
    uint32_t value, size;
    uint8_t binding, type;
    uint16_t section;
};

// The four identification bytes, whatever follows them.
bool is_elf(std::span<uint8_t const> data);

class elf_file {
public:
    // Throws host::error naming what is wrong, prefixed "ELF: ".
    explicit elf_file(std::vector<uint8_t> data);

    uint16_t type() const { return type_; }
    uint16_t machine() const { return machine_; }
    uint32_t entry() const { return entry_; }
    uint32_t flags() const { return flags_; }
    std::vector<elf_segment> const& segments() const { return segments_; }
    std::vector<elf_section> const& sections() const { return sections_; }
    // Those of the first symbol table, in its order; none without one.
    std::vector<elf_symbol> const& symbols() const { return symbols_; }

    elf_section const* section(std::string_view name) const;
    std::optional<uint32_t> symbol_value(std::string_view name) const;

    // The file bytes behind a segment or a section (none for SHT_NOBITS).
    std::span<uint8_t const> contents(elf_segment const& segment) const;
    std::span<uint8_t const> contents(elf_section const& section) const;
    std::vector<uint8_t> const& data() const { return data_; }

private:
    std::vector<uint8_t> data_;
    uint16_t type_ = 0, machine_ = 0;
    uint32_t entry_ = 0, flags_ = 0;
    std::vector<elf_segment> segments_;
    std::vector<elf_section> sections_;
    std::vector<elf_symbol> symbols_;
};

} // namespace host
