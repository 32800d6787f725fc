// What the image build refuses before anything goes into an image: a
// kernel or payload that could not boot.  A refusal is a host::error whose
// text is one line, "<file>: <fault>", with the fix where there is one, for
// the tool to print after "loader: ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/error.h"

namespace image {

using check_failed = host::error;
using bytes = std::vector<uint8_t>;

// A raw kernel binary that fits the kernel area: not empty, not an ELF file,
// not a compressed or wrapped format.
void check_kernel(std::filesystem::path const& path, bytes const& kernel);

// What the header of an accepted payload says.
struct payload_header {
    uint32_t lc, lp, pb;
    uint32_t kernel_size;
};

// A payload in the .lzma layout, with a header the loader accepts and a
// kernel size that fits.
payload_header check_payload_header(std::filesystem::path const& path, bytes const& payload);

// The payload's stream, which the loader's own decoder, under the loader's
// rules, must decode to exactly the size its header announces, with the
// stream used up or ended by one end marker.  The slow check: it runs last.
void check_payload_stream(std::filesystem::path const& path, bytes const& payload,
                          payload_header const& header);

// The image's copied span, loaded at the kernel load address, must end at or
// below the link base.
void check_copied_span(std::filesystem::path const& payload_path, uint32_t image_size,
                       uint32_t span);

// "0x82000000"
std::string address(uint32_t value);

} // namespace image
