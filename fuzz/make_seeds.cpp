// Writes the fuzzer's starting corpus into the folder given: streams of
// every kind of symbol from the crafted-stream writer, and one from the SDK's
// encoder, each in the fuzzer's layout (properties, size, stream).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include "LzmaEnc.h"
}
#include "lzma_stream.h"

namespace {

using lzma_stream::bytes;
using lzma_stream::writer;

// Builds each seed in memory and writes it to its own file, with a failure ending the program at
// once. Hand-made streams come from a chain of writer calls, whose produced bytes also give the
// size field; the last seed runs sample text through the SDK encoder instead. The properties given
// to save must match those the stream was coded with, since the seed's first byte is the only
// record of them.
void save(std::string const& folder, std::string const& name, unsigned lc, unsigned lp,
          unsigned pb, uint32_t size, bytes const& stream)
{
    // For lc 3, lp 0, pb 2 the first byte is 93. Only the low 16 bits of the size are stored, low
    // byte first, so a seed must decode to less than 65536 bytes.
    bytes seed{uint8_t(lc + 9 * lp + 45 * pb), uint8_t(size), uint8_t(size >> 8)};
    seed.insert(seed.end(), stream.begin(), stream.end());
    std::string const path = folder + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(seed.data(), 1, seed.size(), file) != seed.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void save(std::string const& folder, std::string const& name, unsigned lc, unsigned lp,
          unsigned pb, writer const& w)
{
    save(folder, name, lc, lp, pb, uint32_t(w.produced().size()), w.finish());
}

void* allocate(void*, size_t size) { return std::malloc(size); }
void release(void*, void* address) { std::free(address); }

bytes sdk_stream(bytes const& data)
{
    ISzAlloc heap = {allocate, release};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.dictSize = 1 << 16;
    props.writeEndMark = 0;
    // Leaves room for data that does not compress: 3000 bytes get 4564.
    bytes out(data.size() + data.size() / 2 + 64);
    SizeT out_size = out.size();
    // The encoder's header goes to its own buffer and is dropped; the seed carries the properties
    // and size itself.
    Byte header[LZMA_PROPS_SIZE];
    SizeT header_size = LZMA_PROPS_SIZE;
    if (LzmaEncode(out.data(), &out_size, data.data(), data.size(), &props, header, &header_size,
                   0, nullptr, &heap, &heap) != SZ_OK) {
        std::fprintf(stderr, "make_seeds: the SDK encoder failed\n");
        std::exit(1);
    }
    out.resize(out_size);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    std::string const folder = argv[1];
    bytes const text = {'a', 'b', 'r', 'a', 'c', 'a', 'd', 'a', 'b', 'r', 'a'};

    save(folder, "literals", 3, 0, 2, writer(3, 0, 2).literals(text));
    save(folder, "matches", 3, 0, 2,
         writer(3, 0, 2).literals(text).match(7, 4).match(11, 30).short_rep().literal('x').rep(1, 9)
             .rep(2, 3).rep(3, 2).rep(0, 20));
    {
        writer w(0, 2, 0);
        // With 300 bytes of history, the distance of 299 used below stays inside the output.
        for (int i = 0; i < 300; ++i)
            w.literal(uint8_t(i * 37));
        // Slots of every kind: short, reverse-tree footers, direct bits.
        w.match(5, 2).match(100, 12).match(260, 40).match(299, 273).rep(1, 100);
        save(folder, "distances", 0, 2, 0, w);
    }
    save(folder, "end_marker", 8, 0, 4, writer(8, 0, 4).literals(text).match(4, 6).end_marker());
    save(folder, "marker_first", 0, 0, 0, writer(0, 0, 0).end_marker());
    save(folder, "repeat_first", 3, 0, 2, writer(3, 0, 2).short_rep().literals(text));
    // Only 11 bytes exist, so distance 12 points before the start of the output.
    save(folder, "far_match", 3, 0, 2, writer(3, 0, 2).literals(text).match(12, 5));

    bytes data;
    for (int i = 0; i < 3000; ++i)
        data.push_back(uint8_t("the quick brown fox "[i % 20] ^ (i % 97 == 0 ? 1 : 0)));
    save(folder, "sdk", 3, 0, 2, uint32_t(data.size()), sdk_stream(data));
    return 0;
}
