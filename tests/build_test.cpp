// The build's refusals and its account.  Each input it must refuse gets one
// line naming the file, the fault and the fix, a failing status, and leaves
// nothing in the output folder: no image, not even one of an earlier build,
// and no payload made from the refused input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/lzma_encoder.h"
#include "lzma_decode.h"
#include "lzma_stream.h"
#include "memory_map.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using lzma_stream::writer;
using test::bytes;

char const* const outputs[] = {"loader.bin", "loader.elf", "loader.linked.elf", "loader.map",
                               "kernel.lzma"};

std::string const fits = "the most that fits between 0x80001000 and the loader at 0x82000000";

bytes text(size_t size)
{
    bytes out;
    for (size_t i = 0; i < size; ++i)
        out.push_back(uint8_t("lw t0,4(sp); jal printk; addiu a0,a0,8; "[i % 40]));
    return out;
}

bytes prefix(bytes data, size_t size)
{
    data.resize(size);
    return data;
}

bytes with(bytes head, bytes const& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// A header as encoders write it, and behind it `stream`.
bytes payload(uint64_t size, bytes const& stream = bytes(16, 0), uint8_t properties = 0x5d)
{
    bytes out = {properties, 0x00, 0x00, 0x20, 0x00};
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(size >> (8 * i)));
    return with(out, stream);
}

bytes payload(writer const& w, uint64_t size, bytes const& after = {})
{
    return with(payload(size, w.finish(), 3 + 45 * 2), after);
}

std::string image_address(uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

// An ELF kernel linked at `address`, as a vmlinux is.
bytes vmlinux(uint32_t address)
{
    test::temp_dir dir;
    test::write_file(dir.path() / "head.S",
                     std::string("\t.text\n\t.globl _start\n_start:\n\tnop\n"));
    auto const linked =
        test::run({CROSS_CC, "-EL", "-nostdlib", "-static", "-Wl,-Ttext=" + image_address(address),
                   (dir.path() / "head.S").string(), "-o", (dir.path() / "vmlinux").string()});
    if (linked.status != 0)
        throw std::runtime_error(linked.err);
    return test::read_file(dir.path() / "vmlinux");
}

struct refusal {
    char const* name;
    char const* mode; // --kernel or --payload
    bytes input;
    std::string fault; // "{}" stands for the input's path
};

void PrintTo(refusal const& r, std::ostream* out) { *out << r.name; }

std::string fill_in(std::string text, std::string const& path)
{
    for (size_t at; (at = text.find("{}")) != std::string::npos;)
        text.replace(at, 2, path);
    return text;
}

// Streams the decode check must refuse, with where the message says they fail.
std::vector<refusal> stream_refusals()
{
    std::vector<refusal> cases;
    uint8_t const header = payload_header_size;
    {
        // Cut inside the literals: decoding gets as far as the bytes whose
        // symbols, and the byte after them when the range needs it, are in.
        writer w(3, 0, 2);
        bytes const data = text(300);
        std::vector<size_t> needs;
        for (uint8_t byte : data)
            needs.push_back(w.literal(byte).consumed() + w.range_below_top());
        size_t const cut = needs[150] - 1;
        size_t reached = 0;
        while (reached < needs.size() && needs[reached] <= cut)
            ++reached;
        cases.push_back({"stream_cut_short", "--payload",
                         payload(300, prefix(w.finish(), cut), 3 + 90),
                         "{}: the stream is cut short: the file's " + std::to_string(header + cut) +
                             " bytes end after " + std::to_string(reached) +
                             " of the 300 bytes the header announces"});
    }
    {
        // A distance past the bytes produced, right after the 100th byte.
        writer w(3, 0, 2);
        w.literals(text(100));
        size_t const at = w.consumed() + w.range_below_top();
        w.match(200, 5).literals(text(20));
        cases.push_back({"stream_damaged", "--payload", payload(w, 125),
                         "{}: the stream is damaged: decoding fails in the symbol at byte " +
                             std::to_string(header + at) +
                             " of the file, after 100 of the 125 bytes the header announces"});
    }
    {
        writer w(3, 0, 2);
        w.literals(text(300)).end_marker();
        bytes const stream = w.finish();
        cases.push_back({"header_claims_more", "--payload", payload(w, 1000),
                         "{}: the stream's end marker comes after 300 bytes (at byte " +
                             std::to_string(header + stream.size()) +
                             " of the file), but the header announces 1000: the header must "
                             "hold the kernel's real size"});
    }
    {
        writer w(3, 0, 2);
        w.literals(text(200));
        size_t const end = w.consumed() + w.range_below_top();
        w.literals(text(100));
        cases.push_back({"header_claims_less", "--payload", payload(w, 200),
                         "{}: the kernel is longer than the header says: the stream goes on after "
                         "the 200 bytes it announces, from byte " +
                             std::to_string(header + end) +
                             " of the file; the header must hold the kernel's real size"});
    }
    {
        writer w(3, 0, 2);
        w.literals(text(300)).end_marker();
        bytes const stream = w.finish();
        cases.push_back({"bytes_after_the_end_marker", "--payload",
                         payload(w, 300, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}),
                         "{}: 7 bytes follow the end of the stream at byte " +
                             std::to_string(header + stream.size()) +
                             " of the file: the payload must end with its stream"});
    }
    return cases;
}

std::vector<refusal> refusals()
{
    std::string const raw = "a raw kernel binary goes in with -DKERNEL={}";
    bytes const sample = test::read_file(fs::path(LOADER_TARGET_DIR) / "sample_kernel.bin");
    bytes const lzma = test::pack(sample);
    auto mark = [](bytes m) { return with(m, bytes(64, 0x11)); };
    std::vector<refusal> cases = {
        {"kernel_empty",
         "--kernel",
         {},
         "{}: kernel is empty; give the raw kernel binary, linked for 0x80001000"},
        {"kernel_too_large", "--kernel", bytes(KERNEL_SIZE_MAX + 1, 0x5a),
         "{}: kernel is 33550337 bytes, above 33550336, " + fits},
        {"kernel_elf_at_the_load_address", "--kernel", vmlinux(KERNEL_LOAD_ADDR),
         "{}: an ELF file, not a raw kernel binary; convert it with mipsel-linux-gnu-objcopy -O "
         "binary {} {}.bin and give that with -DKERNEL"},
        {"kernel_elf_linked_elsewhere", "--kernel", vmlinux(0x80100000),
         "{}: an ELF file linked at 0x80100000, but the kernel must be built for 0x80001000; "
         "rebuild it for that address, then convert it with mipsel-linux-gnu-objcopy -O binary "
         "and give the binary with -DKERNEL"},
        {"kernel_elf_damaged", "--kernel", prefix(vmlinux(KERNEL_LOAD_ADDR), 30),
         "{}: a damaged ELF file (ELF: file is 30 bytes, too short for the ELF header), not a "
         "kernel"},
        {"kernel_gzip", "--kernel", mark({0x1f, 0x8b, 0x08}),
         "{}: a gzip file, not a raw kernel binary; decompress it (gzip -dc {} > kernel.bin) and "
         "give the result with -DKERNEL"},
        {"kernel_xz", "--kernel", mark({0xfd, '7', 'z', 'X', 'Z', 0}),
         "{}: an xz file, not a raw kernel binary; decompress it (xz -dc {} > kernel.bin) and "
         "give the result with -DKERNEL"},
        {"kernel_bzip2", "--kernel", mark({'B', 'Z', 'h', '9'}),
         "{}: a bzip2 file, not a raw kernel binary; decompress it (bzip2 -dc {} > kernel.bin) "
         "and give the result with -DKERNEL"},
        {"kernel_zstd", "--kernel", mark({0x28, 0xb5, 0x2f, 0xfd}),
         "{}: a zstd file, not a raw kernel binary; decompress it (zstd -dc {} > kernel.bin) and "
         "give the result with -DKERNEL"},
        {"kernel_lz4", "--kernel", mark({0x04, 0x22, 0x4d, 0x18}),
         "{}: an LZ4 file, not a raw kernel binary; decompress it (lz4 -dc {} > kernel.bin) and "
         "give the result with -DKERNEL"},
        {"kernel_lzo", "--kernel", mark({0x89, 'L', 'Z', 'O', 0, 0x0d, 0x0a, 0x1a, 0x0a}),
         "{}: an LZO (lzop) file, not a raw kernel binary; decompress it (lzop -dc {} > "
         "kernel.bin) and give the result with -DKERNEL"},
        {"kernel_uimage", "--kernel", mark({0x27, 0x05, 0x19, 0x56}),
         "{}: a U-Boot image (uImage), not a raw kernel binary; give the raw kernel binary with "
         "-DKERNEL"},
        {"kernel_device_tree", "--kernel", mark({0xd0, 0x0d, 0xfe, 0xed}),
         "{}: a flattened device tree (DTB), not a raw kernel binary; give the raw kernel binary "
         "with -DKERNEL"},
        {"kernel_lzma", "--kernel", lzma,
         "{}: an .lzma file, not a raw kernel binary; an .lzma payload goes in unchanged with "
         "-DPAYLOAD={} (and -DKERNEL= to clear this one)"},
        {"payload_empty", "--payload", {}, "{}: payload is empty"},
        {"payload_short", "--payload", bytes(12, 0),
         "{}: payload is 12 bytes, shorter than the 13-byte LZMA header"},
        {"payload_elf", "--payload", vmlinux(KERNEL_LOAD_ADDR),
         "{}: an ELF file, not an .lzma payload; a kernel goes in with -DKERNEL as a raw binary "
         "(mipsel-linux-gnu-objcopy -O binary)"},
        {"payload_gzip", "--payload", mark({0x1f, 0x8b, 0x08}),
         "{}: a gzip file, not an .lzma payload; decompress it (gzip -dc) and give the raw kernel "
         "with -DKERNEL"},
        {"payload_raw_kernel", "--payload", sample,
         "{}: not an .lzma payload (its dictionary size, " +
             std::to_string(sample[1] | sample[2] << 8 | sample[3] << 16 |
                            uint32_t(sample[4]) << 24) +
             ", is none that an LZMA encoder writes); " + raw},
        {"payload_properties_225", "--payload", payload(100, bytes(16, 0), 225),
         "{}: not an .lzma payload (its first byte, 225, is no LZMA properties byte); " + raw},
        {"payload_size_unknown", "--payload", payload(~uint64_t(0)),
         "{}: decoded size is unknown (all ones); the loader needs the kernel's real size in the "
         "header: build from the raw kernel with -DKERNEL=<file>, or compress a file (not a pipe) "
         "with lzma_alone e"},
        {"payload_size_zero", "--payload", payload(0), "{}: decoded size is 0"},
        {"payload_size_above_limit", "--payload", payload(KERNEL_SIZE_MAX + 1ull),
         "{}: decoded size 33550337 bytes is above 33550336, " + fits},
        {"payload_size_high_half", "--payload", payload(1ull << 32 | 5),
         "{}: decoded size 4294967301 bytes is above 33550336, " + fits},
    };
    for (auto& c : stream_refusals())
        cases.push_back(std::move(c));
    return cases;
}

struct build_refusal : ::testing::TestWithParam<refusal> {};

TEST_P(build_refusal, one_line_and_nothing_left)
{
    test::temp_dir dir;
    fs::path const input = dir.path() / "input";
    test::write_file(input, GetParam().input);
    for (char const* name : outputs)
        test::write_file(dir.path() / name, bytes{1, 2, 3});

    auto const result = test::run({MKIMAGE_PATH, GetParam().mode, input.string(),
                                   dir.path().string(), LOADER_TARGET_DIR, CROSS_CC});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "loader: " + fill_in(GetParam().fault, input.string()) + "\n");
    for (char const* name : outputs)
        EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(inputs, build_refusal, ::testing::ValuesIn(refusals()),
                         [](auto const& info) { return info.param.name; });

// Not a file at all: the line says so, for either kind of input.
TEST(build_refusal, missing_file_and_directory)
{
    test::temp_dir dir;
    for (char const* mode : {"--kernel", "--payload"}) {
        for (auto const& [input, fault] :
             {std::pair{dir.path() / "absent", std::string("No such file or directory")},
              std::pair{dir.path(), std::string("not a file (a directory)")}}) {
            auto const result = test::run({MKIMAGE_PATH, mode, input.string(), dir.path().string(),
                                           LOADER_TARGET_DIR, CROSS_CC});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "loader: " + input.string() + ": " + fault + "\n");
        }
    }
}

// A real size with one end marker after it is a payload the loader boots.
TEST(build, one_end_marker_after_the_real_size)
{
    test::temp_dir dir;
    writer w(3, 0, 2);
    w.literals(text(300)).end_marker();
    test::write_file(dir.path() / "input", payload(w, 300));
    auto const result = test::make_image(dir.path() / "input", dir.path());
    EXPECT_EQ(result.status, 0) << result.err;
}

// The copied span from 0x80001000 must end at or below the link base: an
// image ending exactly there passes that test (and fails later, on its
// stream of zeros), one byte more does not.
TEST(image_build, copied_span_limit)
{
    test::temp_dir dir;
    auto const code_and_texts = test::linked_symbols().lookup("payload_start") - LINK_BASE;
    size_t const fitting = KERNEL_SIZE_MAX - code_and_texts;
    fs::path const input = dir.path() / "big.lzma";

    test::write_file(input, payload(1000, bytes(fitting - payload_header_size, 0)));
    auto const fitted = test::make_image(input, dir.path());
    EXPECT_EQ(fitted.status, 1);
    EXPECT_EQ(fitted.err.find("copied span"), std::string::npos) << fitted.err;

    test::write_file(input, payload(1000, bytes(fitting - payload_header_size + 1, 0)));
    auto const refused = test::make_image(input, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "loader: " + input.string() +
                               ": image of 33550337 bytes is too long: its copied span of "
                               "33550368 bytes, loaded at 0x80001000, would reach past the "
                               "loader's link address 0x82000000 (at most 33550336 bytes)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "loader.bin"));
    EXPECT_FALSE(fs::exists(dir.path() / "loader.elf"));
}

// What a good build says: the file to flash, the payload against the
// kernel, the kernel's room, and how far into RAM the boot reaches.
TEST(build, account)
{
    test::temp_dir dir;
    fs::path const kernel = dir.path() / "kernel.bin";
    bytes const code = test::some_code(100000);
    test::write_file(kernel, code);
    auto const result = test::run({MKIMAGE_PATH, "--kernel", kernel.string(), dir.path().string(),
                                   LOADER_TARGET_DIR, CROSS_CC});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    auto const elf_size = fs::file_size(dir.path() / "loader.elf");
    bytes const made = test::read_file(dir.path() / "kernel.lzma");
    lzma_properties const p = lzma_split_properties(made[0]);
    uint32_t const workspace_end =
        test::linked_symbols(dir.path() / "loader.linked.elf").lookup("stack_top") +
        4 * lzma_cells(p.lc, p.lp);
    char expected[1024];
    std::snprintf(expected, sizeof expected,
                  "loader: flash %s: %ju bytes\n"
                  "loader: payload of %zu bytes for a kernel of 100000 bytes (%.1f %%)\n"
                  "loader: kernel from 0x80001000 to 0x800196A0, 33450336 bytes below the limit "
                  "0x82000000\n"
                  "loader: the boot uses RAM up to 0x%08X (the decoder workspace for lc %u, "
                  "lp %u); the board's RAM must reach that far\n",
                  (dir.path() / "loader.elf").c_str(), uintmax_t(elf_size), made.size(),
                  100.0 * double(made.size()) / 100000.0, workspace_end, p.lc, p.lp);
    EXPECT_EQ(result.out, expected);
}

// The documented commands in one folder of the user's: a kernel, a payload,
// and every way a configuration or a build fails, each leaving no image.
TEST(user_build, one_folder_through_kernel_payload_and_refusals)
{
    test::temp_dir dir;
    fs::path const out = dir.path() / "out";
    fs::path const kernel = dir.path() / "my kernel.bin";
    bytes code(100000);
    for (size_t i = 0; i < code.size(); ++i)
        code[i] = uint8_t(i * 7 ^ i >> 5);
    test::write_file(kernel, code);

    auto configure = [&](std::vector<std::string> const& options) {
        std::vector<std::string> command = {"cmake", "-S", LOADER_SOURCE_DIR, "-B", out.string()};
        command.insert(command.end(), options.begin(), options.end());
        return test::run(command);
    };
    auto build = [&] {
        return test::run({"cmake", "--build", out.string(), "--target", "boot_image"});
    };
    auto good_build = [&] {
        auto c = configure({"-DKERNEL=" + kernel.string(), "-DPAYLOAD="});
        ASSERT_EQ(c.status, 0) << c.err;
        auto b = build();
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        for (char const* name : outputs)
            ASSERT_TRUE(fs::exists(out / name)) << name;
    };
    auto nothing_left = [&] {
        for (char const* name : outputs)
            EXPECT_FALSE(fs::exists(out / name)) << name;
    };

    good_build();
    bytes const payload = test::read_file(out / "kernel.lzma");
    host::lzma_settings const defaults;
    EXPECT_EQ(payload[0], defaults.lc + 9 * defaults.lp + 45 * defaults.pb);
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

    // A payload in place of the kernel: kernel.lzma of the kernel build goes.
    test::write_file(dir.path() / "good.lzma", payload);
    ASSERT_EQ(configure({"-DKERNEL=", "-DPAYLOAD=" + (dir.path() / "good.lzma").string()}).status,
              0);
    auto b = build();
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(fs::exists(out / "loader.elf"));
    EXPECT_FALSE(fs::exists(out / "kernel.lzma"));

    // Refused while building, with a kernel and with a payload.
    fs::path const elf_kernel = dir.path() / "vmlinux";
    test::write_file(elf_kernel, vmlinux(KERNEL_LOAD_ADDR));
    fs::path const bad_payload = dir.path() / "bad.lzma";
    test::write_file(bad_payload, ::payload(~uint64_t(0)));
    for (auto const& [option, file] : {std::pair{std::string("-DKERNEL="), elf_kernel},
                                       std::pair{std::string("-DPAYLOAD="), bad_payload}}) {
        good_build();
        auto c =
            configure({option == "-DKERNEL=" ? "-DPAYLOAD=" : "-DKERNEL=", option + file.string()});
        ASSERT_EQ(c.status, 0) << c.err;
        b = build();
        EXPECT_NE(b.status, 0);
        EXPECT_NE(b.err.find("loader: " + file.string() + ": "), std::string::npos) << b.err;
        nothing_left();
    }

    // Refused while configuring.
    struct configuration {
        std::vector<std::string> options;
        std::string line;
    };
    fs::path const absent = dir.path() / "absent.bin";
    for (auto const& c : std::vector<configuration>{
             {{"-DKERNEL=" + absent.string(), "-DPAYLOAD="},
              "loader: " + absent.string() + ": no such file; KERNEL must name an existing file"},
             {{"-DKERNEL=", "-DPAYLOAD=" + dir.path().string()},
              "loader: " + dir.path().string() +
                  ": not a file (a directory); PAYLOAD names the file itself"},
             {{"-DKERNEL=" + kernel.string(), "-DPAYLOAD=" + bad_payload.string()},
              "loader: KERNEL and PAYLOAD are both given; give one, and clear the other with "
              "-DKERNEL= or -DPAYLOAD="}}) {
        good_build();
        auto const refused = configure(c.options);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(c.line + "\n"), std::string::npos) << refused.err;
        nothing_left();
    }
}

} // namespace
