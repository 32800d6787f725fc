// What the image build refuses before anything goes into an image: a
// kernel or payload that could not boot.  Each refusal is a check_failed
// whose text is one line, "<file>: <fault>", for the tool to print after
// "loader: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/error.h"

namespace image {

using check_failed = host::error;

using bytes = std::vector<uint8_t>;

// A raw kernel binary that fits the kernel area.
void check_kernel(std::filesystem::path const& path, bytes const& kernel);

// A payload in the .lzma layout the loader reads, holding a kernel that fits.
void check_payload(std::filesystem::path const& path, bytes const& payload);

// The image's copied span, loaded at the kernel load address, must end at or
// below the link base.
void check_copied_span(std::filesystem::path const& payload_path, uint32_t image_size,
                       uint32_t span);

// "0x82000000"
std::string address(uint32_t value);

} // namespace image
