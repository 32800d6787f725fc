// Writes the fuzzer's starting corpus into the folder given: streams of
// every kind of symbol from the crafted-stream writer, and one from the SDK's
// encoder, each in the fuzzer's layout (properties, size, stream).
#include <cstdio>
#include <string>
#include <vector>

#include "host/file.h"
#include "host/lzma_encoder.h"
#include "lzma_decode.h"
#include "lzma_stream.h"

namespace {

using lzma_stream::bytes;
using lzma_stream::writer;

// Packs the header that the fuzzer unpacks: lc 3, lp 0, pb 2 give 3 + 0 + 90 = 93, then the size,
// low byte first. Only 16 bits of the size are kept, so it must stay below 65536; 3000 becomes
// 0xb8, 0x0b.
void save(std::string const& folder, std::string const& name, unsigned lc, unsigned lp, unsigned pb,
          uint32_t size, bytes const& stream)
{
    bytes seed{uint8_t(lc + 9 * lp + 45 * pb), uint8_t(size), uint8_t(size >> 8)};
    seed.insert(seed.end(), stream.begin(), stream.end());
    host::write_file(folder + "/" + name, seed);
}

// Takes the output size from what the writer has produced, so header and stream agree.
void save(std::string const& folder, std::string const& name, unsigned lc, unsigned lp, unsigned pb,
          writer const& w)
{
    save(folder, name, lc, lp, pb, uint32_t(w.produced().size()), w.finish());
}

// The stream alone, as the build's encoder writes it.
bytes sdk_stream(bytes const& data, unsigned lc, unsigned lp, unsigned pb)
{
    host::lzma_settings settings;
    settings.lc = lc;
    settings.lp = lp;
    settings.pb = pb;
    bytes const payload = host::lzma_payload(data, settings);
    // Drops the payload's own header, since save puts the fuzzer's three bytes in its place.
    return bytes(payload.begin() + payload_header_size, payload.end());
}

void write_seeds(std::string const& folder)
{
    bytes const text = {'a', 'b', 'r', 'a', 'c', 'a', 'd', 'a', 'b', 'r', 'a'};

    save(folder, "literals", 3, 0, 2, writer(3, 0, 2).literals(text));
    save(folder, "matches", 3, 0, 2,
         writer(3, 0, 2)
             .literals(text)
             .match(7, 4)
             .match(11, 30)
             .short_rep()
             .literal('x')
             .rep(1, 9)
             .rep(2, 3)
             .rep(3, 2)
             .rep(0, 20));
    {
        writer w(0, 2, 0);
        // The 300 literals give the long distances below, up to 299, enough bytes to reach back
        // to.
        for (int i = 0; i < 300; ++i)
            w.literal(uint8_t(i * 37));
        // Slots of every kind: short, reverse-tree footers, direct bits.
        w.match(5, 2).match(100, 12).match(260, 40).match(299, 273).rep(1, 100);
        save(folder, "distances", 0, 2, 0, w);
    }
    save(folder, "end_marker", 8, 0, 4, writer(8, 0, 4).literals(text).match(4, 6).end_marker());
    save(folder, "marker_first", 0, 0, 0, writer(0, 0, 0).end_marker());
    // Repeats a byte before any has been written, so there is nothing to copy from.
    save(folder, "repeat_first", 3, 0, 2, writer(3, 0, 2).short_rep().literals(text));
    // Reaches back 12 bytes when only 11 exist.
    save(folder, "far_match", 3, 0, 2, writer(3, 0, 2).literals(text).match(12, 5));

    bytes data;
    // A 20-byte phrase over and over, with the lowest bit flipped at each multiple of 97, so that
    // the repeats are broken now and then: the first t becomes u.
    for (int i = 0; i < 3000; ++i)
        data.push_back(uint8_t("the quick brown fox "[i % 20] ^ (i % 97 == 0 ? 1 : 0)));
    save(folder, "sdk", 3, 0, 2, uint32_t(data.size()), sdk_stream(data, 3, 0, 2));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    try {
        write_seeds(argv[1]);
    } catch (host::error const& e) {
        std::fprintf(stderr, "make_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
