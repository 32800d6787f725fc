#include "checks.h"

#include <cstdio>
#include <string>

#include "lzma_decode.h"
#include "memory_map.h"

namespace image {

namespace {

std::string const kernel_area_limit = "the most that fits between " + address(KERNEL_LOAD_ADDR) +
                                      " and the loader at " + address(LINK_BASE);

[[noreturn]] void refuse(std::filesystem::path const& path, std::string const& fault)
{
    throw check_failed(path.string() + ": " + fault);
}

} // namespace

std::string address(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void check_kernel(std::filesystem::path const& path, bytes const& kernel)
{
    if (kernel.empty())
        refuse(path, "kernel is empty");
    if (kernel.size() > KERNEL_SIZE_MAX)
        refuse(path, "kernel is " + std::to_string(kernel.size()) + " bytes, above " +
                         std::to_string(KERNEL_SIZE_MAX) + ", " + kernel_area_limit);
}

void check_payload(std::filesystem::path const& path, bytes const& payload)
{
    if (payload.empty())
        refuse(path, "payload is empty");
    if (payload.size() < payload_header_size)
        refuse(path, "payload is " + std::to_string(payload.size()) + " bytes, shorter than the " +
                         std::to_string(payload_header_size) + "-byte LZMA header");
    unsigned const properties = payload[0];
    if (properties >= lzma_properties_limit)
        refuse(path, "LZMA properties byte " + std::to_string(properties) + " is " +
                         std::to_string(lzma_properties_limit) + " or more, not an LZMA header");
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
        size = size << 8 | payload[payload_size_offset + i];
    if (size == ~uint64_t(0))
        refuse(path, "decoded size is unknown (all ones); the loader needs the kernel's real "
                     "size in the header: build from the raw kernel with -DKERNEL=<file>, or "
                     "compress a file (not a pipe) with lzma_alone e");
    if (size == 0)
        refuse(path, "decoded size is 0");
    if (size > KERNEL_SIZE_MAX)
        refuse(path, "decoded size " + std::to_string(size) + " bytes is above " +
                         std::to_string(KERNEL_SIZE_MAX) + ", " + kernel_area_limit);
}

void check_copied_span(std::filesystem::path const& payload_path, uint32_t image_size,
                       uint32_t span)
{
    if (span > KERNEL_SIZE_MAX)
        refuse(payload_path, "image of " + std::to_string(image_size) +
                                 " bytes is too long: its copied span of " + std::to_string(span) +
                                 " bytes, loaded at " + address(KERNEL_LOAD_ADDR) +
                                 ", would reach past the loader's link address " +
                                 address(LINK_BASE) + " (at most " +
                                 std::to_string(KERNEL_SIZE_MAX) + " bytes)");
}

} // namespace image
