// Shared pieces of the tests: this build's files, running tools, and the
// cross-built loader on the emulated board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "host/file.h"
#include "host/program.h"

namespace test {

using bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path build_path(std::string const& name);
using host::read_file;
using host::write_file;
std::string read_text(fs::path const& path);

// A fresh folder, removed with everything in it at the end of the test.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(temp_dir const&) = delete;
    temp_dir& operator=(temp_dir const&) = delete;
    fs::path const& path() const { return path_; }

private:
    fs::path path_;
};

using command_result = host::program_result;
// Runs a program without a shell and with no standard input.
inline command_result run(std::vector<std::string> const& argv) { return host::run_program(argv); }

// Links an image around `payload` into `out_dir` with this build's loader,
// exactly as the build does.
command_result make_image(fs::path const& payload, fs::path const& out_dir);

// The same image from the build's own linking and container steps, without
// its checks: what a flash holds when the payload was damaged after the
// build, or what the build would refuse.
void make_unchecked_image(fs::path const& payload, fs::path const& out_dir);

// Compresses a kernel with the build's encoder (pack_kernel), with its options.
bytes pack(bytes const& kernel, std::vector<std::string> const& options = {});

// Bytes of few distinct values, so the encoder finds matches as in code.
bytes some_code(size_t size, uint32_t seed = 12345);

board::symbols linked_symbols(fs::path const& linked_elf = build_path("loader.linked.elf"));

// The firmware's a0..a3 in the tests: distinct, and none a plausible address.
inline constexpr uint32_t boot_args[4] = {0x1a2b3c4d, 0x5e6f7081, 0x92a3b4c5, 0xd6e7f809};

// The linked loader on a fresh board, as startup leaves it for the main
// routine: at its link address, with a zeroed variable block.  Routines are
// called by name with the stack startup would give them.
class loader_board {
public:
    explicit loader_board(fs::path const& linked_elf = build_path("loader.linked.elf"),
                          uint32_t ram_mib = board::ram_default_mib);

    board::machine& machine() { return machine_; }
    board::symbols const& symbols() const { return symbols_; }
    uint32_t at(std::string const& name) const { return symbols_.lookup(name); }
    uint32_t initial_sp() const { return at("stack_top") - 16; }

    board::outcome call(std::string const& routine, std::vector<uint32_t> const& args = {},
                        uint64_t limit = 100'000'000ull);

    // Scratch RAM for test data, away from the kernel area and the loader.
    uint32_t scratch(size_t size);

private:
    board::machine machine_;
    board::symbols symbols_;
    uint32_t scratch_next_;
};

// Words of the variable block.
struct variables {
    uint32_t remaining, position, lc, lp, pb, workspace, kernel_size, kernel_load_addr;
};
variables read_variables(board::machine& machine, board::symbols const& symbols);

// A boot image placed the way the firmware does it, with the code watched
// where it lies and where the loader is going to copy it.
struct boot_setup {
    fs::path image = build_path("loader.elf");
    uint32_t args[4] = {boot_args[0], boot_args[1], boot_args[2], boot_args[3]};
    uint32_t fill_pattern = 0xdeadbeef; // RAM beyond the image before the boot
    uint32_t flat_address = 0;          // nonzero: loader.bin placed and entered here
};

struct boot_result {
    board::outcome outcome;
    std::string console;
};

class booted_board {
public:
    explicit booted_board(boot_setup const& setup = {});
    board::machine& machine() { return machine_; }
    uint32_t entry() const { return entry_; }
    // Runs until the kernel entry is reached again, a halt, a fault or the limit.
    board::outcome run_to_kernel(uint64_t limit = 4'000'000'000ull);
    board::outcome run(uint64_t limit = 4'000'000'000ull);

private:
    board::machine machine_;
    uint32_t entry_ = 0;
};

} // namespace test
