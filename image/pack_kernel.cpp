// Compresses a raw kernel into the payload the loader reads: the .lzma
// layout with the kernel's real size in the header and no end marker.
//
//   pack_kernel [--lc N] [--lp N] [--pb N] [--fb N] [--mc N] [--dict BYTES] KERNEL PAYLOAD
//
// The defaults were chosen on real kernels: lc 0, lp 2, pb 2 with nice
// length 128 and 128 match-finder cycles gave the smallest payloads among
// those that decode as fast as any.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include "LzmaEnc.h"
}
#include "memory_map.h"

namespace {

void* allocate(void*, size_t size) { return std::malloc(size); }
void release(void*, void* address) { std::free(address); }
ISzAlloc heap = {allocate, release};

[[noreturn]] void refuse(std::string const& line)
{
    std::fprintf(stderr, "loader: %s\n", line.c_str());
    std::exit(1);
}

long option_value(char const* name, char const* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    long const value = std::strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        refuse(std::string("pack_kernel: ") + name + " must be " + std::to_string(low) +
               " to " + std::to_string(high) + ", not " + text);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.lc = 0;
    props.lp = 2;
    props.pb = 2;
    props.fb = 128;
    props.mc = 128;
    props.numThreads = 1;
    long dict = 0;

    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        std::string const name = argv[i];
        if (name == "--lc")
            props.lc = int(option_value("--lc", argv[i + 1], 0, 8));
        else if (name == "--lp")
            props.lp = int(option_value("--lp", argv[i + 1], 0, 4));
        else if (name == "--pb")
            props.pb = int(option_value("--pb", argv[i + 1], 0, 4));
        else if (name == "--fb")
            props.fb = int(option_value("--fb", argv[i + 1], 5, 273));
        else if (name == "--mc")
            props.mc = uint32_t(option_value("--mc", argv[i + 1], 1, 1 << 30));
        else if (name == "--dict")
            dict = option_value("--dict", argv[i + 1], 1 << 12, 1 << 30);
        else
            refuse("pack_kernel: unknown option " + name);
    }
    if (argc - i != 2)
        refuse("usage: pack_kernel [--lc N] [--lp N] [--pb N] [--fb N] [--mc N] [--dict BYTES] "
               "KERNEL PAYLOAD");
    std::string const kernel_path = argv[i], payload_path = argv[i + 1];

    std::ifstream in(kernel_path, std::ios::binary);
    if (!in)
        refuse(kernel_path + ": " + std::strerror(errno));
    std::vector<unsigned char> const kernel((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
    if (kernel.empty())
        refuse(kernel_path + ": kernel is empty");
    if (kernel.size() > KERNEL_SIZE_MAX)
        refuse(kernel_path + ": kernel is " + std::to_string(kernel.size()) +
               " bytes, above 33550336, the most that fits between 0x80001000 and the loader "
               "at 0x82000000");

    // The output is the dictionary at boot, so a dictionary as large as the
    // kernel costs the loader nothing.
    props.dictSize = dict ? uint32_t(dict) : std::max<uint32_t>(uint32_t(kernel.size()), 1 << 12);
    props.reduceSize = uint32_t(kernel.size());

    std::vector<unsigned char> payload(13 + kernel.size() + kernel.size() / 2 + (1 << 16));
    SizeT props_size = LZMA_PROPS_SIZE;
    SizeT stream_size = payload.size() - 13;
    SRes const result = LzmaEncode(payload.data() + 13, &stream_size, kernel.data(), kernel.size(),
                                   &props, payload.data(), &props_size, 0, nullptr, &heap, &heap);
    if (result != SZ_OK || props_size != LZMA_PROPS_SIZE)
        refuse(kernel_path + ": LZMA encoder failed (error " + std::to_string(result) + ")");
    uint64_t const size = kernel.size();
    for (int b = 0; b < 8; ++b)
        payload[5 + b] = uint8_t(size >> (8 * b));
    payload.resize(13 + stream_size);

    std::string const part = payload_path + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(payload.data()), std::streamsize(payload.size()));
    out.close();
    if (!out || std::rename(part.c_str(), payload_path.c_str()) != 0) {
        std::remove(part.c_str());
        refuse(payload_path + ": cannot write");
    }
    return 0;
}
