// The kernel decoder (loader/lzma_decode.cpp around the SDK's LzmaDec.c)
// built for this machine under ASan and UBSan, held against the reference
// decoder on every cut of many streams: the ends of the input are where
// the SDK and our rules part ways.  Every buffer is exactly its size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "host/lzma_encoder.h"
#include "lzma_decode.h"
#include "lzma_stream.h"

namespace {

using lzma_stream::bytes;
using lzma_stream::writer;

constexpr uint8_t untouched = 0xA5;

struct props {
    unsigned lc, lp, pb;
};

struct run_result {
    bool ok;
    bytes output; // the whole output buffer after the run
};

run_result run_decoder(bytes const& stream, uint32_t size, props p)
{
    std::unique_ptr<uint8_t[]> input(new uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), input.get());
    std::unique_ptr<uint8_t[]> output(new uint8_t[size]);
    std::memset(output.get(), untouched, size);
    std::unique_ptr<uint32_t[]> workspace(new uint32_t[lzma_cells(p.lc, p.lp)]);
    uint32_t const verdict = lzma_decode(input.get(), uint32_t(stream.size()), output.get(), size,
                                         p.lc, p.lp, p.pb, workspace.get());
    return {verdict == 0, bytes(output.get(), output.get() + size)};
}

// Same verdict and the same bytes as the rules give, nothing else written.
::testing::AssertionResult agrees(bytes const& stream, uint32_t size, props p)
{
    run_result const got = run_decoder(stream, size, p);
    lzma_stream::decoded const want =
        lzma_stream::reference_decode(stream.data(), stream.size(), size, p.lc, p.lp, p.pb);
    bytes expected = want.produced;
    expected.resize(size, untouched);
    if (got.ok != want.ok)
        return ::testing::AssertionFailure()
               << "verdict " << (got.ok ? "success" : "data error") << ", rules say "
               << (want.ok ? "success" : "data error") << " (stream of " << stream.size()
               << " bytes, size " << size << ")";
    if (got.output != expected) {
        size_t at = 0;
        while (got.output[at] == expected[at])
            ++at;
        return ::testing::AssertionFailure()
               << "byte " << at << " is " << int(got.output[at]) << ", rules say "
               << int(expected[at]) << " (" << want.produced.size() << " produced; stream of "
               << stream.size() << " bytes, size " << size << ")";
    }
    return ::testing::AssertionSuccess();
}

// A random mix of every kind of symbol, valid unless `wild`.
writer random_symbols(std::mt19937& random, props p, bool wild)
{
    writer w(p.lc, p.lp, p.pb);
    unsigned const count = 1 + random() % 60;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t const have = uint32_t(w.produced().size());
        unsigned const kind = random() % 8;
        uint32_t const length = random() % 4 ? 2 + random() % 16 : 2 + random() % 272;
        if (have == 0 && !wild)
            w.literal(uint8_t(random()));
        else if (kind < 3)
            w.literal(random() % 3 ? uint8_t('a' + random() % 4) : uint8_t(random()));
        else if (kind == 3)
            w.short_rep();
        else if (kind == 4)
            w.rep(random() % 4, length);
        else
            w.match(1 + random() % (have + (wild ? 2 : 0) + (have == 0)), length);
    }
    if (random() % 4 == 0)
        w.end_marker();
    return w;
}

props random_props(std::mt19937& random)
{
    props p{unsigned(random() % 9), unsigned(random() % 5), unsigned(random() % 5)};
    // Wide literal contexts only cost time here; the encoder test has lc 8.
    if (p.lc > 4)
        p.lc -= 4;
    if (p.lc + p.lp > 4)
        p.lp = 4 - p.lc;
    return p;
}

// Every prefix, the whole stream and the whole stream with garbage after it,
// for the size written, one less, more, and 0.
void check_every_cut(bytes const& stream, uint32_t produced, props p, std::mt19937& random)
{
    for (size_t length = 0; length <= stream.size() + 3; ++length) {
        bytes cut(stream.begin(), stream.begin() + std::min(length, stream.size()));
        while (cut.size() < length)
            cut.push_back(uint8_t(random()));
        for (uint32_t size : {produced, produced ? produced - 1 : 0u, produced + 7, 0u})
            ASSERT_TRUE(agrees(cut, size, p)) << "cut at " << length;
    }
}

TEST(decode_host, crafted_streams_cut_anywhere)
{
    std::mt19937 random(1);
    for (int round = 0; round < 250; ++round) {
        props const p = random_props(random);
        writer const w = random_symbols(random, p, false);
        bytes const stream = w.finish();
        // The writer and the reference agree before either judges the decoder.
        lzma_stream::decoded const whole = lzma_stream::reference_decode(
            stream.data(), stream.size(), uint32_t(w.produced().size()), p.lc, p.lp, p.pb);
        ASSERT_TRUE(whole.ok);
        ASSERT_EQ(whole.produced, w.produced());
        check_every_cut(stream, uint32_t(w.produced().size()), p, random);
    }
}

TEST(decode_host, invalid_symbols_and_corrupt_bytes)
{
    std::mt19937 random(2);
    for (int round = 0; round < 3000; ++round) {
        props const p = random_props(random);
        writer const w = random_symbols(random, p, true);
        bytes stream = w.finish();
        for (unsigned flips = random() % 4; flips; --flips)
            stream[random() % stream.size()] = uint8_t(random());
        uint32_t const produced = uint32_t(w.produced().size());
        for (uint32_t size : {produced, produced + 300})
            ASSERT_TRUE(agrees(stream, size, p)) << "round " << round;
    }
}

// The stream alone, without the payload header.
bytes encode(bytes const& data, props p)
{
    host::lzma_settings settings;
    settings.lc = p.lc;
    settings.lp = p.lp;
    settings.pb = p.pb;
    bytes const payload = host::lzma_payload(data, settings);
    return bytes(payload.begin() + payload_header_size, payload.end());
}

bytes sample_data()
{
    std::ifstream in("/usr/mipsel-linux-gnu/lib/libc.so.6", std::ios::binary);
    bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() > 300000)
        data.resize(300000);
    // Without the cross C library: text with repeats, enough for matches of
    // every length and distance.
    std::mt19937 random(3);
    while (data.size() < 100000)
        data.push_back(uint8_t("lzma kernel loader "[random() % 19] + (random() % 50 == 0)));
    return data;
}

TEST(decode_host, encoder_output_and_its_ends)
{
    bytes const data = sample_data();
    std::mt19937 random(4);
    for (props p : {props{3, 0, 2}, props{0, 2, 0}, props{8, 0, 4}, props{1, 2, 2}}) {
        bytes const stream = encode(data, p);
        uint32_t const size = uint32_t(data.size());
        run_result const whole = run_decoder(stream, size, p);
        EXPECT_TRUE(whole.ok);
        EXPECT_EQ(whole.output, data);
        for (size_t drop = 1; drop <= 40; ++drop)
            EXPECT_TRUE(agrees(bytes(stream.begin(), stream.end() - drop), size, p));
        for (int i = 0; i < 20; ++i) {
            bytes corrupt = stream;
            corrupt[5 + random() % (corrupt.size() - 5)] ^= uint8_t(1 + random() % 255);
            EXPECT_TRUE(agrees(corrupt, size, p));
        }
    }
}

} // namespace
