// A kernel-sized image of real MIPS code, from the build's own compression to
// every byte at 0x80001000.
#include <gtest/gtest.h>

#include "memory_map.h"
#include "support.h"

namespace {

// Packs a file of MIPS code, links it into a boot image and runs that on the emulated board until
// the kernel entry is reached. Memory there must then equal the input, and the cache log must
// cover it in address order. Each stage uses the previous one's output, so both exit statuses are
// asserted first.
TEST(realistic_kernel, decodes_to_every_byte_that_went_in)
{
    test::bytes const kernel = test::read_file(test::build_path("mips-code.bin"));
    test::temp_dir dir;
    auto const packed = test::run({PACK_KERNEL_PATH, test::build_path("mips-code.bin").string(),
                                   (dir.path() / "kernel.lzma").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    auto const linked = test::make_image(dir.path() / "kernel.lzma", dir.path());
    ASSERT_EQ(linked.status, 0) << linked.err;

    test::boot_setup setup;
    setup.image = dir.path() / "loader.elf";
    test::booted_board board(setup);
    auto const outcome = board.run_to_kernel();
    ASSERT_EQ(outcome.kind, board::stop_kind::reached) << outcome;
    auto& m = board.machine();
    EXPECT_EQ(m.uart().console_text().find("Decompressing kernel... done!\n\r"),
              m.uart().console_text().rfind("Decompressing"));
    EXPECT_TRUE(m.read(KERNEL_LOAD_ADDR, kernel.size()) == kernel);

    // Two operations on each line of the kernel, after start-up's SYNC.
    size_t lines = 0;
    bool after_sync = false;
    uint32_t next = KERNEL_LOAD_ADDR;
    for (auto const& e : m.cache_log()) {
        if (!after_sync) {
            after_sync = e.sync;
            continue;
        }
        ASSERT_FALSE(e.sync);
        ASSERT_EQ(e.address, next);
        // The expected address moves on only here, so an operation logged before this one must
        // name the same line.
        if (e.op == CACHE_HIT_INVALIDATE_I) {
            next += CACHE_LINE_SIZE;
            ++lines;
        }
    }
    // A partly filled last line counts as a whole one: with 32-byte lines, 100 bytes would need 4.
    EXPECT_EQ(lines, (kernel.size() + CACHE_LINE_SIZE - 1) / CACHE_LINE_SIZE);
}

} // namespace
