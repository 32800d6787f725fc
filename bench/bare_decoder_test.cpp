// The benchmark's baseline must decode what it is measured on: a wrong decode
// would make every overhead figure meaningless.
#include <gtest/gtest.h>

#include <string>

#include "board.h"
#include "memory_map.h"
#include "support.h"

namespace {

using test::bytes;

// Result of one emulated call: how it stopped with its return value, and the output area together
// with the 64 bytes behind it, which show whether the decoder wrote too far.
struct bare_run {
    board::outcome outcome;
    bytes output;
};

bare_run decode(bytes const& payload, uint32_t size)
{
    bytes const elf = test::read_file(BENCH_TARGET_DIR "/bare_decoder.elf");
    board::symbols const symbols(elf);
    board::machine m;
    m.load_elf(elf);
    // Filled before the call, so that bytes the decoder leaves alone still hold 0x5a afterwards.
    m.fill(KERNEL_LOAD_ADDR, size + 64, 0x5a5a5a5a);
    uint32_t const at = symbols.lookup("bare_payload");
    m.write(at, payload.data(), payload.size());
    bare_run r;
    r.outcome = m.call(symbols.lookup("bare_decode"),
                       {KERNEL_LOAD_ADDR, size, at, uint32_t(payload.size())},
                       symbols.lookup("bare_stack_top") - 16, 1'000'000'000ull);
    r.output = m.read(KERNEL_LOAD_ADDR, size + 64);
    return r;
}

// The widest literal model too: its probabilities must fit the heap.
TEST(bare_decoder, decodes_every_byte_and_no_more)
{
    // With lc 4 and lp 4 the SDK keeps 0x300 << (4 + 4) = 196,608 literal probabilities, taken
    // from bare_heap.
    for (auto const& options : {std::vector<std::string>{}, {"--lc", "4", "--lp", "4"}}) {
        SCOPED_TRACE(options.empty() ? "default" : "lc 4 lp 4");
        bytes const kernel = test::some_code(100000, 4321);
        auto const r = decode(test::pack(kernel, options), uint32_t(kernel.size()));
        ASSERT_EQ(r.outcome.kind, board::stop_kind::returned) << r.outcome;
        EXPECT_EQ(r.outcome.v0, kernel.size());
        EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), r.output.begin()));
        EXPECT_EQ(bytes(r.output.end() - 64, r.output.end()), bytes(64, 0x5a));
    }
}

TEST(bare_decoder, reports_a_truncated_stream)
{
    bytes const kernel = test::some_code(20000, 4321);
    bytes payload = test::pack(kernel);
    // The size passed on is still the whole kernel's, so the input runs out before the output is
    // full.
    payload.resize(payload.size() / 2);
    auto const r = decode(payload, uint32_t(kernel.size()));
    ASSERT_EQ(r.outcome.kind, board::stop_kind::returned) << r.outcome;
    // v0 is a raw register; read as signed, minus an SDK error code falls below zero.
    EXPECT_LT(int32_t(r.outcome.v0), 0);
}

} // namespace
