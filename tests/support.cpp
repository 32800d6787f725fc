#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "container.h"
#include "link.h"
#include "memory_map.h"

namespace test {

fs::path build_path(std::string const& name) { return fs::path(LOADER_BUILD_DIR) / name; }

std::string read_text(fs::path const& path)
{
    bytes const data = read_file(path);
    return std::string(data.begin(), data.end());
}

temp_dir::temp_dir()
{
    // mkdtemp replaces the six X characters in place, so it needs this writable string, which
    // afterwards holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "loader-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

command_result make_image(fs::path const& payload, fs::path const& out_dir)
{
    return run({MKIMAGE_PATH, "--payload", payload.string(), out_dir.string(), LOADER_TARGET_DIR,
                CROSS_CC});
}

void make_unchecked_image(fs::path const& payload, fs::path const& out_dir)
{
    image::linked_loader const linked =
        image::link_loader(payload, out_dir, LOADER_TARGET_DIR, CROSS_CC);
    write_file(out_dir / image::flat_image_name, linked.flat);
    write_file(out_dir / "loader.elf", image::make_container(linked.flat));
}

bytes pack(bytes const& kernel, std::vector<std::string> const& options)
{
    temp_dir dir;
    write_file(dir.path() / "kernel", kernel);
    std::vector<std::string> command = {PACK_KERNEL_PATH};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back((dir.path() / "kernel").string());
    command.push_back((dir.path() / "payload").string());
    auto const result = run(command);
    if (result.status != 0)
        throw std::runtime_error(result.err);
    return read_file(dir.path() / "payload");
}

// A linear congruential generator modulo 2^32, so a given seed repeats the same bytes on every
// run. Keeping the top 5 bits limits values to 0..31; seed 12345 gives x = 3554416254 and a first
// byte of 26.
bytes some_code(size_t size, uint32_t seed)
{
    bytes code(size);
    uint32_t x = seed;
    for (auto& b : code) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 27);
    }
    return code;
}

board::symbols linked_symbols(fs::path const& linked_elf)
{
    return board::symbols::from_file(linked_elf.string());
}

loader_board::loader_board(fs::path const& linked_elf, uint32_t ram_mib)
    : machine_(ram_mib), symbols_(linked_symbols(linked_elf))
{
    machine_.load_elf(read_file(linked_elf));
    for (auto const& code : machine_.code_ranges())
        machine_.watch_code(code.begin, code.end);
    uint32_t const block = at("variable_block");
    for (uint32_t i = 0; i < VARIABLE_BLOCK_SIZE; i += 4)
        machine_.write32(block + i, 0);
    // Test data goes high in RAM, clear of the kernel area, the loader and
    // even the largest decoder workspace.
    scratch_next_ = board::ram_base + 0x04000000;
}

board::outcome loader_board::call(std::string const& routine, std::vector<uint32_t> const& args,
                                  uint64_t limit)
{
    return machine_.call(at(routine), args, initial_sp(), limit);
}

uint32_t loader_board::scratch(size_t size)
{
    uint32_t const address = scratch_next_;
    // Sizes round up to 16 bytes, so 20 takes 32 and the next block keeps the alignment. Nothing
    // is given back, and a size of 0 returns an address that the next call returns again.
    scratch_next_ += uint32_t((size + 15) & ~size_t(15));
    return address;
}

// Word i of the block goes to field i of the struct, so the field order must match the block's
// layout: workspace, at i = 5, comes from byte offset 20.
variables read_variables(board::machine& machine, board::symbols const& symbols)
{
    uint32_t const block = symbols.lookup("variable_block");
    variables v;
    uint32_t* words = &v.remaining;
    for (unsigned i = 0; i < 8; ++i)
        words[i] = machine.read32(block + 4 * i);
    return v;
}

booted_board::booted_board(boot_setup const& setup)
{
    bytes const image = read_file(setup.image);
    uint32_t size = 0;
    if (setup.flat_address) {
        machine_.load_flat(image, setup.flat_address);
        entry_ = setup.flat_address;
        size = uint32_t(image.size());
    } else {
        entry_ = machine_.load_elf(image);
        for (auto const& code : machine_.code_ranges())
            size = std::max(size, code.end - entry_);
    }
    // Far enough for the copy, the stack and the largest decoder workspace.
    uint32_t const end = (entry_ + size + 3) & ~3u;
    uint32_t const fill_end =
        std::min(machine_.ram_end() - board::page_size, LINK_BASE + 0x2000000);
    machine_.fill(end, fill_end - end, setup.fill_pattern);
    machine_.fill(board::ram_base, entry_ - board::ram_base, setup.fill_pattern);
    // Only the loader's code, not its payload: the kernel later runs where
    // the payload was loaded.  The loader copies its code to the link base
    // before running it there.
    auto const linked = linked_symbols(setup.image.parent_path() / "loader.linked.elf");
    uint32_t const code_size = linked.lookup("payload_start") - LINK_BASE;
    machine_.watch_code(entry_, entry_ + code_size, LINK_BASE - entry_);
    for (int i = 0; i < 4; ++i)
        machine_.set_reg(board::gpr::a0 + i, setup.args[i]);
}

board::outcome booted_board::run_to_kernel(uint64_t limit)
{
    machine_.stop_at(KERNEL_LOAD_ADDR);
    return machine_.run(entry_, limit);
}

board::outcome booted_board::run(uint64_t limit) { return machine_.run(entry_, limit); }

} // namespace test
