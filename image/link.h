// Links the cross-built loader around a payload, as the build does: the
// payload goes in by .incbin of its own path, so it is never copied and any
// file name works.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace image {

struct linked_loader {
    std::vector<uint8_t> flat; // link_base up to payload_end
    uint32_t link_base, payload_start, payload_end, variable_block, stack_top;
};

// Writes loader.linked.elf and loader.map into `out_dir` and returns the
// flat image cut out of the linked file.  Throws check_failed when the
// toolchain fails or the linked file is not what the linker script makes.
linked_loader link_loader(std::filesystem::path const& payload,
                          std::filesystem::path const& out_dir,
                          std::filesystem::path const& target_dir, std::string const& cross_cc);

} // namespace image
