// Whole boots of the boot container on the board, from the firmware's entry
// at 0x80001000 to the kernel's first instruction or the halt.
#include <gtest/gtest.h>

#include <string>

#include "boot_support.h"
#include "host/lzma_encoder.h"
#include "lzma_decode.h"
#include "lzma_stream.h"
#include "memory_map.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using test::banner;
using test::boot;
using test::bytes;
using test::halted;
using test::image;
using test::lines_over;
using test::pack;
using test::some_code;
using test::started;

TEST(boot, sample_kernel_hand_off)
{
    boot b(test::build_path("loader.elf"));
    auto& m = b.board.machine();
    bytes const kernel = test::read_file(fs::path(LOADER_TARGET_DIR) / "sample_kernel.bin");
    b.expect_hand_off(kernel);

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
    image i(payload, false); // the build refuses it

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
    image i(payload, false); // the build refuses it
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
// covers kernel_size bytes.  (The build refuses such a header, which is not
// the real size, but the loader must boot it all the same.)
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

    image i(payload, false);
    boot b(i.elf());
    ASSERT_EQ(b.outcome.kind, board::stop_kind::reached) << b.outcome;
    EXPECT_EQ(b.console(), banner + started);
    EXPECT_EQ(b.board.machine().read(KERNEL_LOAD_ADDR, kernel.size()), kernel);
    EXPECT_EQ(b.kernel_maintenance(), lines_over(size));
}

} // namespace
