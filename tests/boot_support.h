// A whole boot of a boot container on the board, from the firmware's entry
// at 0x80001000 to the kernel's first instruction or the halt, and what a
// good one must leave for the kernel.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_map.h"
#include "support.h"

namespace test {

inline std::string const banner = "\n\r\n\rVarnelo kernel loader for MIPS based SoC\n\r"
                                  "MT7621 boot image: decoding the LZMA kernel to 0x80001000\n\r";
inline std::string const started =
    "Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r";
inline std::string const halted = "\n\rSystem halted!\n\r";

// Registers the loader must hand over as it found them, with values that
// differ from each other and from anything the loader computes.
inline constexpr int kept[] = {16, 17, 18, 19, 20, 21,
                               22, 23, 26, 27, 28, 30}; // s0-s7, k0, k1, gp, fp

inline uint32_t entry_value(int reg) { return 0x3c000000u + uint32_t(reg) * 0x01010101u; }

inline std::vector<board::cache_event> lines_over(uint32_t size)
{
    std::vector<board::cache_event> events;
    for (uint32_t line = KERNEL_LOAD_ADDR; line <= ((KERNEL_LOAD_ADDR + size - 1) & ~31u);
         line += 32) {
        events.push_back({false, CACHE_HIT_WRITEBACK_INV_D, line, 0});
        events.push_back({false, CACHE_HIT_INVALIDATE_I, line, 0});
    }
    return events;
}

// An image around `payload`, linked as the build links it, in its own folder.
struct image {
    temp_dir dir;
    fs::path elf() const { return dir.path() / "loader.elf"; }

    // Checked as the build checks it, or not, for a payload the build refuses.
    explicit image(bytes const& payload, bool checked = true)
    {
        write_file(dir.path() / "payload.lzma", payload);
        if (!checked) {
            make_unchecked_image(dir.path() / "payload.lzma", dir.path());
            return;
        }
        auto const result = make_image(dir.path() / "payload.lzma", dir.path());
        if (result.status != 0)
            throw std::runtime_error(result.err);
    }

    // The built image with bytes of its payload changed after the build's
    // checks, as a damaged flash would hold it.
    void patch_payload(size_t offset, bytes const& replacement)
    {
        bytes file = read_file(elf());
        uint32_t const payload_at =
            0x1000 + linked_symbols(dir.path() / "loader.linked.elf").lookup("payload_start") -
            LINK_BASE;
        std::copy(replacement.begin(), replacement.end(), file.begin() + payload_at + offset);
        write_file(elf(), file);
    }
};

struct boot {
    fs::path linked;
    booted_board board;
    board::outcome outcome;

    explicit boot(fs::path const& elf, bool to_kernel = true)
        : linked(elf.parent_path() / "loader.linked.elf"), board(setup(elf))
    {
        for (int reg : kept)
            board.machine().set_reg(reg, entry_value(reg));
        outcome = to_kernel ? board.run_to_kernel() : board.run();
    }

    static boot_setup setup(fs::path const& elf)
    {
        boot_setup s;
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

    // The state the kernel finds at its first instruction: the console, the
    // kernel's bytes, the cache lines over it and the register table.
    void expect_hand_off(bytes const& kernel)
    {
        auto& m = board.machine();
        ASSERT_EQ(outcome.kind, board::stop_kind::reached) << outcome;
        EXPECT_EQ(outcome.pc, uint32_t(KERNEL_LOAD_ADDR));
        EXPECT_EQ(m.uart().console_text(), banner + started);
        EXPECT_TRUE(m.uart().transmitter_empty());
        EXPECT_TRUE(m.read(KERNEL_LOAD_ADDR, kernel.size()) == kernel);
        EXPECT_EQ(kernel_maintenance(), lines_over(uint32_t(kernel.size())));

        auto const symbols = linked_symbols(linked);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(m.reg(board::gpr::a0 + i), boot_args[i]) << "a" << i;
        EXPECT_EQ(m.reg(board::gpr::t9), uint32_t(KERNEL_LOAD_ADDR));
        EXPECT_EQ(m.reg(board::gpr::sp), symbols.lookup("stack_top") - 16);
        for (int reg : kept)
            EXPECT_EQ(m.reg(reg), entry_value(reg)) << "register " << reg;
        // ra: where startup found its own run address, at the load address.
        EXPECT_EQ(m.reg(board::gpr::ra), KERNEL_LOAD_ADDR + (symbols.lookup("here") - LINK_BASE));
        uint32_t const status = m.read_cp0(board::cp0::status);
        EXPECT_EQ(status & 0x1f, 0u);
        EXPECT_EQ(status & 0x10000000, 0x10000000u);
    }

    // After a halt: still in the same loop, and not another byte sent.
    void expect_stays_halted()
    {
        ASSERT_EQ(outcome.kind, board::stop_kind::halted) << outcome;
        EXPECT_EQ(linked_symbols(linked).name_at(outcome.pc), "system_halt");
        std::string const before = console();
        auto const again = board.machine().run(outcome.pc, 100000);
        EXPECT_EQ(again.kind, board::stop_kind::halted);
        EXPECT_EQ(again.pc, outcome.pc);
        EXPECT_EQ(console(), before);
        EXPECT_TRUE(kernel_maintenance().empty());
    }
};

} // namespace test
