// Whole boots of the boot container on the board, from the firmware's entry
// at 0x80001000 to the kernel's first instruction or the halt.
#include <gtest/gtest.h>

#include <string>

#include "host/lzma_encoder.h"
#include "lzma_decode.h"
#include "lzma_stream.h"
#include "memory_map.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using test::bytes;

std::string const banner = "\n\r\n\rVarnelo kernel loader for MIPS based SoC\n\r"
                           "MT7621 boot image: decoding the LZMA kernel to 0x80001000\n\r";
std::string const started =
    "Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r";
std::string const halted = "\n\rSystem halted!\n\r";

// Registers the loader must hand over as it found them, with values that
// differ from each other and from anything the loader computes.
constexpr int kept[] = {16, 17, 18, 19, 20, 21, 22, 23, 26, 27, 28, 30}; // s0-s7, k0, k1, gp, fp

uint32_t entry_value(int reg) { return 0x3c000000u + uint32_t(reg) * 0x01010101u; }

// An image around `payload`, linked as the build links it, in its own folder.
struct image {
    test::temp_dir dir;
    fs::path elf() const { return dir.path() / "loader.elf"; }

    explicit image(bytes const& payload)
    {
        test::write_file(dir.path() / "payload.lzma", payload);
        auto const result = test::make_image(dir.path() / "payload.lzma", dir.path());
        if (result.status != 0)
            throw std::runtime_error(result.err);
    }

    // The built image with bytes of its payload changed after the build's
    // checks, as a damaged flash would hold it.
    void patch_payload(size_t offset, bytes const& replacement)
    {
        bytes file = test::read_file(elf());
        uint32_t const payload_at =
            0x1000 +
            test::linked_symbols(dir.path() / "loader.linked.elf").lookup("payload_start") -
            LINK_BASE;
        std::copy(replacement.begin(), replacement.end(), file.begin() + payload_at + offset);
        test::write_file(elf(), file);
    }
};

using test::pack;
using test::some_code;

struct boot {
    fs::path linked;
    test::booted_board board;
    board::outcome outcome;

    explicit boot(fs::path const& elf, bool to_kernel = true)
        : linked(elf.parent_path() / "loader.linked.elf"), board(setup(elf))
    {
        for (int reg : kept)
            board.machine().set_reg(reg, entry_value(reg));
        outcome = to_kernel ? board.run_to_kernel() : board.run();
    }

    static test::boot_setup setup(fs::path const& elf)
    {
        test::boot_setup s;
        s.image = elf;
        return s;
    }

    std::string console() { return board.machine().uart().console_text(); }

    // The cache operations after start-up's SYNC: those over the kernel.
    std::vector<board::cache_event> kernel_maintenance()
    {
        auto const& log = board.machine().cache_log();
        size_t i = 0;
        while (i < log.size() && !log[i].sync)
            ++i;
        std::vector<board::cache_event> events;
        for (++i; i < log.size(); ++i)
            events.push_back({log[i].sync, log[i].op, log[i].address, 0});
        return events;
    }

    // After a halt: still in the same loop, and not another byte sent.
    void expect_stays_halted()
    {
        ASSERT_EQ(outcome.kind, board::stop_kind::halted) << outcome;
        EXPECT_EQ(test::linked_symbols(linked).name_at(outcome.pc), "system_halt");
        std::string const before = console();
        auto const again = board.machine().run(outcome.pc, 100000);
        EXPECT_EQ(again.kind, board::stop_kind::halted);
        EXPECT_EQ(again.pc, outcome.pc);
        EXPECT_EQ(console(), before);
        EXPECT_TRUE(kernel_maintenance().empty());
    }
};

std::vector<board::cache_event> lines_over(uint32_t size)
{
    std::vector<board::cache_event> events;
    for (uint32_t line = KERNEL_LOAD_ADDR; line <= ((KERNEL_LOAD_ADDR + size - 1) & ~31u);
         line += 32) {
        events.push_back({false, CACHE_HIT_WRITEBACK_INV_D, line, 0});
        events.push_back({false, CACHE_HIT_INVALIDATE_I, line, 0});
    }
    return events;
}

TEST(boot, sample_kernel_hand_off)
{
    boot b(test::build_path("loader.elf"));
    auto& m = b.board.machine();
    ASSERT_EQ(b.outcome.kind, board::stop_kind::reached) << b.outcome;
    EXPECT_EQ(b.outcome.pc, uint32_t(KERNEL_LOAD_ADDR));
    EXPECT_EQ(b.console(), banner + started);
    EXPECT_TRUE(m.uart().transmitter_empty());

    bytes const kernel = test::read_file(fs::path(LOADER_TARGET_DIR) / "sample_kernel.bin");
    EXPECT_EQ(m.read(KERNEL_LOAD_ADDR, kernel.size()), kernel);
    EXPECT_EQ(b.kernel_maintenance(), lines_over(uint32_t(kernel.size())));

    // The register table at the kernel's first instruction.
    auto const linked = test::linked_symbols();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(m.reg(board::gpr::a0 + i), test::boot_args[i]) << "a" << i;
    EXPECT_EQ(m.reg(board::gpr::t9), uint32_t(KERNEL_LOAD_ADDR));
    EXPECT_EQ(m.reg(board::gpr::sp), linked.lookup("stack_top") - 16);
    for (int reg : kept)
        EXPECT_EQ(m.reg(reg), entry_value(reg)) << "register " << reg;
    // ra: where startup found its own run address, at the load address.
    EXPECT_EQ(m.reg(board::gpr::ra), KERNEL_LOAD_ADDR + (linked.lookup("here") - LINK_BASE));
    uint32_t const status = m.read_cp0(board::cp0::status);
    EXPECT_EQ(status & 0x1f, 0u);
    EXPECT_EQ(status & 0x10000000, 0x10000000u);

    // The sample kernel reports the registers it received.
    auto const end = m.run(KERNEL_LOAD_ADDR);
    EXPECT_EQ(end.kind, board::stop_kind::halted) << end;
    EXPECT_EQ(b.console(), banner + started +
                               "Sample kernel started: a0=1a2b3c4d a1=5e6f7081 a2=92a3b4c5 "
                               "a3=d6e7f809\n\r");
}

TEST(boot, bad_properties_byte)
{
    image i(pack(some_code(1000)));
    i.patch_payload(0, {225});
    boot b(i.elf(), false);
    EXPECT_EQ(b.console(), banner + "Incorrect LZMA stream properties!\n\r" + halted);
    b.expect_stays_halted();
}

// A kernel_size of 0 or one that reaches the loader would send the cache
// maintenance around the address space or over the loader itself.
TEST(boot, refused_kernel_size)
{
    for (uint32_t size : {0u, uint32_t(KERNEL_SIZE_MAX) + 1, 0xffffffffu}) {
        SCOPED_TRACE(size);
        image i(pack(some_code(1000)));
        i.patch_payload(
            5, {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)});
        boot b(i.elf(), false);
        EXPECT_EQ(b.console(), banner + "Incorrect kernel size!\n\r" + halted);
        b.expect_stays_halted();
    }
}

TEST(boot, data_error)
{
    bytes payload = pack(some_code(5000));
    payload.resize(payload.size() / 2);
    image i(payload);
    boot b(i.elf(), false);
    EXPECT_EQ(b.console(), banner + "Decompressing kernel... failed, data error!\n\r" + halted);
    b.expect_stays_halted();
}

// Every byte is out, but the stream lacks the one byte the closing test needs.
TEST(boot, data_error_found_only_by_the_closing_test)
{
    lzma_stream::writer w(1, 2, 2);
    bytes const text = some_code(64);
    w.literals(text);
    while (!w.range_below_top())
        w.literal(0x5a);
    bytes stream = w.finish();
    uint32_t const size = uint32_t(w.produced().size());
    // The shortest stream the rules accept ends with the closing byte.
    size_t shortest = 5;
    while (!lzma_stream::reference_decode(stream.data(), shortest, size, 1, 2, 2).ok)
        ++shortest;
    stream.resize(shortest - 1);
    ASSERT_EQ(
        lzma_stream::reference_decode(stream.data(), stream.size(), size, 1, 2, 2).produced.size(),
        size);

    bytes payload = lzma_stream::header(1, 2, 2, 1 << 16, size);
    payload.insert(payload.end(), stream.begin(), stream.end());
    image i(payload);
    boot b(i.elf(), false);
    EXPECT_EQ(b.console(), banner + "Decompressing kernel... failed, data error!\n\r" + halted);
    EXPECT_EQ(b.board.machine().read(KERNEL_LOAD_ADDR, size), w.produced());
    b.expect_stays_halted();
}

// The cache maintenance treats the lines that hold the kernel, D before I on
// each, and nothing after them.
TEST(boot, kernel_cache_lines)
{
    for (uint32_t size : {1u, 32u, 33u, 1000u}) {
        SCOPED_TRACE(size);
        bytes const kernel = some_code(size);
        image i(pack(kernel));
        boot b(i.elf());
        ASSERT_EQ(b.outcome.kind, board::stop_kind::reached) << b.outcome;
        EXPECT_EQ(b.console(), banner + started);
        EXPECT_EQ(b.kernel_maintenance(), lines_over(size));
        EXPECT_EQ(b.board.machine().read(KERNEL_LOAD_ADDR, size), kernel);
    }
}

// An end marker before kernel_size bytes is a good end; the maintenance still
// covers kernel_size bytes.
TEST(boot, end_marker_before_kernel_size)
{
    bytes const kernel = some_code(3000);
    host::lzma_settings settings;
    settings.lc = 1;
    settings.end_marker = true;
    bytes payload = host::lzma_payload(kernel, settings);
    uint32_t const size = uint32_t(kernel.size()) + 5000;
    for (int k = 0; k < 8; ++k)
        payload[payload_size_offset + k] = uint8_t(uint64_t(size) >> (8 * k));

    image i(payload);
    boot b(i.elf());
    ASSERT_EQ(b.outcome.kind, board::stop_kind::reached) << b.outcome;
    EXPECT_EQ(b.console(), banner + started);
    EXPECT_EQ(b.board.machine().read(KERNEL_LOAD_ADDR, kernel.size()), kernel);
    EXPECT_EQ(b.kernel_maintenance(), lines_over(size));
}

} // namespace
