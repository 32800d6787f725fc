// The benchmark's baseline must decode what it is timed on: a wrong decode
// would make every overhead figure meaningless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "board.h"
#include "memory_map.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes some_code(size_t size)
{
    bytes code(size);
    uint32_t x = 4321;
    for (auto& b : code) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 27); // few distinct values, so matches occur
    }
    return code;
}

bytes pack(bytes const& kernel, std::vector<std::string> const& options = {})
{
    fs::path const dir = fs::temp_directory_path() / ("bare-decoder-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "kernel", std::ios::binary)
        .write(reinterpret_cast<char const*>(kernel.data()), std::streamsize(kernel.size()));
    std::string command = PACK_KERNEL_PATH;
    for (auto const& word : options)
        command += " " + word;
    command += " " + (dir / "kernel").string() + " " + (dir / "payload").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    bytes payload = board::read_file((dir / "payload").string());
    fs::remove_all(dir);
    return payload;
}

struct bare_run {
    board::outcome outcome;
    bytes output;
};

bare_run decode(bytes const& payload, uint32_t size)
{
    bytes const elf = board::read_file(BENCH_TARGET_DIR "/bare_decoder.elf");
    board::symbols const symbols(elf);
    board::machine m;
    m.load_elf(elf);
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
    for (auto const& options : {std::vector<std::string>{}, {"--lc", "4", "--lp", "4"}}) {
        SCOPED_TRACE(options.empty() ? "default" : "lc 4 lp 4");
        bytes const kernel = some_code(100000);
        auto const r = decode(pack(kernel, options), uint32_t(kernel.size()));
        ASSERT_EQ(r.outcome.kind, board::stop_kind::returned) << r.outcome;
        EXPECT_EQ(r.outcome.v0, kernel.size());
        EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), r.output.begin()));
        EXPECT_EQ(bytes(r.output.end() - 64, r.output.end()), bytes(64, 0x5a));
    }
}

TEST(bare_decoder, reports_a_truncated_stream)
{
    bytes const kernel = some_code(20000);
    bytes payload = pack(kernel);
    payload.resize(payload.size() / 2);
    auto const r = decode(payload, uint32_t(kernel.size()));
    ASSERT_EQ(r.outcome.kind, board::stop_kind::returned) << r.outcome;
    EXPECT_LT(int32_t(r.outcome.v0), 0);
}

} // namespace
