// The build's refusals: each bad input gets one line naming the file and the
// fault, and no image is left behind, not even one from an earlier build.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "memory_map.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using test::bytes;

bytes header(uint8_t properties, uint64_t size, size_t stream_bytes = 16)
{
    bytes payload = {properties, 0x00, 0x00, 0x20, 0x00};
    for (int i = 0; i < 8; ++i)
        payload.push_back(uint8_t(size >> (8 * i)));
    payload.resize(payload.size() + stream_bytes, 0);
    return payload;
}

struct refusal {
    char const* what;
    bytes payload;
    char const* fault;
};

void PrintTo(refusal const& r, std::ostream* out) { *out << r.what; }

struct image_refusal : ::testing::TestWithParam<refusal> {};

TEST_P(image_refusal, one_line_and_no_image)
{
    test::temp_dir dir;
    fs::path const payload = dir.path() / "payload.lzma";
    test::write_file(payload, GetParam().payload);
    // Stale outputs of an earlier build in the same folder must go too.
    for (char const* name : {"loader.bin", "loader.elf"})
        test::write_file(dir.path() / name, bytes{1, 2, 3});

    auto const result = test::make_image(payload, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "loader: " + payload.string() + ": " + GetParam().fault + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "loader.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "loader.elf"));
    EXPECT_FALSE(fs::exists(dir.path() / "loader.linked.elf"));
}

INSTANTIATE_TEST_SUITE_P(
    payloads, image_refusal,
    ::testing::Values(
        refusal{"empty", {}, "payload is empty"},
        refusal{"short", bytes(12, 0), "payload is 12 bytes, shorter than the 13-byte LZMA header"},
        refusal{"properties_225", header(225, 100),
                "LZMA properties byte 225 is 225 or more, not an LZMA header"},
        refusal{"properties_255", header(255, 100),
                "LZMA properties byte 255 is 225 or more, not an LZMA header"},
        refusal{"size_zero", header(0x6d, 0), "decoded size is 0"},
        refusal{"size_unknown", header(0x6d, ~uint64_t(0)),
                "decoded size is unknown (all ones); the loader needs the kernel's real size "
                "in the header: build from the raw kernel with -DKERNEL=<file>, or compress a "
                "file (not a pipe) with lzma_alone e"},
        refusal{"size_above_limit", header(0x6d, KERNEL_SIZE_MAX + 1ull),
                "decoded size 33550337 bytes is above 33550336, the most that fits between "
                "0x80001000 and the loader at 0x82000000"},
        refusal{"size_high_half", header(0x6d, 1ull << 32 | 5),
                "decoded size 4294967301 bytes is above 33550336, the most that fits between "
                "0x80001000 and the loader at 0x82000000"}),
    [](auto const& info) { return info.param.what; });

TEST(image_build, missing_payload)
{
    test::temp_dir dir;
    fs::path const payload = dir.path() / "absent.lzma";
    auto const result = test::make_image(payload, dir.path());
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err, "loader: " + payload.string() + ": No such file or directory\n");
}

// The copied span from 0x80001000 must end at or below the link base: an
// image ending exactly there is taken, one byte more is not.
TEST(image_build, copied_span_limit)
{
    test::temp_dir dir;
    auto const code_and_texts = test::linked_symbols().lookup("payload_start") - LINK_BASE;
    size_t const fitting = KERNEL_SIZE_MAX - code_and_texts;
    fs::path const payload = dir.path() / "big.lzma";

    test::write_file(payload, header(0x6d, 1000, fitting - 13));
    auto ok = test::make_image(payload, dir.path());
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(fs::file_size(dir.path() / "loader.bin"), KERNEL_SIZE_MAX);

    test::write_file(payload, header(0x6d, 1000, fitting - 12));
    auto const refused = test::make_image(payload, dir.path());
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.err,
              "loader: " + payload.string() +
                  ": image of 33550337 bytes is too long: its "
                  "copied span of 33550368 bytes, loaded at 0x80001000, would reach past the "
                  "loader's link address 0x82000000 (at most 33550336 bytes)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "loader.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "loader.elf"));
}

struct kernel_refusal_case {
    char const* what;
    size_t size;
    char const* fault;
};

void PrintTo(kernel_refusal_case const& c, std::ostream* out) { *out << c.what; }

struct kernel_refusal : ::testing::TestWithParam<kernel_refusal_case> {};

TEST_P(kernel_refusal, one_line_and_no_payload)
{
    test::temp_dir dir;
    fs::path const kernel = dir.path() / "kernel.bin", payload = dir.path() / "kernel.lzma";
    test::write_file(kernel, bytes(GetParam().size, 0x5a));
    auto const result = test::run({PACK_KERNEL_PATH, kernel.string(), payload.string()});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err, "loader: " + kernel.string() + ": " + GetParam().fault + "\n");
    EXPECT_FALSE(fs::exists(payload));
}

INSTANTIATE_TEST_SUITE_P(kernels, kernel_refusal,
                         ::testing::Values(kernel_refusal_case{"empty", 0, "kernel is empty"},
                                           kernel_refusal_case{
                                               "too_large", KERNEL_SIZE_MAX + 1,
                                               "kernel is 33550337 bytes, above 33550336, the most "
                                               "that fits between 0x80001000 and the loader at "
                                               "0x82000000"}),
                         [](auto const& info) { return info.param.what; });

TEST(kernel_build, missing_kernel)
{
    test::temp_dir dir;
    fs::path const kernel = dir.path() / "absent.bin";
    auto const result =
        test::run({PACK_KERNEL_PATH, kernel.string(), (dir.path() / "out.lzma").string()});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err, "loader: " + kernel.string() + ": No such file or directory\n");
}

// The documented commands, end to end, in a folder of the user's choice.
TEST(user_build, own_kernel_and_refused_payload)
{
    test::temp_dir dir;
    fs::path const kernel = dir.path() / "my kernel.bin";
    bytes code(100000);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = uint8_t(i * 7 ^ i >> 5);
    test::write_file(kernel, code);

    fs::path const out = dir.path() / "out";
    auto configure = test::run(
        {"cmake", "-S", LOADER_SOURCE_DIR, "-B", out.string(), "-DKERNEL=" + kernel.string()});
    ASSERT_EQ(configure.status, 0) << configure.err;
    auto build = test::run({"cmake", "--build", out.string(), "--target", "boot_image"});
    ASSERT_EQ(build.status, 0) << build.out << build.err;
    EXPECT_TRUE(fs::exists(out / "loader.bin"));
    EXPECT_TRUE(fs::exists(out / "loader.elf"));
    bytes const payload = test::read_file(out / "kernel.lzma");
    ASSERT_GE(payload.size(), 13u);
    EXPECT_EQ(payload[0], 0 + 9 * 2 + 45 * 2); // lc 0, lp 2, pb 2
    EXPECT_EQ(payload[5] | payload[6] << 8 | payload[7] << 16, int(code.size()));

    // The same inputs in another folder give the same bytes.
    fs::path const again = dir.path() / "again";
    ASSERT_EQ(test::run({"cmake", "-S", LOADER_SOURCE_DIR, "-B", again.string(),
                         "-DKERNEL=" + kernel.string()})
                  .status,
              0);
    ASSERT_EQ(test::run({"cmake", "--build", again.string(), "--target", "boot_image"}).status, 0);
    for (char const* name : {"loader.bin", "loader.elf"})
        EXPECT_TRUE(test::read_file(out / name) == test::read_file(again / name)) << name;

    fs::path const bad = dir.path() / "bad.lzma";
    test::write_file(bad, header(0x6d, ~uint64_t(0)));
    configure = test::run({"cmake", "-S", LOADER_SOURCE_DIR, "-B", out.string(),
                           "-DKERNEL=", "-DPAYLOAD=" + bad.string()});
    ASSERT_EQ(configure.status, 0) << configure.err;
    build = test::run({"cmake", "--build", out.string(), "--target", "boot_image"});
    EXPECT_NE(build.status, 0);
    EXPECT_NE(build.err.find("loader: " + bad.string() + ": decoded size is unknown"),
              std::string::npos)
        << build.err;
    EXPECT_FALSE(fs::exists(out / "loader.bin"));
    EXPECT_FALSE(fs::exists(out / "loader.elf"));

    configure = test::run({"cmake", "-S", LOADER_SOURCE_DIR, "-B", out.string(),
                           "-DPAYLOAD=" + (dir.path() / "absent.lzma").string()});
    EXPECT_NE(configure.status, 0);
    EXPECT_NE(
        configure.err.find("loader: " + (dir.path() / "absent.lzma").string() + ": no such file"),
        std::string::npos)
        << configure.err;
}

} // namespace
