// A real kernel image (Debian's mipsel Malta kernel, 16 MiB), built through
// the build's kernel path and booted to its first instruction.  It is linked
// for 0x80100000, so it would not run here: what it shows is the loader's
// side, on a kernel's worth of real code and data.
#include <gtest/gtest.h>

#include "boot_support.h"
#include "support.h"

namespace {

TEST(realistic_kernel, built_from_the_kernel_and_handed_over)
{
    test::fs::path const kernel_file = test::build_path("real-kernel.bin");
    test::bytes const kernel = test::read_file(kernel_file);
    test::temp_dir dir;
    auto const built = test::run({MKIMAGE_PATH, "--kernel", kernel_file.string(),
                                  dir.path().string(), LOADER_TARGET_DIR, CROSS_CC});
    ASSERT_EQ(built.status, 0) << built.err;

    test::boot b(dir.path() / "loader.elf");
    b.expect_hand_off(kernel);
}

} // namespace
