// Compresses a raw kernel into the payload the loader reads: the .lzma
// layout with the kernel's real size in the header and no end marker.
//
//   pack_kernel [--lc N] [--lp N] [--pb N] [--fb N] [--mc N] [--dict BYTES] KERNEL PAYLOAD
//
// The defaults are the build's (host/lzma_encoder.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "checks.h"
#include "host/file.h"
#include "host/lzma_encoder.h"

namespace {

[[noreturn]] void refuse(std::string const& line)
{
    std::fprintf(stderr, "loader: %s\n", line.c_str());
    std::exit(1);
}

unsigned option_value(std::string const& name, char const* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    long const value = std::strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        refuse("pack_kernel: " + name + " must be " + std::to_string(low) + " to " +
               std::to_string(high) + ", not " + text);
    return unsigned(value);
}

} // namespace

int main(int argc, char** argv)
{
    host::lzma_settings settings;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        std::string const name = argv[i];
        char const* value = argv[i + 1];
        if (name == "--lc")
            settings.lc = option_value(name, value, 0, 8);
        else if (name == "--lp")
            settings.lp = option_value(name, value, 0, 4);
        else if (name == "--pb")
            settings.pb = option_value(name, value, 0, 4);
        else if (name == "--fb")
            settings.nice_length = option_value(name, value, 5, 273);
        else if (name == "--mc")
            settings.match_cycles = option_value(name, value, 1, 1 << 30);
        else if (name == "--dict")
            settings.dictionary = option_value(name, value, 1 << 12, 1 << 30);
        else
            refuse("pack_kernel: unknown option " + name);
    }
    if (argc - i != 2)
        refuse("usage: pack_kernel [--lc N] [--lp N] [--pb N] [--fb N] [--mc N] [--dict BYTES] "
               "KERNEL PAYLOAD");
    std::string const kernel_path = argv[i], payload_path = argv[i + 1];
    try {
        image::bytes const kernel = host::read_file(kernel_path);
        image::check_kernel(kernel_path, kernel);
        host::write_file(payload_path, host::lzma_payload(kernel, settings));
    } catch (host::error const& e) {
        refuse(e.what());
    }
    return 0;
}
