// libFuzzer target: the loader's decoder (our code around LzmaDec.c) against
// the reference decoder of the tests, on any bytes.  Input: one byte for
// lc/lp/pb, two for the output size, then the stream.  Every buffer is
// exactly as large as it says, so a byte touched outside one stops ASan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lzma_decode.h"
#include "lzma_stream.h"

namespace {

constexpr uint8_t untouched = 0xA5;

std::vector<uint8_t> const& untouched_bytes()
{
    static std::vector<uint8_t> const bytes(1 << 16, untouched);
    return bytes;
}

[[noreturn]] void differ(char const* what, size_t at)
{
    std::fprintf(stderr, "decoder and reference differ: %s at %zu\n", what, at);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t length)
{
    if (length < 3)
        return 0;
    // Every properties byte the loader accepts, lc 8 with lp 4 included.
    auto const [lc, lp, pb] = lzma_split_properties(data[0] % lzma_properties_limit);
    uint32_t const size = data[1] | uint32_t(data[2]) << 8;

    size_t const stream_length = length - 3;
    std::unique_ptr<uint8_t[]> stream(new uint8_t[stream_length]);
    std::memcpy(stream.get(), data + 3, stream_length);
    std::unique_ptr<uint8_t[]> output(new uint8_t[size]);
    std::memset(output.get(), untouched, size);
    std::unique_ptr<uint32_t[]> workspace(new uint32_t[lzma_cells(lc, lp)]);

    uint32_t const verdict = lzma_decode(stream.get(), uint32_t(stream_length), output.get(), size,
                                         lc, lp, pb, workspace.get());
    lzma_stream::decoded const expected =
        lzma_stream::reference_decode(stream.get(), stream_length, size, lc, lp, pb);

    if ((verdict == 0) != expected.ok)
        differ(verdict == 0 ? "success where the rules say data error"
                            : "data error where the rules say success",
               stream_length);
    // memcmp, not a loop: compares in the harness would only slow the search.
    size_t const produced = expected.produced.size();
    if (produced && std::memcmp(output.get(), expected.produced.data(), produced) != 0)
        differ("bytes written", 0);
    if (std::memcmp(output.get() + produced, untouched_bytes().data(), size - produced) != 0)
        differ("byte written past those produced", produced);
    return 0;
}
