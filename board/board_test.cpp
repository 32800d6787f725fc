// Tests of the board itself, with hand-encoded MIPS32 code.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "board.h"

namespace {

using board::stop_kind;

// ------------------------------------------------------------ encoder

constexpr int zero = 0, v0 = 2, v1 = 3, a0 = 4, a3 = 7, t0 = 8, t1 = 9, t2 = 10, t3 = 11, sp = 29,
              ra = 31;
// halt is beq $zero,$zero,-1: the offset counts from the delay slot, so -1 lands on the branch
// itself. ehb is the sll $0,$0,3 form of a no-op that clears execution hazards, needed after an
// mtc0 whose effect the next instructions depend on.
constexpr uint32_t nop = 0, halt = 0x1000FFFF, ehb = 0x000000C0;

// Packs the common op/rs/rt/immediate layout. Masking the immediate to 16 bits keeps the sign bits
// of a negative offset out of the register fields: bne(t0, t1, -2) gives 0x1509FFFE.
uint32_t i_type(uint32_t op, int rs, int rt, int32_t imm)
{
    return op << 26 | uint32_t(rs) << 21 | uint32_t(rt) << 16 | (uint32_t(imm) & 0xFFFF);
}
uint32_t addiu(int rt, int rs, int32_t imm) { return i_type(0x09, rs, rt, imm); }
// The CPU zero-extends this immediate, unlike that of addiu, which is what lets li() put any low
// half under a lui.
uint32_t ori(int rt, int rs, uint32_t imm) { return i_type(0x0D, rs, rt, int32_t(imm)); }
uint32_t lui(int rt, uint32_t imm) { return i_type(0x0F, 0, rt, int32_t(imm)); }
uint32_t lw(int rt, int32_t offset, int base) { return i_type(0x23, base, rt, offset); }
uint32_t sw(int rt, int32_t offset, int base) { return i_type(0x2B, base, rt, offset); }
uint32_t sh(int rt, int32_t offset, int base) { return i_type(0x29, base, rt, offset); }
uint32_t sb(int rt, int32_t offset, int base) { return i_type(0x28, base, rt, offset); }
// CACHE has no rt register; the five-bit operation sits in that field, so op has to stay below 32.
uint32_t cache(uint32_t op, int32_t offset, int base)
{
    return i_type(0x2F, base, int(op), offset);
}
// Branch offsets count words from the delay slot.
uint32_t beq(int rs, int rt, int32_t words) { return i_type(0x04, rs, rt, words); }
uint32_t bne(int rs, int rt, int32_t words) { return i_type(0x05, rs, rt, words); }
// Holds a word index of 26 bits; the CPU takes the top four address bits from the delay slot. The
// target must therefore lie in the same 256 MiB region as the jump: j(0x80001000) encodes as
// 0x08000400.
uint32_t j(uint32_t target) { return 0x08000000 | ((target >> 2) & 0x03FFFFFF); }
uint32_t jr(int rs) { return uint32_t(rs) << 21 | 0x08; }
uint32_t addu(int rd, int rs, int rt)
{
    return uint32_t(rs) << 21 | uint32_t(rt) << 16 | uint32_t(rd) << 11 | 0x21;
}
// Unlike addu, this one traps on signed overflow, which the integer overflow case needs.
uint32_t add(int rd, int rs, int rt)
{
    return uint32_t(rs) << 21 | uint32_t(rt) << 16 | uint32_t(rd) << 11 | 0x20;
}
uint32_t subu(int rd, int rs, int rt)
{
    return uint32_t(rs) << 21 | uint32_t(rt) << 16 | uint32_t(rd) << 11 | 0x23;
}
// The stype field is bits 10..6, so sync(4) is 0x10F.
uint32_t sync(uint32_t stype) { return stype << 6 | 0x0F; }
// rt is the source register here, and reg and sel together name the CP0 destination.
uint32_t mtc0(int rt, unsigned reg, unsigned sel)
{
    return 0x40800000 | uint32_t(rt) << 16 | reg << 11 | sel;
}

// Emits two words even when one would do, so expected addresses and instruction counts stay fixed:
// code after one li at entry starts at entry + 8. The second half must be ori, since addiu would
// sign-extend a low half of 0x8000 or more and spoil the upper half.
std::vector<uint32_t> li(int rt, uint32_t value)
{
    return {lui(rt, value >> 16), ori(rt, rt, value & 0xFFFF)};
}

// Joins code fragments. The left side is taken by value, so shared pieces such as clear_erl are
// copied and not modified.
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One page above the start of RAM, well away from the reserved top page, which is at 0x80FFF000 on
// a 16 MiB machine.
constexpr uint32_t entry = 0x80001000;
constexpr uint32_t uart_lsr = board::uart_base + 0x14;

struct board_fixture : testing::Test {
    // 16 MiB puts the end of RAM at 0x81000000 (0xA1000000 uncached); the fault and ELF cases have
    // these addresses written in, so changing the size breaks them. GoogleTest builds a new
    // fixture for each test, but registers, RAM, logs and probes carry over between runs within
    // one test.
    board::machine m{16};
    // Overwrites RAM from entry for just the length of the code, then starts there. Probes set on
    // m beforehand stay in force.
    board::outcome run(const std::vector<uint32_t>& code, uint64_t limit = 1'000'000)
    {
        m.write_words(entry, code);
        return m.run(entry, limit);
    }
};

// ------------------------------------------------------------ counting

TEST_F(board_fixture, counts_instructions_of_a_loop_exactly_and_profiles_blocks)
{
    m.enable_profile(true);
    // 2 set-up instructions, then 1000 rounds of addiu/bne/nop.
    auto result = run(li(t1, 1000) +
                      std::vector<uint32_t>{addiu(t0, t0, 1), bne(t0, t1, -2), nop, halt, nop});
    // The last bne falls through with its delay slot executed, so 1000 full rounds count, 3002
    // instructions in total. The halt at entry + 20 stops the run and is not counted.
    EXPECT_EQ(result.kind, stop_kind::halted) << result;
    EXPECT_EQ(result.pc, entry + 20);
    EXPECT_EQ(result.instructions, 2 + 1000 * 3u);
    uint64_t total = 0;
    for (auto [address, count] : m.profile())
        total += count;
    // The profile has to account for the same instructions as the run, with nothing missed or
    // counted twice at the final stop.
    EXPECT_EQ(total, result.instructions);
    // The first round belongs to the block that starts at entry, because li falls straight into
    // the loop: that block has 2 + 3 instructions. The branch back to entry + 8 starts a block of
    // its own, which runs 999 times.
    EXPECT_EQ(m.profile().at(entry + 8), 999 * 3u); // the loop body after the first round
}

TEST_F(board_fixture, instruction_limit_stops_at_a_block_boundary_without_overshooting)
{
    auto result =
        run(li(t1, 1000) + std::vector<uint32_t>{addiu(t0, t0, 1), bne(t0, t1, -2), nop, halt, nop},
            500);
    EXPECT_EQ(result.kind, stop_kind::limit) << result;
    // Blocks here are 5 and then 3 instructions long, so a stop at a block boundary may fall a
    // little short of the limit but not beyond it. The lower bound of 490 rejects a run that gives
    // up much too early.
    EXPECT_LE(result.instructions, 500u);
    EXPECT_GT(result.instructions, 490u);
    // Every counted round really ran, and no more.
    EXPECT_EQ(m.reg(t0), (result.instructions - 2) / 3);
}

// ------------------------------------------------------------ stops

TEST_F(board_fixture, arrival_at_the_entry_counts_only_after_the_first_instruction)
{
    std::vector<uint64_t> arrivals;
    // The callback gets the count before the instruction at this address runs: addiu, the branch
    // and its delay slot make 3.
    m.on_arrival(entry + 12, [&](uint64_t count) { arrivals.push_back(count); });
    // The run also begins at this address, which must not trigger the stop; the j back to it must.
    // Three instructions per half give the 6 expected below.
    m.stop_at(entry);
    // entry: addiu; b entry+12; nop; (entry+12:) addiu; j entry; nop
    auto result = run({addiu(t0, t0, 1), beq(zero, zero, 1), nop, addiu(t1, t1, 1), j(entry), nop});
    EXPECT_EQ(result.kind, stop_kind::reached) << result;
    EXPECT_EQ(result.pc, entry);
    EXPECT_EQ(result.instructions, 6u);
    EXPECT_EQ(m.reg(t0), 1u) << "the instruction at the stop must not run";
    EXPECT_EQ(arrivals, std::vector<uint64_t>{3});
}

TEST_F(board_fixture, stop_in_the_middle_of_a_block_leaves_the_rest_unexecuted)
{
    // entry + 8 is no branch target, so the probe has to work inside straight-line code: two
    // increments of t0 run and the first increment of t1 does not.
    m.stop_at(entry + 8);
    auto result =
        run({addiu(t0, t0, 1), addiu(t0, t0, 1), addiu(t1, t1, 1), addiu(t1, t1, 1), halt, nop});
    EXPECT_EQ(result.kind, stop_kind::reached) << result;
    EXPECT_EQ(result.instructions, 2u);
    EXPECT_EQ(m.reg(t0), 2u);
    EXPECT_EQ(m.reg(t1), 0u);
}

struct halt_case {
    const char* name;
    // Each word branches to itself, but j holds an absolute index and so works only at the address
    // it was encoded for.
    uint32_t word; // at the target address
};

TEST_F(board_fixture, halts_in_code_written_at_run_time_are_detected)
{
    constexpr uint32_t target = 0x80004000;
    // No watch_code here: these halts must be noticed even though the word did not exist when the
    // run started.
    for (auto [name, word] : {halt_case{"b .", halt}, halt_case{"beq t2,t2,.", beq(t2, t2, -1)},
                              halt_case{"j .", j(target)}}) {
        SCOPED_TRACE(name);
        board::machine fresh{16};
        // The guest stores the halt word and a nop for its delay slot, then jumps there. Two li
        // pairs, two stores, jr and its delay slot make the 8 instructions expected.
        fresh.write_words(entry,
                          li(t0, target) + li(t1, word) +
                              std::vector<uint32_t>{sw(t1, 0, t0), sw(zero, 4, t0), jr(t0), nop});
        auto result = fresh.run(entry, 1000);
        EXPECT_EQ(result.kind, stop_kind::halted) << result;
        EXPECT_EQ(result.pc, target);
        EXPECT_EQ(result.instructions, 8u);
    }
}

TEST_F(board_fixture, watched_halt_in_the_middle_of_a_block_stops_on_first_arrival)
{
    // The halt follows two ordinary instructions in the same block, so it is not where a block
    // begins. Watching the range makes the run stop when control first reaches the branch, before
    // it has executed, hence a count of 2.
    m.watch_code(entry, entry + 0x100);
    auto result = run({addiu(t0, t0, 1), addiu(t0, t0, 1), halt, nop});
    EXPECT_EQ(result.kind, stop_kind::halted) << result;
    EXPECT_EQ(result.pc, entry + 8);
    EXPECT_EQ(result.instructions, 2u);
}

// ------------------------------------------------------------ faults

struct fault_case {
    const char* name;
    // Its length decides the expected pc and instruction count in the CPU fault test, so set-up
    // code can grow without changing other numbers.
    std::vector<uint32_t> before; // code before the faulting instruction
    uint32_t faulting;
    // The CPU fault test compares this with the whole message; the UART test looks for it as a
    // part of the message.
    const char* text;
};

// Status with ERL clear, as the loader leaves it for the kernel: kuseg goes
// through the TLB.
const std::vector<uint32_t> clear_erl =
    li(t2, 0x10000000) + std::vector<uint32_t>{mtc0(t2, board::cp0::status, 0), ehb};

TEST_F(board_fixture, faults_report_the_faulting_instruction_and_stop_there)
{
    // Addresses are chosen by segment: kseg0 and kseg1 past RAM give bus errors, kseg2 and kseg3
    // give TLB refills, and kuseg gives one or the other depending on ERL. At reset ERL is set, so
    // the cases without clear_erl see kuseg unmapped.
    const std::vector<fault_case> cases = {
        {"reserved instruction", {}, 0xFFFFFFFF, "reserved instruction (RI)"},
        {"unaligned load", li(t0, 0x80002001), lw(t1, 0, t0),
         "address error on load (AdEL) from 0x80002001"},
        {"unaligned store", li(t0, 0x80002002), sw(t1, 0, t0),
         "address error on store (AdES) to 0x80002002"},
        {"break", {}, 0x0000000D, "breakpoint (Bp)"},
        {"syscall", {}, 0x0000000C, "system call (Sys)"},
        {"teq $0,$0", {}, 0x00000034, "trap (Tr)"},
        {"add overflow", li(t0, 0x7FFFFFFF), add(t1, t0, t0), "integer overflow (Ov)"},
        {"lwc2 without coprocessor 2", {}, i_type(0x32, zero, t1, 0), "coprocessor unusable (CpU)"},
        {"load past RAM", li(t0, 0x81000000), lw(t1, 0, t0),
         "bus error on load (DBE) from 0x81000000"},
        {"uncached store past RAM", li(t0, 0xA1000010), sw(t1, 0, t0),
         "bus error on store (DBE) to 0xa1000010"},
        {"load from a peripheral the board lacks", li(t0, 0xBE001000), lw(t1, 0, t0),
         "bus error on load (DBE) from 0xbe001000"},
        {"kseg2 load", li(t0, 0xC0000000), lw(t1, 0, t0),
         "TLB refill on load (TLBL) from 0xc0000000"},
        {"kseg3 store", li(t0, 0xE0000000), sw(t1, 0, t0),
         "TLB refill on store (TLBS) to 0xe0000000"},
        {"kuseg load past RAM, ERL set", li(t0, 0x7FFFFFF0), lw(t1, 0, t0),
         "bus error on load (DBE) from 0x7ffffff0"},
        {"kuseg load of RAM, ERL clear", clear_erl + li(t0, 0x00001000), lw(t1, 0, t0),
         "TLB refill on load (TLBL) from 0x00001000"},
        {"kuseg store past RAM, ERL clear", clear_erl + li(t0, 0x7FFFFFF0), sw(t1, 0, t0),
         "TLB refill on store (TLBS) to 0x7ffffff0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault leaves registers, Status and run state behind, so each case starts on a new
        // machine; clear_erl in one case would otherwise alter the next.
        board::machine fresh{16};
        // t3 counts around the faulting word: the first addiu proves that the code ran, the second
        // must not run.
        auto code = std::vector<uint32_t>{addiu(t3, t3, 1)} + c.before +
                    std::vector<uint32_t>{c.faulting, addiu(t3, t3, 1), halt, nop};
        fresh.write_words(entry, code);
        auto result = fresh.run(entry, 1000);
        // Index of the faulting word, and also the number of instructions before it. For the
        // unaligned load, li adds 2, so at is 3 and the pc is entry + 12; with clear_erl and li it
        // is 7 and entry + 28.
        uint32_t at = uint32_t(1 + c.before.size());
        EXPECT_EQ(result.kind, stop_kind::fault) << result;
        EXPECT_EQ(result.pc, entry + 4 * at) << result;
        EXPECT_EQ(result.instructions, at);
        EXPECT_EQ(result.fault, c.text);
        EXPECT_EQ(fresh.reg(t3), 1u) << "nothing after the fault may run";
    }
}

struct fetch_case {
    const char* name;
    std::vector<uint32_t> before;
    // Jumped to through jr. The fault belongs to this address and not to the jump, so it is also
    // the expected pc.
    uint32_t target;
    const char* text;
};

TEST_F(board_fixture, fetch_faults_stop_at_the_target_after_the_delay_slot)
{
    for (const auto& c :
         {fetch_case{"unaligned", {}, 0x80002002, "address error on instruction fetch (AdEL)"},
          fetch_case{"past RAM", {}, 0x81000000, "bus error on instruction fetch (IBE)"},
          fetch_case{"kseg2", {}, 0xC0000000, "TLB refill on instruction fetch (TLBL)"},
          fetch_case{
              "kuseg past RAM, ERL set", {}, 0x7FFFF000, "bus error on instruction fetch (IBE)"},
          fetch_case{"kuseg RAM, ERL clear", clear_erl, 0x00001000,
                     "TLB refill on instruction fetch (TLBL)"}}) {
        SCOPED_TRACE(c.name);
        board::machine fresh{16};
        // The second addiu sits in the delay slot of jr and must complete before the bad fetch is
        // reported, which makes t3 equal to 2.
        fresh.write_words(entry, std::vector<uint32_t>{addiu(t3, t3, 1)} + c.before +
                                     li(t0, c.target) +
                                     std::vector<uint32_t>{jr(t0), addiu(t3, t3, 1), halt, nop});
        auto result = fresh.run(entry, 1000);
        EXPECT_EQ(result.kind, stop_kind::fault) << result;
        EXPECT_EQ(result.pc, c.target) << result;
        // One addiu, two words of li, jr and its delay slot make 5; clear_erl adds 4 more, giving
        // 9.
        EXPECT_EQ(result.instructions, 5 + c.before.size());
        EXPECT_EQ(result.fault, c.text);
        EXPECT_EQ(fresh.reg(t3), 2u) << "the delay slot runs, the target does not";
    }
}

// What the TLB naming above leans on: at reset ERL is set and kuseg is RAM
// at the same physical address, no fault at all.
TEST_F(board_fixture, kuseg_reaches_ram_while_erl_is_set)
{
    // Written through kseg0 and read back by the guest at 0x00002000, the same physical location.
    m.write32(0x80002000, 0x5a5a1234);
    auto result = run(li(t0, 0x00002000) + std::vector<uint32_t>{lw(t1, 0, t0), halt, nop});
    EXPECT_EQ(result.kind, stop_kind::halted) << result;
    EXPECT_EQ(m.reg(t1), 0x5a5a1234u);
}

struct write_case {
    uint32_t address;
    bool allowed;
};

TEST(board_protection, stores_outside_the_allowed_ranges_are_faults)
{
    // One range cutting a page at both ends, one whole page.
    const std::vector<board::range> allowed = {{0x80100010, 0x80100020}, {0x80200000, 0x80201000}};
    // The edges matter most: 0x8010001C is the last word inside the first range, and 0x80100020 is
    // its exclusive end. 0x8010000C shares a page with allowed bytes but is still refused. The
    // 0xA0 addresses are kseg1 aliases and must be judged by the RAM they reach.
    for (auto [address, ok] :
         {write_case{0x80100010, true}, write_case{0x8010001C, true}, write_case{0xA0100014, true},
          write_case{0x80200ffc, true}, write_case{0x8010000C, false},
          write_case{0x80100020, false}, write_case{0xA0100020, false},
          write_case{0x80300000, false}, write_case{0x80201000, false}}) {
        SCOPED_TRACE(board::hex(address));
        board::machine m{16};
        m.allow_writes_only(allowed);
        // entry is in neither allowed range; the limit concerns stores by the guest, so the host
        // can still place code there.
        m.write_words(entry, li(t0, address) + std::vector<uint32_t>{sw(t1, 0, t0), halt, nop});
        auto result = m.run(entry, 1000);
        if (ok) {
            EXPECT_EQ(result.kind, stop_kind::halted) << result;
        } else {
            EXPECT_EQ(result.kind, stop_kind::fault) << result;
            EXPECT_EQ(result.pc, entry + 8);
            EXPECT_NE(result.fault.find("store to protected"), std::string::npos) << result.fault;
        }
        // The same machine runs the same code again once the limit is lifted, so an earlier fault
        // must not stick and the store must now pass. li reloads t0, so nothing depends on the
        // registers left over.
        m.allow_all_writes();
        EXPECT_EQ(m.run(entry, 1000).kind, stop_kind::halted);
    }
}

// ------------------------------------------------------------ UART

// Stores "Hi", then reads LSR four times into 0x80100000 upward.
std::vector<uint32_t> two_bytes_then_four_lsr_reads()
{
    // t0 stays on the UART and t2 on the result buffer; t1 carries both the characters and the LSR
    // values. Both THR stores come before the first LSR read, so the busy period seen is that of
    // the second store.
    auto code = li(t0, board::uart_base) + li(t2, 0x80100000);
    for (char c : {'H', 'i'})
        code = code + std::vector<uint32_t>{addiu(t1, zero, c), sw(t1, 0, t0)};
    for (int i = 0; i < 4; ++i)
        code = code + std::vector<uint32_t>{lw(t1, 0x14, t0), sw(t1, 4 * i, t2)};
    return code + std::vector<uint32_t>{halt, nop};
}

struct lsr_case {
    board::uart_mode mode;
    // What the four LSR loads return, in order. These lists rest on the default of two busy reads
    // per store.
    std::vector<uint32_t> reads;
    bool empty_after;
};

TEST_F(board_fixture, uart_captures_thr_bytes_and_lsr_follows_the_mode)
{
    // In normal mode two reads show 0x20 while the shifter is busy, then 0x60. The other two modes
    // give a constant value and never let the transmitter become empty.
    for (const auto& [mode, reads, empty_after] :
         {lsr_case{board::uart_mode::normal, {0x20, 0x20, 0x60, 0x60}, true},
          lsr_case{board::uart_mode::holding_empty_only, {0x20, 0x20, 0x20, 0x20}, false},
          lsr_case{board::uart_mode::never_empty, {0, 0, 0, 0}, false}}) {
        SCOPED_TRACE(int(mode));
        board::machine fresh{16};
        std::string streamed;
        // The callback sees bytes as they are stored, whereas console_text() is read after the
        // run; both must agree.
        fresh.uart().on_byte([&](uint8_t byte) { streamed += char(byte); });
        fresh.uart().set_mode(mode);
        fresh.write_words(entry, two_bytes_then_four_lsr_reads());
        EXPECT_EQ(fresh.run(entry, 1000).kind, stop_kind::halted);
        EXPECT_EQ(fresh.uart().console_text(), "Hi");
        EXPECT_EQ(streamed, "Hi");
        std::vector<uint32_t> seen;
        for (int i = 0; i < 4; ++i)
            seen.push_back(fresh.read32(0x80100000 + 4 * i));
        EXPECT_EQ(seen, reads);
        EXPECT_EQ(fresh.uart().transmitter_empty(), empty_after);
        const auto& log = fresh.uart().accesses();
        // Two THR stores and four LSR loads. The stores of the results go to RAM and do not appear
        // in this log, so entry 2 is the first LSR load.
        ASSERT_EQ(log.size(), 6u);
        EXPECT_EQ(log[0], (board::uart_access{0x00, 4, true, 'H'}));
        EXPECT_EQ(log[2], (board::uart_access{0x14, 4, false, reads[0]}));
    }
}

TEST_F(board_fixture, uart_busy_after_each_store_and_mode_switch_after_nth_store)
{
    m.uart().set_busy_reads(1);
    // Counts stores from this call on, so it has to come before the run. The second store is 'i',
    // and no LSR read happens before it, which is why all four reads are 0 and no 0x20 is seen.
    m.uart().switch_mode_after(2, board::uart_mode::never_empty);
    // Before any store the shifter is idle, so the transmitter counts as empty.
    EXPECT_TRUE(m.uart().transmitter_empty());
    EXPECT_EQ(run(two_bytes_then_four_lsr_reads()).kind, stop_kind::halted);
    // After the second store the shifter never finishes.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(m.read32(0x80100000 + 4 * i), 0u);
    EXPECT_FALSE(m.uart().transmitter_empty());
    EXPECT_EQ(m.uart().mode(), board::uart_mode::never_empty);
}

TEST_F(board_fixture, uart_busy_reads_count_per_store)
{
    // With one busy read, each store must give 0x20 and then 0x60. If the busy count were not
    // renewed by the second store, its first read would already show 0x60.
    m.uart().set_busy_reads(1);
    // store, LSR, LSR, store, LSR, LSR
    auto code = li(t0, board::uart_base) + li(t2, 0x80100000);
    // Each round stores two words, at 0 and 4, then at 8 and 12.
    for (int round = 0; round < 2; ++round)
        code =
            code + std::vector<uint32_t>{sw(zero, 0, t0), lw(t1, 0x14, t0), sw(t1, 8 * round, t2),
                                         lw(t1, 0x14, t0), sw(t1, 8 * round + 4, t2)};
    EXPECT_EQ(run(code + std::vector<uint32_t>{halt, nop}).kind, stop_kind::halted);
    // Read as bytes, so every little-endian word shows its LSR value first, followed by three
    // zeros.
    EXPECT_EQ(m.read(0x80100000, 16),
              (std::vector<uint8_t>{0x20, 0, 0, 0, 0x60, 0, 0, 0, 0x20, 0, 0, 0, 0x60, 0, 0, 0}));
}

TEST_F(board_fixture, uart_misuse_is_a_fault_at_the_instruction)
{
    // The set-up is the same for the whole table, so before stays empty. Offsets in the messages
    // are relative to uart_base and signed: the load at -0xC00 hits the start of the page,
    // 0xBE000000, and is reported as -3072.
    const std::vector<fault_case> cases = {
        {"byte store to THR", {}, sb(t1, 0, t0), "UART byte store at THR"},
        {"halfword store to THR", {}, sh(t1, 0, t0), "UART halfword store at THR"},
        {"store to LSR", {}, sw(t1, 0x14, t0), "UART store at LSR"},
        {"load of THR", {}, lw(t1, 0, t0), "UART load at THR"},
        {"store to IER", {}, sw(t1, 0x04, t0), "UART store at UART offset 4"},
        {"load below the UART", {}, lw(t1, -0xC00, t0), "UART load at UART offset -3072"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board::machine fresh{16};
        fresh.write_words(entry,
                          li(t0, board::uart_base) +
                              std::vector<uint32_t>{c.faulting, addiu(t3, t3, 1), halt, nop});
        auto result = fresh.run(entry, 1000);
        EXPECT_EQ(result.kind, stop_kind::fault) << result;
        // li takes two words, so the misusing instruction is the third.
        EXPECT_EQ(result.pc, entry + 8);
        EXPECT_NE(result.fault.find(c.text), std::string::npos) << result.fault;
        EXPECT_EQ(fresh.reg(t3), 0u);
        // A refused store must not leave a character behind, even when it was aimed at THR.
        EXPECT_TRUE(fresh.uart().console().empty());
    }
}

// ------------------------------------------------------------ watched code

TEST_F(board_fixture, cache_sync_and_mtc0_are_logged_in_order_with_addresses)
{
    // Set before run() writes the code, which works because scanning happens at translation and
    // not in this call.
    m.watch_code(entry, entry + 0x100);
    // A nonzero start value makes the last check meaningful: Count can read 0 at the end only if
    // the guest's MTC0 replaced the board's own copy. This host write must also be absent from
    // cp0_log().
    m.write_cp0(board::cp0::count, 0, 0x1234);
    auto result = run(li(t0, 0x80100000) +
                      std::vector<uint32_t>{cache(0x15, 0x20, t0), sync(0), cache(0x10, -4, t0),
                                            mtc0(zero, board::cp0::count, 0),
                                            mtc0(t0, board::cp0::compare, 0), sync(4), halt, nop});
    EXPECT_EQ(result.kind, stop_kind::halted) << result;
    EXPECT_EQ(result.instructions, 8u);
    // Effective addresses come from t0 plus the signed offset: 0x80100000 + 0x20, and 0x80100000 -
    // 4 = 0x800FFFFC. The halt at entry + 32 ends the run after 8 instructions.
    EXPECT_EQ(m.cache_log(), (std::vector<board::cache_event>{{false, 0x15, 0x80100020, entry + 8},
                                                              {true, 0, 0, entry + 12},
                                                              {false, 0x10, 0x800FFFFC, entry + 16},
                                                              {true, 4, 0, entry + 28}}));
    EXPECT_EQ(m.cp0_log(),
              (std::vector<board::cp0_write>{{board::cp0::count, 0, 0, entry + 20},
                                             {board::cp0::compare, 0, 0x80100000, entry + 24}}));
    EXPECT_EQ(m.read_cp0(board::cp0::count), 0u);
}

TEST_F(board_fixture, code_copied_at_run_time_is_watched_at_the_copy_offset)
{
    constexpr uint32_t source = 0x80002000, copy = 0x80003000;
    const std::vector<uint32_t> routine = {cache(0x15, 0, a0), halt, nop};
    m.write_words(source, routine);
    // The range covers the 12 bytes of the source, and the offset of 0x1000 extends the watch to
    // the copy, where nothing has been written yet.
    m.watch_code(source, source + 4 * uint32_t(routine.size()), copy - source);
    // Copy the routine word by word, then enter the copy.
    auto code = li(t0, source) + li(t1, copy) + li(t2, uint32_t(routine.size())) +
                li(a0, 0x80400000) +
                std::vector<uint32_t>{lw(t3, 0, t0),
                                      sw(t3, 0, t1),
                                      addiu(t0, t0, 4),
                                      addiu(t1, t1, 4),
                                      addiu(t2, t2, -1),
                                      bne(t2, zero, -6),
                                      nop,
                                      j(copy),
                                      nop};
    // bne with -6 goes back to the lw, and t2 counts three words down to zero. The routine then
    // runs at the copy address alone.
    auto result = run(code);
    EXPECT_EQ(result.kind, stop_kind::halted) << result;
    EXPECT_EQ(result.pc, copy + 4);
    // The source is loaded as data and never executed, so one event appears, with the pc of the
    // copy.
    EXPECT_EQ(m.cache_log(), (std::vector<board::cache_event>{{false, 0x15, 0x80400000, copy}}));
}

// ------------------------------------------------------------ call

TEST_F(board_fixture, call_passes_six_o32_arguments_and_returns_v0_v1)
{
    // The routine reads its fifth and sixth arguments at sp + 16 and sp + 20, because o32 reserves
    // the first 16 bytes for a0 to a3.
    constexpr uint32_t routine = 0x80002000, stack = 0x80010000;
    m.write_words(routine,
                  {lw(v0, 16, sp), lw(v1, 20, sp), addu(v0, v0, a0), jr(ra), subu(v1, v1, a3)});
    // v0 is 1000 + 1 and v1 is 5000 - 100. The subtraction sits in the delay slot of jr, so a call
    // that returned too early would give v1 = 5000 and a count of 4.
    auto result = m.call(routine, {1, 2, 3, 100, 1000, 5000}, stack);
    EXPECT_EQ(result.kind, stop_kind::returned) << result;
    EXPECT_EQ(result.v0, 1001u);
    EXPECT_EQ(result.v1, 4900u);
    EXPECT_EQ(result.instructions, 5u);
    EXPECT_EQ(m.reg(sp), stack);

    // Replaces a routine that has already run at this address, so the new words must take effect
    // and not a translation of the old ones. It never returns, and call() has to report the halt
    // instead of returned.
    m.write_words(routine, {addiu(v0, zero, 7), halt, nop});
    auto stuck = m.call(routine, {}, stack);
    EXPECT_EQ(stuck.kind, stop_kind::halted) << stuck;
    EXPECT_EQ(stuck.pc, routine + 4);
}

// ------------------------------------------------------------ CP0

struct cp0_case {
    const char* name;
    unsigned reg, sel;
    uint32_t written, read;
};

TEST_F(board_fixture, cp0_registers_read_back_and_gprs_survive)
{
    // The CP0 snippets borrow t0, so a known value here shows whether it was restored after all
    // the accesses below.
    m.set_reg(t0, 0x12345678);
    for (const auto& c :
         {cp0_case{"Status", board::cp0::status, 0, 0x10000000, 0x10000000},
          cp0_case{"Cause software bits", board::cp0::cause, 0, 0x00000300, 0x00000300},
          cp0_case{"Count", board::cp0::count, 0, 0, 0},
          cp0_case{"Count", board::cp0::count, 0, 0xCAFE, 0xCAFE},
          cp0_case{"Compare", board::cp0::compare, 0, 0xBEEF, 0xBEEF},
          cp0_case{"WatchLo", board::cp0::watch_lo, 0, 0x80001000, 0x80001000},
          cp0_case{"WatchLo 1", board::cp0::watch_lo, 1, 0x80002000, 0x80002000},
          cp0_case{"WatchHi", board::cp0::watch_hi, 0, 0x40000FF8, 0x40000FF8}}) {
        SCOPED_TRACE(c.name);
        // The registers keep their values from case to case on one machine. Count is written
        // twice, first 0 and then 0xCAFE, so the second read proves that the value is really
        // stored. The two WatchLo cases differ in sel as well as in value.
        m.write_cp0(c.reg, c.sel, c.written);
        EXPECT_EQ(m.read_cp0(c.reg, c.sel), c.read);
    }
    EXPECT_EQ(m.reg(t0), 0x12345678u);
    EXPECT_TRUE(m.cp0_log().empty()) << "the board's own accesses are not the loader's";
}

// ------------------------------------------------------------ ELF

struct elf_parts {
    Elf32_Ehdr header{};
    Elf32_Phdr segment{};
    std::vector<uint8_t> body;

    // Builds a valid file with one segment whose entry is its first byte. Tests then spoil one
    // field, so the error they get can be traced to that change. memory_size may exceed the bytes
    // given, which leaves a part to be zeroed.
    elf_parts(uint32_t vaddr, std::vector<uint8_t> bytes, uint32_t memory_size)
        : body(std::move(bytes))
    {
        std::memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS32;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_EXEC;
        header.e_machine = EM_MIPS;
        header.e_version = EV_CURRENT;
        header.e_entry = vaddr;
        header.e_phoff = sizeof(Elf32_Ehdr);
        header.e_ehsize = sizeof(Elf32_Ehdr);
        header.e_phentsize = sizeof(Elf32_Phdr);
        header.e_phnum = 1;
        segment.p_type = PT_LOAD;
        // Must match the position where bytes() copies the body. The two headers take 52 + 32
        // bytes, so they end well before 0x100.
        segment.p_offset = 0x100;
        segment.p_vaddr = segment.p_paddr = vaddr;
        segment.p_filesz = uint32_t(body.size());
        segment.p_memsz = memory_size;
        segment.p_flags = PF_R | PF_X;
    }
    // Moves the segment and its entry.
    void place(uint32_t vaddr)
    {
        // Address and entry move together so that a bad placement is not reported as an entry
        // outside the segment.
        segment.p_vaddr = segment.p_paddr = vaddr;
        header.e_entry = vaddr;
    }
    std::vector<uint8_t> bytes() const
    {
        // The vector starts zeroed, so the gap between the headers and the body is defined. The
        // headers are copied when this is called, so changes must be made before it.
        std::vector<uint8_t> out(0x100 + body.size());
        std::memcpy(out.data(), &header, sizeof header);
        std::memcpy(out.data() + sizeof header, &segment, sizeof segment);
        std::memcpy(out.data() + 0x100, body.data(), body.size());
        return out;
    }
};

TEST_F(board_fixture, elf_segments_are_placed_and_the_rest_of_memsz_zeroed)
{
    // Fills beyond the segment with a nonzero pattern, so both the zeroing up to memsz and the
    // untouched bytes after it can be seen.
    m.fill(0x80001000, 0x100, 0xDEADBEEF);
    elf_parts elf(0x80001000, {1, 2, 3, 4, 5}, 0x20);
    EXPECT_EQ(m.load_elf(elf.bytes()), 0x80001000u);
    auto placed = m.read(0x80001000, 0x24);
    EXPECT_EQ(std::vector<uint8_t>(placed.begin(), placed.begin() + 6),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 0}));
    // The last byte of the 0x20 in memory; the word right after it must keep the pattern.
    EXPECT_EQ(placed[0x1F], 0);
    EXPECT_EQ(m.read32(0x80001020), 0xDEADBEEFu) << "memsz ends the segment";
    ASSERT_EQ(m.code_ranges().size(), 1u);
    // The file has no section headers, so the code range comes from the executable segment. It
    // ends after the 5 bytes from the file and leaves out the zeroed part.
    EXPECT_EQ(m.code_ranges()[0].end, 0x80001005u);
}

struct elf_error_case {
    const char* name;
    // May be empty, as in the cases that only shorten the file; calling an empty std::function
    // would throw, hence the test before the call.
    std::function<void(elf_parts&)> change;
    size_t keep; // bytes of the file kept, 0 for all
    const char* text;
};

TEST_F(board_fixture, bad_elf_files_throw_one_clear_error)
{
    // Figures follow from a segment of 8 bytes at 0x80001000. Placed at 0x80FFFFFE it ends 6 bytes
    // past RAM; at 0xA0FFEFFC it ends 4 bytes inside the reserved page. The memsz of 0xFFE001 ends
    // at 0x80FFF001, one byte into that page. Entry 0x80001008 is the exclusive end of the segment
    // and so already outside.
    const std::vector<elf_error_case> cases = {
        {"empty file", {}, 1, "not an ELF file"},
        {"truncated header", {}, 20, "too short for the ELF header"},
        {"bad magic", [](elf_parts& e) { e.header.e_ident[1] = 'X'; }, 0, "bad magic"},
        {"64-bit class", [](elf_parts& e) { e.header.e_ident[EI_CLASS] = ELFCLASS64; }, 0,
         "not a 32-bit"},
        {"big-endian", [](elf_parts& e) { e.header.e_ident[EI_DATA] = ELFDATA2MSB; }, 0,
         "little-endian"},
        {"not MIPS", [](elf_parts& e) { e.header.e_machine = EM_ARM; }, 0, "not a MIPS file"},
        {"program headers past the end", [](elf_parts& e) { e.header.e_phnum = 40; }, 0,
         "program headers run past"},
        {"segment bytes past the end",
         [](elf_parts& e) {
             // Both sizes grow together, so that the file turns out too short before filesz can
             // exceed memsz.
             e.segment.p_filesz = 0x1000;
             e.segment.p_memsz = 0x1000;
         },
         0, "segment 0 needs file bytes"},
        {"filesz above memsz", [](elf_parts& e) { e.segment.p_memsz = 1; }, 0, "more file bytes"},
        {"segment outside RAM", [](elf_parts& e) { e.place(0x80FFFFFE); }, 0,
         "segment 0 [0x80fffffe, 0x81000006) lies outside RAM"},
        {"segment in the UART window", [](elf_parts& e) { e.place(0xBE000C00); }, 0, "outside RAM"},
        {"segment in the reserved page", [](elf_parts& e) { e.place(0x80FFF000); }, 0,
         "segment 0 [0x80fff000, 0x80fff008) overlaps the board's reserved page [0x80fff000, "
         "0x81000000)"},
        {"uncached segment reaching the reserved page", [](elf_parts& e) { e.place(0xA0FFEFFC); },
         0,
         "segment 0 [0xa0ffeffc, 0xa0fff004) overlaps the board's reserved page [0xa0fff000, "
         "0xa1000000)"},
        {"zeroed part reaching the reserved page",
         [](elf_parts& e) { e.segment.p_memsz = 0xFFF000 - 0x1000 + 1; }, 0,
         "overlaps the board's reserved page"},
        {"entry just past the segment", [](elf_parts& e) { e.header.e_entry = 0x80001008; }, 0,
         "ELF: entry 0x80001008 lies outside every loaded segment"},
        {"entry below the segment", [](elf_parts& e) { e.header.e_entry = 0x80000ffc; }, 0,
         "ELF: entry 0x80000ffc lies outside every loaded segment"},
        {"no loadable segment", [](elf_parts& e) { e.segment.p_type = PT_NOTE; }, 0,
         "no loadable segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        elf_parts elf(0x80001000, {1, 2, 3, 4, 5, 6, 7, 8}, 8);
        if (c.change)
            c.change(elf);
        auto bytes = elf.bytes();
        // The value is one more than the length left, since 0 stands for the whole file: 1 leaves
        // no bytes and 20 leaves 19, too few for the 52-byte header.
        if (c.keep)
            bytes.resize(c.keep - 1);
        try {
            m.load_elf(bytes);
            // Reached only if load_elf() accepts the file. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const board::error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    // One machine serves the whole table, so this single check after the loop covers every refused
    // file, including those whose segment would have started here.
    EXPECT_EQ(m.read32(0x80001000), 0u) << "a refused file must not touch RAM";
}

// ------------------------------------------------------------ symbols

void append(std::vector<uint8_t>& bytes, const void* data, size_t size)
{
    // The old size has to be taken before the resize, and bytes.data() after it, since growing may
    // move the buffer. For the same reason data must not point into bytes.
    size_t at = bytes.size();
    bytes.resize(at + size);
    std::memcpy(bytes.data() + at, data, size);
}

std::vector<uint8_t> elf_with_symbols()
{
    // The address lies past the RAM of a 16 MiB machine, which does not matter: symbols reads the
    // file alone and nothing is loaded.
    elf_parts elf(0x82000000, {0, 0, 0, 0}, 4);
    auto bytes = elf.bytes();
    // Names are found by byte offset: boot at 1, inner at 6, tail at 12. The array's own
    // terminator ends the last one, and sizeof includes it.
    const char names[] = "\0boot\0inner\0tail";
    auto symbol = [](uint32_t name, uint32_t value, uint32_t size, int type) {
        Elf32_Sym s{};
        s.st_name = name;
        s.st_value = value;
        s.st_size = size;
        s.st_info = ELF32_ST_INFO(STB_GLOBAL, type);
        // Any ordinary nonzero index marks the symbol as defined; 0 would make it undefined.
        s.st_shndx = 1;
        return s;
    };
    // ELF reserves the first symbol as a null entry. boot covers 0x82000100 up to 0x82000140, and
    // inner is a label without a size inside it.
    const Elf32_Sym table[] = {Elf32_Sym{}, symbol(1, 0x82000100, 0x40, STT_FUNC),
                               symbol(6, 0x82000110, 0, STT_NOTYPE),
                               symbol(12, 0x82000200, 0, STT_NOTYPE)};
    // Computed before anything is appended, so the order must stay table, then names. The file is
    // 0x104 bytes long here, which puts the table there and the names 0x40 later, at 0x144.
    uint32_t table_offset = uint32_t(bytes.size()), names_offset = table_offset + sizeof table;
    append(bytes, table, sizeof table);
    append(bytes, names, sizeof names);
    Elf32_Shdr sections[3]{};
    sections[1].sh_type = SHT_SYMTAB;
    sections[1].sh_offset = table_offset;
    sections[1].sh_size = sizeof table;
    // Index of the string table that st_name refers to, so it has to follow if the sections are
    // reordered.
    sections[1].sh_link = 2;
    sections[1].sh_entsize = sizeof(Elf32_Sym);
    sections[2].sh_type = SHT_STRTAB;
    sections[2].sh_offset = names_offset;
    sections[2].sh_size = sizeof names;
    Elf32_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // The section headers go at the end, so their offset is the size just before they are
    // appended. The header is copied out, patched and copied back, because the byte buffer is
    // already complete at that point.
    header.e_shoff = uint32_t(bytes.size());
    header.e_shentsize = sizeof(Elf32_Shdr);
    header.e_shnum = 3;
    std::memcpy(bytes.data(), &header, sizeof header);
    append(bytes, sections, sizeof sections);
    return bytes;
}

TEST(board_symbols, lookup_and_name_at)
{
    board::symbols symbols(elf_with_symbols());
    EXPECT_EQ(symbols.lookup("boot"), 0x82000100u);
    EXPECT_EQ(symbols.lookup("tail"), 0x82000200u);
    try {
        symbols.lookup("missing_routine");
        ADD_FAILURE() << "no error";
    } catch (const board::error& e) {
        EXPECT_NE(std::string(e.what()).find("missing_routine"), std::string::npos);
    }
    // inner at 0x110 is nearer to 0x120, but boot has a size and its range contains the address.
    EXPECT_EQ(symbols.name_at(0x82000120), "boot") << "a sized routine beats a nearer label";
    // boot ends at 0x140, so 0x150 is in no sized routine and the nearest start below wins.
    EXPECT_EQ(symbols.name_at(0x82000150), "inner") << "past the routine: nearest below";
    EXPECT_EQ(symbols.name_at(0x82000204), "tail");
    // Below the lowest symbol, so there is no name to fall back on.
    EXPECT_EQ(symbols.name_at(0x82000000), "");
    EXPECT_THROW(board::symbols(std::vector<uint8_t>(10, 0)), board::error);
}

TEST(board_memory, ram_size_is_bounded_by_the_uart_page)
{
    // The limit is 480 MiB: the UART page is at physical 0x1E000000, and 481 would run into it.
    EXPECT_THROW(board::machine(481), board::error);
    EXPECT_THROW(board::machine(0), board::error);
    board::machine m{16};
    m.write32(0x80000100, 0x11223344);
    EXPECT_EQ(m.read32(0xA0000100), 0x11223344u) << "kseg1 aliases kseg0";
    EXPECT_THROW(m.write32(0x81000000, 0), board::error);
    // The address itself is in RAM, but the word would end two bytes past it, so the whole access
    // has to be checked.
    EXPECT_THROW(m.read32(0x80FFFFFE), board::error);
    EXPECT_THROW(m.load_flat({0, 0, 0, 0}, m.scratch_page() - 2), board::error)
        << "a flat image may not reach the board's reserved page either";
    // Ends exactly where the reserved page begins and must be accepted; an exception here would
    // fail the test.
    m.load_flat({0, 0, 0, 0}, m.scratch_page() - 4);
}

} // namespace
