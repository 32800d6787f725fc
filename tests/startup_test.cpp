// Start-up on the board: coprocessor 0, the self-copy with its cache
// maintenance, the variable block and the stack, up to the main routine.
#include <gtest/gtest.h>

#include "memory_map.h"
#include "support.h"

namespace {

using board::cache_event;
using board::cp0_write;

constexpr uint32_t status_bev = 1u << 22, status_im = 0xff00, status_low = 0x1f;
constexpr uint32_t status_at_entry = status_bev | status_im | status_low;
constexpr uint32_t status_after = (status_at_entry | 0x10000000) ^ 0x1f;

// Registers startup may write; every other one must reach the main routine as
// the firmware left it.
bool startup_may_write(int reg)
{
    return reg == 0 || reg == 1 || (reg >= 8 && reg <= 11) || reg == 29 || reg == 31;
}

struct startup_run {
    test::booted_board board;
    board::symbols linked = test::linked_symbols();
    uint32_t registers[32] = {};
    board::outcome outcome;

    explicit startup_run(test::boot_setup const& setup) : board(setup)
    {
        auto& m = board.machine();
        m.write_cp0(board::cp0::status, 0, status_at_entry);
        for (unsigned reg : {board::cp0::cause, board::cp0::watch_lo, board::cp0::watch_hi,
                             board::cp0::count, board::cp0::compare})
            m.write_cp0(reg, 0, 0x1234);
        for (int reg = 1; reg < 32; ++reg) {
            registers[reg] = reg >= 4 && reg <= 7 ? setup.args[reg - 4] : 0x5a000000u + reg;
            m.set_reg(reg, registers[reg]);
        }
        // Leftovers from an earlier life must not survive into the main routine.
        for (uint32_t i = 0; i < VARIABLE_BLOCK_SIZE; i += 4)
            m.write32(linked.lookup("variable_block") + i, 0xfeedf00d);
        m.stop_at(linked.lookup("boot_kernel"));
        outcome = m.run(board.entry(), 100'000'000);
    }

    void expect_main_routine_state()
    {
        auto& m = board.machine();
        ASSERT_EQ(outcome.kind, board::stop_kind::reached) << outcome;
        EXPECT_EQ(outcome.pc, linked.lookup("boot_kernel"));
        EXPECT_EQ(m.reg(board::gpr::sp), linked.lookup("stack_top") - 16);
        for (int reg = 1; reg < 32; ++reg)
            if (!startup_may_write(reg))
                EXPECT_EQ(m.reg(reg), registers[reg]) << "register " << reg;
        for (uint32_t i = 0; i < VARIABLE_BLOCK_SIZE; i += 4)
            EXPECT_EQ(m.read32(linked.lookup("variable_block") + i), 0u) << "word " << i / 4;

        EXPECT_EQ(m.read_cp0(board::cp0::status), status_after);
        std::vector<cp0_write> writes;
        for (auto w : m.cp0_log())
            writes.push_back({w.reg, w.sel, w.value, 0});
        std::vector<cp0_write> const expected = {
            {board::cp0::watch_lo, 0, 0, 0}, {board::cp0::watch_hi, 0, 0, 0},
            {board::cp0::cause, 0, 0, 0},    {board::cp0::status, 0, status_after, 0},
            {board::cp0::count, 0, 0, 0},    {board::cp0::compare, 0, 0, 0}};
        EXPECT_EQ(writes, expected);
    }

    // D before I on every line of the span, then one SYNC.
    std::vector<cache_event> expected_copy_maintenance() const
    {
        std::vector<cache_event> events;
        for (uint32_t line = LINK_BASE; line < linked.lookup("variable_block");
             line += CACHE_LINE_SIZE) {
            events.push_back({false, CACHE_HIT_WRITEBACK_INV_D, line, 0});
            events.push_back({false, CACHE_HIT_INVALIDATE_I, line, 0});
        }
        events.push_back({true, 0, 0, 0});
        return events;
    }

    std::vector<cache_event> cache_log()
    {
        std::vector<cache_event> events;
        for (auto e : board.machine().cache_log())
            events.push_back({e.sync, e.op, e.address, 0});
        return events;
    }
};

// The copied span as the firmware left it at the load address: the image,
// then whatever RAM held behind it (the board's fill pattern from the next
// word on).
test::bytes loaded_span(uint32_t span)
{
    test::bytes span_bytes = test::read_file(test::build_path("loader.bin"));
    size_t const pattern_from = (span_bytes.size() + 3) & ~size_t(3);
    span_bytes.resize(span, 0);
    for (size_t i = pattern_from; i < span; ++i)
        span_bytes[i] = uint8_t(test::boot_setup{}.fill_pattern >> (8 * (i % 4)));
    return span_bytes;
}

TEST(startup, from_the_firmware_load_address)
{
    startup_run run({});
    run.expect_main_routine_state();
    uint32_t const span = run.linked.lookup("variable_block") - LINK_BASE;
    EXPECT_EQ(run.board.machine().read(LINK_BASE, span), loaded_span(span));
    EXPECT_EQ(run.cache_log(), run.expected_copy_maintenance());
}

TEST(startup, at_the_link_base_copies_nothing)
{
    test::boot_setup setup;
    setup.image = test::build_path("loader.bin");
    setup.flat_address = LINK_BASE;
    startup_run run(setup);
    run.expect_main_routine_state();
    EXPECT_TRUE(run.board.machine().cache_log().empty());
}

// The highest load address below the link base from which the span can be
// copied: the run span ends exactly at the link base.
TEST(startup, from_the_highest_load_address_below_the_link_base)
{
    board::symbols const linked = test::linked_symbols();
    uint32_t const span = linked.lookup("variable_block") - LINK_BASE;
    test::boot_setup setup;
    setup.image = test::build_path("loader.bin");
    setup.flat_address = LINK_BASE - span;
    startup_run run(setup);
    run.expect_main_routine_state();

    EXPECT_EQ(run.board.machine().read(LINK_BASE, span), loaded_span(span));
    EXPECT_EQ(run.cache_log(), run.expected_copy_maintenance());
}

} // namespace
