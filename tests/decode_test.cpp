// decompress_kernel on the board, cross-built as it boots: crafted streams
// for each outcome rule, written symbol by symbol, with their verdict and
// the exact bytes they leave at 0x80001000; and real encoder output.  Every
// run may store only into the kernel area up to kernel_size, the workspace,
// the stack and the workspace word of the variable block.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lzma_decode.h"
#include "lzma_stream.h"
#include "memory_map.h"
#include "payload.h"
#include "support.h"

namespace {

using lzma_stream::writer;
using test::bytes;

constexpr uint8_t untouched = 0xA5;
constexpr uint32_t untouched_word = 0xA5A5A5A5;
constexpr uint32_t stale_cell = 0xDEADBEEF;
// Bytes checked past the last one that may be written.
constexpr uint32_t guard = 64;

struct props {
    unsigned lc, lp, pb;
};

uint32_t cells_for(props p) { return lzma_cells(p.lc, p.lp); }

struct decode_case {
    std::string name;
    props p;
    bytes stream;
    uint32_t kernel_size;
    bool ok;
    bytes produced; // exactly what lands at 0x80001000
};

// One board for many runs: each run lays out its own stream, variables and
// patterns, so nothing of the run before can pass for this one.
class decoder_board {
public:
    decoder_board() : stream_at_(board_.scratch(8 << 20)) {}

    test::loader_board& board() { return board_; }
    uint32_t block() const { return board_.at("variable_block"); }
    uint32_t workspace() const { return board_.at("stack_top"); }

    struct result {
        board::outcome outcome;
        test::variables after;
    };

    // kernel_size 0xFFFFFFFF is only a limit: then writes are allowed where
    // the produced bytes go.
    result run(bytes const& stream, uint32_t kernel_size, props p, uint32_t produced_limit)
    {
        auto& m = board_.machine();
        m.allow_all_writes();
        m.write(stream_at_, stream.data(), stream.size());
        uint32_t const writable = kernel_size == 0xFFFFFFFF ? produced_limit : kernel_size;
        m.fill(KERNEL_LOAD_ADDR, writable + guard, untouched_word);
        m.fill(workspace(), 4 * (cells_for(p) + 1), stale_cell);
        m.write_words(block(), {uint32_t(stream.size()), stream_at_, p.lc, p.lp, p.pb, 0x13579bdf,
                                kernel_size, KERNEL_LOAD_ADDR});
        m.allow_writes_only(
            {{KERNEL_LOAD_ADDR, KERNEL_LOAD_ADDR + writable},
             {block() + DECODER_STATE_OFFSET + 12, block() + DECODER_STATE_OFFSET + 16},
             {block() + VARIABLE_BLOCK_SIZE, workspace()},
             {workspace(), workspace() + 4 * cells_for(p)}});
        result r{board_.call("decompress_kernel", {}, 4'000'000'000ull), {}};
        m.allow_all_writes();
        r.after = test::read_variables(m, board_.symbols());
        return r;
    }

    // The verdict, the bytes, and everything the routine must leave alone.
    void check(decode_case const& c)
    {
        SCOPED_TRACE(c.name);
        result const r = run(c.stream, c.kernel_size, c.p, uint32_t(c.produced.size()));
        ASSERT_EQ(r.outcome.kind, board::stop_kind::returned) << r.outcome;
        EXPECT_EQ(r.outcome.v0, c.ok ? payload_ok : payload_data_error);
        bytes expected = c.produced;
        uint32_t const writable =
            c.kernel_size == 0xFFFFFFFF ? uint32_t(c.produced.size()) : c.kernel_size;
        expected.resize(writable + guard, untouched);
        EXPECT_EQ(board_.machine().read(KERNEL_LOAD_ADDR, expected.size()), expected);

        EXPECT_EQ(r.after.remaining, c.stream.size());
        EXPECT_EQ(r.after.position, stream_at_);
        EXPECT_EQ(r.after.lc, c.p.lc);
        EXPECT_EQ(r.after.lp, c.p.lp);
        EXPECT_EQ(r.after.pb, c.p.pb);
        EXPECT_EQ(r.after.workspace, workspace());
        EXPECT_EQ(r.after.kernel_size, c.kernel_size);
        EXPECT_EQ(r.after.kernel_load_addr, uint32_t(KERNEL_LOAD_ADDR));
        EXPECT_EQ(board_.machine().read32(workspace() + 4 * cells_for(c.p)), stale_cell)
            << "the cell past the workspace";
    }

private:
    test::loader_board board_;
    uint32_t stream_at_;
};

bytes text(size_t size)
{
    bytes out;
    for (size_t i = 0; i < size; ++i)
        out.push_back(uint8_t("addiu sp,sp,-32; sw ra,28(sp); jal "[i % 35]));
    return out;
}

bytes prefix(bytes const& data, size_t size) { return bytes(data.begin(), data.begin() + size); }

// Literals until the decoder's range after them is below 2^24 (or not).
writer& literals_until(writer& w, bool below_top)
{
    uint8_t byte = 'k';
    do
        w.literal(byte++);
    while (w.range_below_top() != below_top);
    return w;
}

std::vector<decode_case> outcome_cases()
{
    std::vector<decode_case> cases;
    props const p{3, 0, 2};

    cases.push_back({"four stream bytes", p, {0, 0, 0, 0}, 8, false, {}});
    cases.push_back({"four stream bytes at kernel_size 0", p, {0, 0, 0, 0}, 0, false, {}});
    // Range 0xFFFFFFFF after the start: the closing test needs no byte.
    cases.push_back(
        {"five stream bytes at kernel_size 0", p, {0xff, 0xff, 0xff, 0xff, 0xff}, 0, true, {}});

    {
        writer w(p.lc, p.lp, p.pb);
        w.literals(text(40)).match(35, 30).short_rep().rep(1, 9).literal('x').rep(2, 4).rep(3, 3);
        bytes const stream = w.finish();
        uint32_t const size = uint32_t(w.produced().size());
        cases.push_back({"every kind of symbol", p, stream, size, true, w.produced()});

        bytes first = stream;
        first[0] = 0xc3;
        cases.push_back({"any first byte", p, first, size, true, w.produced()});

        bytes garbage = stream;
        for (uint8_t byte : {0x00, 0xff, 0x5d, 0x80, 0x01})
            garbage.push_back(byte);
        cases.push_back({"trailing garbage", p, garbage, size, true, w.produced()});

        cases.push_back(
            {"kernel_size inside the last match", p, stream, 60, true, prefix(w.produced(), 60)});
        cases.push_back({"kernel_size right after the first byte", p, stream, 1, true,
                         prefix(w.produced(), 1)});
    }
    {
        // A match needing a few more bytes than the stream has left.
        writer w(p.lc, p.lp, p.pb);
        w.literals(text(300));
        size_t const cut = w.consumed() + 1;
        w.match(290, 50).literals(text(10));
        cases.push_back({"stream ends inside a long match", p, prefix(w.finish(), cut),
                         uint32_t(w.produced().size()), false, text(300)});
    }
    for (bool below : {true, false}) {
        writer w(p.lc, p.lp, p.pb);
        literals_until(w.literals(text(20)), below);
        bytes const stream = w.finish();
        uint32_t const size = uint32_t(w.produced().size());
        EXPECT_EQ(stream.size(), w.consumed() + below);
        if (below) {
            cases.push_back(
                {"closing byte there, range below 2^24", p, stream, size, true, w.produced()});
            cases.push_back({"only the closing byte missing, range below 2^24", p,
                             prefix(stream, stream.size() - 1), size, false, w.produced()});
            // The last symbol ends within the stream; the next one finds no byte.
            cases.push_back({"stream ends after a literal, range below 2^24, more to come", p,
                             prefix(stream, stream.size() - 1), size + 5, false, w.produced()});
        } else {
            cases.push_back({"stream ends with the last symbol, range at 2^24 or above", p, stream,
                             size, true, w.produced()});
        }
    }
    {
        // As above with a match as the symbol that ends on the stream's end.
        writer w(p.lc, p.lp, p.pb);
        w.literals(text(50));
        int distance = 1;
        do {
            writer next = w;
            next.match(uint32_t(distance++ % 40 + 1), 20);
            if (next.range_below_top()) {
                w = next;
                break;
            }
            w.literal('m');
        } while (true);
        bytes const stream = w.finish();
        cases.push_back({"stream ends after a match, range below 2^24, more to come", p,
                         prefix(stream, stream.size() - 1), uint32_t(w.produced().size() + 9),
                         false, w.produced()});
    }
    {
        writer w(p.lc, p.lp, p.pb);
        w.literals(text(30)).match(12, 40).end_marker();
        bytes const stream = w.finish();
        cases.push_back({"end marker before kernel_size", p, stream, 500, true, w.produced()});
        cases.push_back(
            {"end marker, kernel_size all ones", p, stream, 0xFFFFFFFF, true, w.produced()});
        // The SDK wants the code register at 0 after a marker; the rules do not.
        bytes nudged = stream;
        nudged.back() ^= 0x01;
        cases.push_back({"end marker, code register not 0", p, nudged, 500, true, w.produced()});
        cases.push_back({"end marker past kernel_size is never read", p, stream,
                         uint32_t(w.produced().size()), true, w.produced()});
    }
    {
        writer w(p.lc, p.lp, p.pb);
        w.end_marker();
        cases.push_back({"end marker first", p, w.finish(), 100, true, {}});
    }
    {
        writer w(p.lc, p.lp, p.pb);
        w.match(1, 2).literals(text(4));
        cases.push_back({"match before the first byte", p, w.finish(), 100, false, {}});
    }
    {
        writer w(p.lc, p.lp, p.pb);
        w.short_rep().literals(text(4));
        cases.push_back({"short repeat before the first byte", p, w.finish(), 100, false, {}});
    }
    {
        writer w(p.lc, p.lp, p.pb);
        w.literals(text(5)).match(6, 2).literals(text(3));
        cases.push_back(
            {"distance one past the bytes produced", p, w.finish(), 100, false, text(5)});
    }
    {
        writer w(p.lc, p.lp, p.pb);
        w.literals(text(5)).match(5, 7).literals(text(3));
        cases.push_back({"distance of all the bytes produced", p, w.finish(),
                         uint32_t(w.produced().size()), true, w.produced()});
    }
    {
        // Far beyond the SDK's smallest dictionary, which a header size of 0
        // would give it: only the bytes produced bound a distance.
        writer w(p.lc, p.lp, p.pb);
        bytes data = text(6000);
        data[3] = 0x99;
        w.literals(data).match(5997, 3).match(4097, 8);
        cases.push_back({"distances past 4096", p, w.finish(), uint32_t(w.produced().size()), true,
                         w.produced()});
    }
    {
        props const wide{8, 4, 4};
        writer w(wide.lc, wide.lp, wide.pb);
        bytes data = text(200);
        for (int i = 0; i < 64; ++i)
            data.push_back(uint8_t(i * 73));
        w.literals(data).match(100, 60).rep(1, 20).short_rep().literals(text(17));
        cases.push_back({"lc 8, lp 4, pb 4", wide, w.finish(), uint32_t(w.produced().size()), true,
                         w.produced()});
    }

    // The cases themselves, checked against the rules' own decoder.
    for (auto const& c : cases) {
        auto const rules = lzma_stream::reference_decode(c.stream.data(), c.stream.size(),
                                                         c.kernel_size, c.p.lc, c.p.lp, c.p.pb);
        EXPECT_EQ(rules.ok, c.ok) << c.name;
        EXPECT_EQ(rules.produced, c.produced) << c.name;
    }
    return cases;
}

TEST(decompress_kernel, outcome_rules)
{
    decoder_board b;
    for (auto const& c : outcome_cases())
        b.check(c);
}

// Before the first symbol every cell is 0x400, and the next one is not touched.
TEST(decompress_kernel, workspace_set_before_decoding)
{
    decoder_board b;
    for (props p : {props{0, 0, 0}, props{3, 0, 2}, props{8, 4, 4}}) {
        SCOPED_TRACE(p.lc + 9 * p.lp + 45 * p.pb);
        auto const r = b.run({0, 0, 0, 0, 0}, 0, p, 0);
        ASSERT_EQ(r.outcome.kind, board::stop_kind::returned) << r.outcome;
        EXPECT_EQ(r.outcome.v0, payload_ok);
        bytes const cells = b.board().machine().read(b.workspace(), 4 * (cells_for(p) + 1));
        size_t wrong = 0;
        for (uint32_t i = 0; i < cells_for(p); ++i)
            wrong += cells[4 * i] != 0x00 || cells[4 * i + 1] != 0x04 || cells[4 * i + 2] != 0 ||
                     cells[4 * i + 3] != 0;
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(b.board().machine().read32(b.workspace() + 4 * cells_for(p)), stale_cell);
    }
}

// Every cut of one stream, the cross-built code against the rules' decoder:
// each cut ends the input at another place inside or between symbols.
TEST(decompress_kernel, every_cut_of_a_stream)
{
    props const p{1, 2, 2};
    writer w(p.lc, p.lp, p.pb);
    w.literals(text(24))
        .match(20, 10)
        .short_rep()
        .match(2, 273)
        .rep(1, 3)
        .literal(0xf0)
        .match(300, 5)
        .rep(3, 2)
        .literals(text(6));
    bytes const stream = w.finish();
    uint32_t const size = uint32_t(w.produced().size());
    decoder_board b;
    for (size_t length = 0; length <= stream.size(); ++length) {
        bytes const cut = prefix(stream, length);
        auto const rules =
            lzma_stream::reference_decode(cut.data(), cut.size(), size, p.lc, p.lp, p.pb);
        b.check({"cut at " + std::to_string(length), p, cut, size, rules.ok, rules.produced});
    }
}

// A few MB of real MIPS code through pack_kernel, as the image build packs a
// kernel, decoded on the board to the same bytes.
TEST(decompress_kernel, real_mips_code)
{
    test::temp_dir dir;
    std::string objcopy = CROSS_CC;
    objcopy.replace(objcopy.rfind("gcc"), 3, "objcopy");
    bytes code;
    for (char const* library :
         {"/usr/mipsel-linux-gnu/lib/libc.so.6", "/usr/mipsel-linux-gnu/lib/libstdc++.so.6"}) {
        auto const text_file = dir.path() / "text";
        auto const copied = test::run(
            {objcopy, "-O", "binary", "--only-section=.text", library, text_file.string()});
        ASSERT_EQ(copied.status, 0) << copied.err;
        bytes const part = test::read_file(text_file);
        code.insert(code.end(), part.begin(), part.end());
    }
    ASSERT_GT(code.size(), 2u << 20);
    test::write_file(dir.path() / "kernel", code);
    auto const packed = test::run({PACK_KERNEL_PATH, (dir.path() / "kernel").string(),
                                   (dir.path() / "kernel.lzma").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    bytes const payload = test::read_file(dir.path() / "kernel.lzma");
    uint8_t const properties = payload[0];
    props const p{properties % 9u, properties / 9u % 5u, properties / 45u};

    decoder_board b;
    b.check({"libc and libstdc++ text", p,
             bytes(payload.begin() + payload_header_size, payload.end()), uint32_t(code.size()),
             true, code});
}

} // namespace
