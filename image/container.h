// The boot container the firmware loads: an ELF executable whose one
// read-and-execute segment at the kernel load address holds the flat image.
#pragma once

#include <cstdint>
#include <vector>

namespace image {

// The flat image's file name; the container's _binary_ symbols come from it.
inline constexpr char flat_image_name[] = "loader.bin";

std::vector<uint8_t> make_container(std::vector<uint8_t> const& flat);

} // namespace image
