// The CPU side of the board: Unicorn set up as the MT7621 core, plus the
// hooks that count, watch and stop.
//
// Unicorn 2.0.1 facts this file leans on (measured, not guessed):
//  - uc_mem_map and friends fold kseg0/kseg1 addresses onto physical ones, so
//    RAM mapped at 0x80000000 lands at physical 0 and 0xA0000000 aliases it;
//    the UART page mapped at 0xBE000000 is physical 0x1E000000.
//  - After a stop inside a translated block the PC register is stale, and in
//    the interrupt hook it reads 0 (syscall: the next instruction). Stops
//    therefore take their pc from the hook address, the memory hooks (where
//    PC is synced), or the block the exception happened in.
//  - An exception raised while translating (reserved instruction, break,
//    syscall, coprocessor unusable) ends the block: the faulting instruction
//    is the block's last one.
//  - Count reads 0 and writes to Count and Compare are dropped.
//  - Loads and stores are checked for memory behind them, through that
//    folding alone, before the TLB is asked: a kseg2 load, or a kuseg one
//    with ERL clear and nothing at the same physical address, comes to the
//    invalid-memory hook instead of raising a TLB exception. Fetches see
//    the TLB first.
//  - The reset Status has ERL set, so kuseg is unmapped and reaches RAM at
//    physical 0 until something clears ERL (the loader does).
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "board.h"

namespace board {

namespace {

// The scratch page is shared: snippet() uses 0x000 to 0x3FF for CP0 reads and 0x400 to 0x7FF for
// writes, call() returns to 0x800, and the run's end address is the last word. A new use must stay
// clear of these.
constexpr uint32_t trampoline_offset = 0x800;
// uc_emu_start needs an end address. An unmapped one makes Unicorn 2.0.1
// clobber BadVAddr, so it is the last word of the scratch page, which no code
// should ever reach.
constexpr uint32_t until_offset = 0xFFC;
// The offset of -1 word counts from the delay slot: pc + 4 - 4 is pc again.
constexpr uint32_t branch_self = 0x1000FFFF; // b .

bool is_cache(uint32_t w) { return (w >> 26) == 0x2F; }
// The mask leaves out bits 6 to 10, so a sync of any type matches.
bool is_sync(uint32_t w) { return (w & 0xFFFFF83F) == 0x0000000F; }
// Register, CP0 number and select are masked out, leaving only the mtc0 encoding.
bool is_mtc0(uint32_t w) { return (w & 0xFFE007F8) == 0x40800000; }

bool is_self_branch(uint32_t w, uint32_t pc)
{
    if ((w & 0xFC00FFFF) == 0x1000FFFF && ((w >> 21) & 31) == ((w >> 16) & 31))
        return true; // beq x,x,.
    if (w == 0x0401FFFF || w == 0x0411FFFF)
        return true; // bgez/bgezal $0,.
    return (w >> 26) == 2 && (((pc + 4) & 0xF0000000) | ((w & 0x03FFFFFF) << 2)) == pc; // j .
}

bool is_watched(uint32_t w, uint32_t pc)
{
    return is_cache(w) || is_sync(w) || is_mtc0(w) || is_self_branch(w, pc);
}

// The result is unsigned but adds as a negative offset: 0xFFFC becomes 0xFFFFFFFC, so base +
// offset is base - 4.
uint32_t sign_extend16(uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xFFFF))); }

// Bytes a load or store moves (negative: lwl/lwr/swl/swr, which touch the
// aligned word), 0 if the word is neither.
int access_bytes(uint32_t w, bool& store)
{
    uint32_t op = w >> 26;
    store = op >= 0x28;
    switch (op) {
    case 0x20:
    case 0x24:
    case 0x28: return 1; // lb lbu sb
    case 0x21:
    case 0x25:
    case 0x29: return 2; // lh lhu sh
    case 0x23:
    case 0x30:
    case 0x31:
    case 0x2B:
    case 0x38:
    case 0x39: return 4; // lw ll lwc1 sw sc swc1
    case 0x35:
    case 0x3D: return 8; // ldc1 sdc1
    case 0x22:
    case 0x26:
    case 0x2A:
    case 0x2E: return -4; // lwl lwr swl swr
    default: return 0;
    }
}

bool is_trap(uint32_t w)
{
    uint32_t op = w >> 26, funct = w & 0x3F, rt = (w >> 16) & 31;
    return (op == 0 && funct >= 0x30 && funct <= 0x36) || (op == 1 && rt >= 8 && rt <= 14);
}
bool is_overflowing(uint32_t w)
{
    uint32_t op = w >> 26, funct = w & 0x3F;
    return op == 8 || (op == 0 && (funct == 0x20 || funct == 0x22));
}

// Unicorn passes QEMU's MIPS exception numbers; the board names them as the
// architecture does. The address and TLB exceptions are named where the
// access is known (finish_exception).
namespace excp {
constexpr int interrupt = 8, address_load = 12, address_store = 13, debug_break = 16, syscall = 17,
              breakpoint = 18, coprocessor = 19, reserved = 20, overflow = 21, trap = 22,
              floating_point = 23, tlb_modified = 25, tlb_load = 26, tlb_store = 27;
}

std::string exception_name(int number)
{
    switch (number) {
    case 7: return "machine check (MCheck)";
    case excp::interrupt: return "interrupt (Int)";
    case 9:
    case 11:
    case 24: return "watch (WATCH)";
    case excp::address_load: return "address error on load (AdEL)";
    case excp::address_store: return "address error on store (AdES)";
    case 15: return "bus error on instruction fetch (IBE)";
    case excp::debug_break: return "debug breakpoint (DBp)";
    case excp::syscall: return "system call (Sys)";
    case excp::breakpoint: return "breakpoint (Bp)";
    case excp::coprocessor: return "coprocessor unusable (CpU)";
    case excp::reserved: return "reserved instruction (RI)";
    case excp::overflow: return "integer overflow (Ov)";
    case excp::trap: return "trap (Tr)";
    case excp::floating_point: return "floating-point exception (FPE)";
    case excp::tlb_modified: return "TLB modified (Mod)";
    case excp::tlb_load: return "TLB refill on load (TLBL)";
    case excp::tlb_store: return "TLB refill on store (TLBS)";
    case 28: return "bus error on load or store (DBE)";
    case 30: return "MDMX unusable (MDMX)";
    case 31: return "coprocessor 2 exception (C2E)";
    case 32: return "cache error (CacheErr)";
    case 33: return "DSP state disabled (DSPDis)";
    case 36: return "TLB execute-inhibit (TLBXI)";
    case 37: return "TLB read-inhibit (TLBRI)";
    default: return "an exception the board does not name";
    }
}

// An access Unicorn found no memory for, as the CPU would take it: kseg2 and
// kseg3 always go through the TLB, kuseg does once ERL is clear, and the board
// has no TLB entries; any other address reached no device, a bus error.
std::string unmapped_access(uint32_t address, uint32_t status, bool fetch, bool store)
{
    constexpr uint32_t status_erl = 1u << 2;
    bool mapped = address >= 0xC0000000 || (address < ram_base && !(status & status_erl));
    std::string access = fetch ? "instruction fetch" : store ? "store" : "load";
    std::string name = mapped ? "TLB refill on " + access + (store ? " (TLBS)" : " (TLBL)")
                              : "bus error on " + access + (fetch ? " (IBE)" : " (DBE)");
    return fetch ? name : name + (store ? " to " : " from ") + hex(address);
}

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

} // namespace

struct hooks {
    static uint32_t pc(uc_engine* uc)
    {
        uint32_t value = 0;
        uc_reg_read(uc, UC_MIPS_REG_PC, &value);
        return value;
    }

    static uint32_t word(const machine& m, uint32_t address)
    {
        uint32_t offset = address & physical_mask, w = 0;
        if (uint64_t(offset) + 4 <= m.ram_size_)
            std::memcpy(&w, m.ram_ + offset, 4);
        return w;
    }

    static void block(uc_engine* uc, uint64_t address, uint32_t size, void* data)
    {
        auto& m = *static_cast<machine*>(data);
        if (m.in_snippet_ || m.stopped_ || m.restart_)
            return;
        uint32_t pc = uint32_t(address), instructions = size / 4;
        if (m.first_block_) {
            // No new-block hook for the first block of uc_emu_start; a stop
            // here comes before the block runs.
            m.first_block_ = false;
            if (m.scan_block(pc, size)) {
                m.restart_ = true;
                m.restart_at_ = pc;
                m.restart_size_ = size;
                uc_emu_stop(uc);
                return;
            }
        }
        m.block_start_ = pc;
        m.block_size_ = size;
        m.block_count_start_ = m.count_;
        ++m.blocks_;
        if (m.calling_ && pc == m.scratch_page() + trampoline_offset)
            return m.stop(stop_kind::returned, pc);
        // Catches halts in code written at run time, which no scan has seen.
        if (is_self_branch(word(m, pc), pc))
            return m.stop(stop_kind::halted, pc);
        if (m.count_ + instructions > m.limit_)
            return m.stop(stop_kind::limit, pc);
        m.count_ += instructions;
        if (m.profiling_)
            m.profile_[pc] += instructions;
    }

    static void new_block(uc_engine* uc, uc_tb* block, uc_tb*, void* data)
    {
        auto& m = *static_cast<machine*>(data);
        if (m.in_snippet_ || m.stopped_ || m.restart_)
            return;
        // The block is translated but has not run: translate it again with
        // the new hooks in it.
        if (m.scan_block(uint32_t(block->pc), block->size)) {
            m.restart_ = true;
            m.restart_at_ = uint32_t(block->pc);
            m.restart_size_ = block->size;
            uc_emu_stop(uc);
        }
    }

    static void arrival(uc_engine*, uint64_t address, uint32_t, void* data)
    {
        auto& m = *static_cast<machine*>(data);
        uint32_t pc = uint32_t(address);
        if (m.in_snippet_ || m.stopped_ || (m.blocks_ == 1 && pc == m.run_entry_))
            return;
        auto found = m.arrivals_.find(pc);
        if (found == m.arrivals_.end())
            return;
        if (found->second.callback)
            found->second.callback(m.count_before(pc));
        if (found->second.stop)
            m.stop(stop_kind::reached, pc);
    }

    static void watched(uc_engine*, uint64_t address, uint32_t, void* data)
    {
        auto& m = *static_cast<machine*>(data);
        if (m.in_snippet_ || m.stopped_)
            return;
        uint32_t pc = uint32_t(address), w = word(m, pc);
        if (is_cache(w)) {
            uint32_t base = m.reg((w >> 21) & 31);
            m.cache_log_.push_back({false, (w >> 16) & 31, base + sign_extend16(w), pc});
        } else if (is_sync(w)) {
            m.cache_log_.push_back({true, (w >> 6) & 31, 0, pc});
        } else if (is_mtc0(w)) {
            uint32_t reg = (w >> 11) & 31, sel = w & 7, value = m.reg((w >> 16) & 31);
            m.cp0_log_.push_back({reg, sel, value, pc});
            if (reg == cp0::count && sel == 0)
                m.count_shadow_ = value;
            if (reg == cp0::compare && sel == 0)
                m.compare_shadow_ = value;
        } else if (is_self_branch(w, pc)) {
            m.stop(stop_kind::halted, pc);
        }
    }

    static bool invalid_memory(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t,
                               void* data)
    {
        auto& m = *static_cast<machine*>(data);
        if (m.in_snippet_ || m.stopped_)
            return false;
        uint32_t at = uint32_t(address), status = 0;
        uc_reg_read(uc, UC_MIPS_REG_CP0_STATUS, &status);
        switch (type) {
        case UC_MEM_READ_UNMAPPED:
            m.stop_at_access(at, false, size, unmapped_access(at, status, false, false));
            break;
        case UC_MEM_WRITE_UNMAPPED:
            m.stop_at_access(at, true, size, unmapped_access(at, status, false, true));
            break;
        case UC_MEM_WRITE_PROT:
            // Not the CPU's doing: a store outside what the test allows.
            m.stop_at_access(at, true, size,
                             "store to protected " + hex(at) + " (" + std::to_string(size) +
                                 " bytes)");
            break;
        case UC_MEM_FETCH_UNMAPPED:
            m.stop(stop_kind::fault, at, unmapped_access(at, status, true, false));
            break;
        default:
            m.stop(stop_kind::fault, m.block_start_,
                   "bad access to " + hex(at) + " (" + std::to_string(size) + " bytes)");
            break;
        }
        return false;
    }

    static void precise_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t,
                              void* data)
    {
        auto& m = *static_cast<machine*>(data);
        if (m.in_snippet_ || m.stopped_)
            return;
        uint32_t offset = uint32_t(address) & physical_mask;
        for (const auto& r : m.writable_)
            if (offset >= r.begin && uint64_t(offset) + size <= r.end)
                return;
        m.stop_at_access(uint32_t(address), true, size,
                         "store to protected " + hex(uint32_t(address)) + " (" +
                             std::to_string(size) + " bytes)");
    }

    static uint64_t uart_read(uc_engine*, uint64_t offset, unsigned size, void* data)
    {
        auto& m = *static_cast<machine*>(data);
        uint32_t value = 0;
        auto fault = m.uart_.load(uint32_t(offset), size, value);
        if (!fault.empty() && !m.stopped_)
            m.stop_at_access(uart_page + uint32_t(offset), false, size, fault);
        return value;
    }

    static void uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* data)
    {
        auto& m = *static_cast<machine*>(data);
        auto fault = m.uart_.store(uint32_t(offset), size, uint32_t(value));
        if (!fault.empty() && !m.stopped_)
            m.stop_at_access(uart_page + uint32_t(offset), true, size, fault);
    }

    static void interrupt(uc_engine* uc, uint32_t number, void* data)
    {
        auto& m = *static_cast<machine*>(data);
        uc_emu_stop(uc);
        if (m.in_snippet_)
            m.stopped_ = true; // the snippet itself went wrong
        if (m.stopped_)
            return;
        // The PC is gone by now; finish_exception() works it out after the run.
        m.exception_ = int(number);
        m.stopped_ = true;
    }

    static bool invalid_instruction(uc_engine* uc, void* data)
    {
        interrupt(uc, excp::reserved, data);
        return false;
    }
};

machine::machine(uint32_t ram_mib)
{
    if (ram_mib == 0 || ram_mib > ram_max_mib)
        throw error("RAM size " + std::to_string(ram_mib) + " MiB: must be 1 to " +
                    std::to_string(ram_max_mib) + " MiB (the UART sits at physical " +
                    hex(uart_page & physical_mask) + ")");
    ram_size_ = ram_mib << 20;
    void* memory =
        mmap(nullptr, ram_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw error("cannot allocate " + std::to_string(ram_mib) + " MiB of RAM");
    ram_ = static_cast<uint8_t*>(memory);
    try {
        check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_), "open");
        // Unicorn has no 1004Kc; the 1004K is a multi-core 34K, so the 34Kf
        // is the nearest core (it adds an FPU the MT7621 lacks).
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_34KF), "cpu model");
        check(uc_mem_map_ptr(uc_, ram_base, ram_size_, UC_PROT_ALL, ram_), "map RAM");
        check(
            uc_mmio_map(uc_, uart_page, page_size, hooks::uart_read, this, hooks::uart_write, this),
            "map UART");
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, (void*)hooks::block, this, 1, 0), "block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_EDGE_GENERATED, (void*)hooks::new_block, this, 1, 0),
              "new block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, (void*)hooks::interrupt, this, 1, 0),
              "interrupt hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, (void*)hooks::invalid_instruction, this, 1,
                          0),
              "invalid instruction hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, (void*)hooks::invalid_memory, this, 1, 0),
              "memory hook");
    } catch (...) {
        if (uc_)
            uc_close(uc_);
        munmap(ram_, ram_size_);
        throw;
    }
}

machine::~machine()
{
    uc_close(uc_);
    munmap(ram_, ram_size_);
}

uint32_t machine::ram_offset(uint32_t address, uint64_t size) const
{
    uint32_t window = address >= ram_uncached_base ? ram_uncached_base : ram_base;
    uint64_t offset = uint64_t(address) - window;
    if (address < ram_base || address >= ram_uncached_base + 0x20000000u ||
        offset + size > ram_size_)
        throw error("[" + hex(address) + ", " + hex(uint32_t(address + size)) +
                    ") lies outside RAM [" + hex(ram_base) + ", " + hex(ram_end()) + ")");
    return uint32_t(offset);
}

void machine::code_changed(uint32_t begin, uint32_t end)
{
    // Translated blocks would keep running old code and miss new hooks.
    // (Flushing everything costs some 50 ms in Unicorn 2.0.1; this is cheap.)
    if (ran_ && end > begin)
        uc_ctl_remove_cache(uc_, begin, end);
}

uint32_t machine::load_elf(const std::vector<uint8_t>& bytes)
{
    auto file = parse_elf(bytes);
    // Check every segment before touching RAM, so a bad file changes nothing.
    for (size_t i = 0; i < file.segments.size(); ++i) {
        const auto& segment = file.segments[i];
        try {
            check_placement(segment.vaddr, segment.memory_size);
        } catch (const error& e) {
            throw error("ELF: segment " + std::to_string(i) + " " + e.what());
        }
    }
    for (const auto& segment : file.segments) {
        uint8_t* to = ram_ + ram_offset(segment.vaddr, segment.memory_size);
        std::memcpy(to, bytes.data() + segment.offset, segment.file_size);
        std::memset(to + segment.file_size, 0, segment.memory_size - segment.file_size);
    }
    code_ranges_ = file.code;
    for (const auto& segment : file.segments)
        code_changed(segment.vaddr, segment.vaddr + segment.memory_size);
    return file.entry;
}

void machine::load_flat(const std::vector<uint8_t>& bytes, uint32_t address)
{
    try {
        check_placement(address, bytes.size());
    } catch (const error& e) {
        throw error(std::string("flat image ") + e.what());
    }
    write(address, bytes.data(), bytes.size());
}

void machine::check_placement(uint32_t address, uint64_t size) const
{
    uint32_t offset = ram_offset(address, size), reserved = ram_size_ - page_size;
    // Real firmware would never load over its own working memory; here the
    // snippets and the call() return would overwrite the image.
    if (size > 0 && offset + size > reserved) {
        uint32_t window = address & ~physical_mask;
        throw error("[" + hex(address) + ", " + hex(uint32_t(address + size)) +
                    ") overlaps the board's reserved page [" + hex(window + reserved) + ", " +
                    hex(window + ram_size_) + ")");
    }
}

void machine::write(uint32_t address, const void* data, size_t size)
{
    std::memcpy(ram_ + ram_offset(address, size), data, size);
    code_changed(address, uint32_t(address + size));
}

void machine::write32(uint32_t address, uint32_t value) { write(address, &value, 4); }

void machine::write_words(uint32_t address, const std::vector<uint32_t>& words)
{
    write(address, words.data(), words.size() * 4);
}

void machine::fill(uint32_t address, uint32_t size, uint32_t pattern)
{
    uint8_t* to = ram_ + ram_offset(address, size);
    for (uint32_t i = 0; i < size; ++i)
        to[i] = uint8_t(pattern >> (8 * ((address + i) & 3)));
    code_changed(address, address + size);
}

uint32_t machine::read32(uint32_t address) const
{
    uint32_t value;
    std::memcpy(&value, ram_ + ram_offset(address, 4), 4);
    return value;
}

std::vector<uint8_t> machine::read(uint32_t address, size_t size) const
{
    const uint8_t* from = ram_ + ram_offset(address, size);
    return {from, from + size};
}

uint32_t machine::reg(int number) const
{
    uint32_t value = 0;
    uc_reg_read(uc_, UC_MIPS_REG_0 + number, &value);
    return value;
}

void machine::set_reg(int number, uint32_t value)
{
    if (number < 0 || number > 31)
        throw error("no general register " + std::to_string(number));
    if (number != 0)
        uc_reg_write(uc_, UC_MIPS_REG_0 + number, &value);
}

uint32_t machine::snippet(uint32_t word, uint32_t t0_value)
{
    // One slot per instruction, so a slot's translation stays valid.
    bool write = word & 0x00800000;
    uint32_t slot =
        scratch_page() + (write ? 0x400 : 0) + (((word >> 11) & 31) * 8 + (word & 7)) * 4;
    if (read32(slot) != word)
        write32(slot, word);
    uint32_t saved = reg(gpr::t0);
    set_reg(gpr::t0, t0_value);
    in_snippet_ = true;
    stopped_ = false;
    uc_err err = uc_emu_start(uc_, slot, slot + 4, 0, 0);
    in_snippet_ = false;
    ran_ = true;
    uint32_t value = reg(gpr::t0);
    set_reg(gpr::t0, saved);
    if (err != UC_ERR_OK || stopped_)
        throw error("CP0 access " + hex(word) + " failed");
    return value;
}

uint32_t machine::read_cp0(unsigned reg, unsigned sel)
{
    if (reg > 31 || sel > 7)
        throw error("no CP0 register " + std::to_string(reg) + " select " + std::to_string(sel));
    if (reg == cp0::count && sel == 0)
        return count_shadow_;
    if (reg == cp0::compare && sel == 0)
        return compare_shadow_;
    return snippet(0x40000000 | (gpr::t0 << 16) | (reg << 11) | sel, 0);
}

void machine::write_cp0(unsigned reg, unsigned sel, uint32_t value)
{
    if (reg > 31 || sel > 7)
        throw error("no CP0 register " + std::to_string(reg) + " select " + std::to_string(sel));
    snippet(0x40800000 | (gpr::t0 << 16) | (reg << 11) | sel, value);
    if (reg == cp0::count && sel == 0)
        count_shadow_ = value;
    if (reg == cp0::compare && sel == 0)
        compare_shadow_ = value;
}

void machine::hook_code_at(uint32_t address)
{
    // Called from inside hooks: nothing may throw through Unicorn.
    uc_hook h;
    if (watched_.insert(address).second)
        uc_hook_add(uc_, &h, UC_HOOK_CODE, (void*)hooks::watched, this, address, address);
}

bool machine::scan_block(uint32_t pc, uint32_t size)
{
    bool added = false;
    for (uint32_t at = pc; at - pc < size; at += 4) {
        bool inside = false;
        for (const auto& r : watch_ranges_)
            inside = inside || (at >= r.begin && at < r.end);
        if (inside && !watched_.count(at) && is_watched(hooks::word(*this, at), at)) {
            hook_code_at(at);
            added = true;
        }
    }
    return added;
}

void machine::watch_code(uint32_t begin, uint32_t end, uint32_t copy_offset)
{
    if (end <= begin)
        return;
    ram_offset(begin, end - begin);
    watch_ranges_.push_back({begin, end});
    code_changed(begin, end);
    if (copy_offset != 0) {
        ram_offset(begin + copy_offset, end - begin);
        watch_ranges_.push_back({begin + copy_offset, end + copy_offset});
        code_changed(begin + copy_offset, end + copy_offset);
    }
}

void machine::on_arrival(uint32_t address, std::function<void(uint64_t)> callback)
{
    auto [it, fresh] = arrivals_.try_emplace(address);
    it->second.callback = std::move(callback);
    if (fresh) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, (void*)hooks::arrival, this, address, address),
              "arrival hook");
        code_changed(address, address + 4);
    }
}

void machine::stop_at(uint32_t address)
{
    auto callback = arrivals_.count(address) ? arrivals_[address].callback : nullptr;
    on_arrival(address, callback);
    arrivals_[address].stop = true;
}

void machine::allow_all_writes()
{
    check(uc_mem_protect(uc_, ram_base, ram_size_, UC_PROT_ALL), "protect");
    for (auto h : precise_write_hooks_)
        uc_hook_del(uc_, h);
    precise_write_hooks_.clear();
    writable_.clear();
}

void machine::allow_writes_only(const std::vector<range>& ranges)
{
    allow_all_writes();
    // Merged, as physical offsets, so a page is either inside one range,
    // cut by a range boundary, or outside all of them.
    for (const auto& r : ranges)
        if (r.end > r.begin)
            writable_.push_back({ram_offset(r.begin, r.end - r.begin),
                                 ram_offset(r.begin, r.end - r.begin) + (r.end - r.begin)});
    std::sort(writable_.begin(), writable_.end(),
              [](const range& a, const range& b) { return a.begin < b.begin; });
    std::vector<range> merged;
    for (const auto& r : writable_)
        if (!merged.empty() && r.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    writable_ = merged;

    enum page_class : uint8_t { closed, partial, open };
    std::vector<uint8_t> pages(ram_size_ / page_size, closed);
    for (const auto& r : writable_)
        for (uint32_t p = r.begin / page_size; p <= (r.end - 1) / page_size; ++p) {
            bool whole = r.begin <= p * page_size && (p + 1) * page_size <= r.end;
            pages[p] = whole && pages[p] == closed ? open : partial;
        }
    // Whole closed pages cost nothing at run time; only cut pages get a hook.
    for (uint32_t p = 0; p < pages.size();) {
        uint32_t q = p;
        while (q < pages.size() && pages[q] == pages[p])
            ++q;
        if (pages[p] == closed)
            check(uc_mem_protect(uc_, ram_base + p * page_size, (q - p) * page_size,
                                 UC_PROT_READ | UC_PROT_EXEC),
                  "protect");
        if (pages[p] == partial)
            for (uint32_t window : {ram_base, ram_uncached_base}) {
                uc_hook h;
                check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, (void*)hooks::precise_write, this,
                                  window + p * page_size, window + q * page_size - 1),
                      "write hook");
                precise_write_hooks_.push_back(h);
            }
        p = q;
    }
    // Blocks translated before a memory hook existed would not call it.
    if (ran_ && !precise_write_hooks_.empty())
        uc_ctl_flush_tlb(uc_);
}

void machine::stop(stop_kind kind, uint32_t pc, std::string fault)
{
    stopped_ = true;
    result_.kind = kind;
    result_.pc = pc;
    result_.fault = std::move(fault);
    result_.instructions = count_before(pc);
    uc_emu_stop(uc_);
}

uint64_t machine::count_before(uint32_t pc) const
{
    if (pc >= block_start_ && pc < block_start_ + block_size_)
        return block_count_start_ + (pc - block_start_) / 4;
    return count_;
}

uint32_t machine::find_access(uint32_t address, bool write, unsigned size) const
{
    // The PC is not synced in memory hooks, but the registers are: the
    // faulting access is the block's first load or store whose effective
    // address, direction and width fit.
    for (uint32_t at = block_start_; at - block_start_ < block_size_; at += 4) {
        uint32_t w = hooks::word(*this, at);
        bool store = false;
        int bytes = access_bytes(w, store);
        if (bytes == 0 || store != write)
            continue;
        uint32_t ea = reg((w >> 21) & 31) + sign_extend16(w);
        bool same = bytes < 0 ? (ea & ~3u) == (address & ~3u) : ea == address;
        if (same && (size == 0 || bytes < 0 || bytes == 8 || unsigned(bytes) == size))
            return at;
    }
    return 0;
}

void machine::stop_at_access(uint32_t address, bool write, unsigned size, std::string fault)
{
    uint32_t at = find_access(address, write, size);
    stop(stop_kind::fault, at ? at : block_start_,
         at ? std::move(fault) : fault + " in the block at " + hex(block_start_));
}

void machine::finish_exception()
{
    int number = exception_;
    std::string name = exception_name(number);
    std::vector<uint32_t> block;
    for (uint32_t at = block_start_; at < block_start_ + block_size_; at += 4)
        block.push_back(hooks::word(*this, at));
    auto find = [&](auto matches) -> int {
        for (size_t i = 0; i < block.size(); ++i)
            if (matches(block[i]))
                return int(i);
        return -1;
    };
    // Default: translation-time exceptions end their block.
    uint32_t pc = block_size_ ? block_start_ + block_size_ - 4 : block_start_;
    bool store =
        number == excp::address_store || number == excp::tlb_store || number == excp::tlb_modified;
    if (store || number == excp::address_load || number == excp::tlb_load) {
        // Registers are as they were before the faulting instruction, so its
        // effective address is the bad address.
        uint32_t bad = read_cp0(cp0::bad_vaddr);
        uint32_t access = find_access(bad, store, 0);
        if (access) {
            pc = access;
            name += (store ? " to " : " from ") + hex(bad);
        } else {
            // No load or store fits: the fetch of the instruction at the bad
            // address itself, which pc already says.
            pc = bad;
            if (number == excp::address_load)
                name = "address error on instruction fetch (AdEL)";
            if (number == excp::tlb_load)
                name = "TLB refill on instruction fetch (TLBL)";
        }
    } else if (number == excp::overflow || number == excp::trap) {
        int i = find(number == excp::overflow ? is_overflowing : is_trap);
        if (i >= 0)
            pc = block_start_ + 4 * i;
    }
    stop(stop_kind::fault, pc, name);
}

outcome machine::execute(uint32_t entry, uint64_t limit)
{
    result_ = {};
    stopped_ = false;
    exception_ = -1;
    count_ = 0;
    blocks_ = 0;
    block_start_ = entry;
    block_size_ = 0;
    block_count_start_ = 0;
    run_entry_ = entry;
    limit_ = limit;
    ran_ = true;
    uc_err err;
    for (uint32_t start = entry;; start = restart_at_) {
        first_block_ = true;
        restart_ = false;
        err = uc_emu_start(uc_, start, scratch_page() + until_offset, 0, 0);
        if (!restart_ || stopped_)
            break;
        code_changed(restart_at_, restart_at_ + restart_size_);
    }
    restart_ = false;
    if (exception_ >= 0)
        finish_exception();
    else if (!stopped_) {
        result_.kind = stop_kind::fault;
        result_.pc = hooks::pc(uc_);
        result_.fault = err != UC_ERR_OK ? std::string("emulation ended: ") + uc_strerror(err)
                                         : "execution reached the board's scratch page";
        result_.instructions = count_;
    }
    return result_;
}

outcome machine::run(uint32_t entry, uint64_t limit) { return execute(entry, limit); }

outcome machine::call(uint32_t address, const std::vector<uint32_t>& args, uint32_t stack_pointer,
                      uint64_t limit)
{
    for (size_t i = 4; i < args.size(); ++i)
        write32(stack_pointer + 16 + 4 * uint32_t(i - 4), args[i]);
    for (int i = 0; i < 4; ++i)
        set_reg(gpr::a0 + i, i < int(args.size()) ? args[i] : 0);
    uint32_t trampoline = scratch_page() + trampoline_offset;
    // A halt loop behind the hook, in case the return is ever missed.
    if (read32(trampoline) != branch_self || read32(trampoline + 4) != 0)
        write_words(trampoline, {branch_self, 0});
    set_reg(gpr::sp, stack_pointer);
    set_reg(gpr::t9, address);
    set_reg(gpr::ra, trampoline);
    calling_ = true;
    outcome result;
    try {
        result = execute(address, limit);
    } catch (...) {
        calling_ = false;
        throw;
    }
    calling_ = false;
    result.v0 = reg(gpr::v0);
    result.v1 = reg(gpr::v1);
    return result;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

std::string to_string(stop_kind kind)
{
    switch (kind) {
    case stop_kind::reached: return "reached";
    case stop_kind::halted: return "halted";
    case stop_kind::fault: return "fault";
    case stop_kind::limit: return "limit";
    case stop_kind::returned: return "returned";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, const outcome& result)
{
    out << to_string(result.kind) << " at " << hex(result.pc) << " after " << result.instructions
        << " instructions";
    if (!result.fault.empty())
        out << ": " << result.fault;
    return out;
}

} // namespace board
