// The emulated MT7621 board: a MIPS32r2 little-endian CPU on Unicorn, RAM in
// kseg0/kseg1, the console UART, a firmware-style ELF loader and the probes
// the tests and the front end need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/error.h"

struct uc_struct;

namespace board {

using error = host::error;

constexpr uint32_t ram_base = 0x80000000;          // kseg0, cached
constexpr uint32_t ram_uncached_base = 0xA0000000; // kseg1, same RAM
constexpr uint32_t ram_default_mib = 256;
constexpr uint32_t page_size = 0x1000;
constexpr uint32_t uart_base = 0xBE000C00;
constexpr uint32_t uart_page = uart_base & ~(page_size - 1);
// kseg0 and kseg1 both reach physical memory through the low 29 bits.
constexpr uint32_t physical_mask = 0x1FFFFFFF;
// RAM starts at physical 0 and has to end below the UART page.
constexpr uint32_t ram_max_mib = (uart_page & physical_mask) >> 20;

// Register numbers for the o32 names the tests use most.
namespace gpr {
constexpr int zero = 0, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t9 = 25, sp = 29,
              ra = 31;
}

namespace cp0 {
constexpr unsigned bad_vaddr = 8, count = 9, compare = 11, status = 12, cause = 13, epc = 14,
                   watch_lo = 18, watch_hi = 19;
}

// [begin, end) in kseg0 or kseg1 addresses.
struct range {
    uint32_t begin;
    uint32_t end;
};

enum class stop_kind { reached, halted, fault, limit, returned };

struct outcome {
    stop_kind kind = stop_kind::fault;
    uint32_t pc = 0;           // address reached, halt loop, faulting instruction, or return
    std::string fault;         // what went wrong, for stop_kind::fault
    uint64_t instructions = 0; // executed in this run, the stopping instruction excluded
    uint32_t v0 = 0, v1 = 0;   // after call()
};

std::ostream& operator<<(std::ostream& out, const outcome& result);
std::string to_string(stop_kind kind);
std::string hex(uint32_t value);

// ---------------------------------------------------------------- UART

enum class uart_mode {
    normal,             // LSR 0x20 while the last byte shifts out, then 0x60
    holding_empty_only, // LSR always 0x20: the shifter never reports empty
    never_empty,        // LSR always 0x00
};

struct uart_access {
    int32_t offset; // from uart_base: 0x00 THR, 0x14 LSR, anything else is a fault
    unsigned size;
    bool write;
    uint32_t value;
    bool operator==(const uart_access&) const = default;
};

class uart {
public:
    static constexpr int32_t thr = 0x00, lsr = 0x14;
    static constexpr uint32_t lsr_thre = 0x20, lsr_temt = 0x40;

    void set_mode(uart_mode mode);
    uart_mode mode() const { return mode_; }
    // The mode becomes `mode` right after the nth THR store from now on.
    void switch_mode_after(unsigned stores, uart_mode mode);
    // LSR reads that still see the shifter busy after each THR store.
    void set_busy_reads(unsigned reads) { busy_reads_ = reads; }
    bool transmitter_empty() const { return !shifting_; }

    const std::vector<uint8_t>& console() const { return console_; }
    std::string console_text() const { return {console_.begin(), console_.end()}; }
    const std::vector<uart_access>& accesses() const { return accesses_; }
    void on_byte(std::function<void(uint8_t)> callback) { on_byte_ = std::move(callback); }

    // Bus side, offset within the UART page. An empty result means the
    // access was fine; otherwise it says how the loader misused the UART.
    std::string store(uint32_t page_offset, unsigned size, uint32_t value);
    std::string load(uint32_t page_offset, unsigned size, uint32_t& value);

private:
    uart_mode mode_ = uart_mode::normal;
    unsigned busy_reads_ = 2;
    unsigned busy_left_ = 0;
    bool shifting_ = false;
    unsigned switch_after_ = 0;
    uart_mode switch_to_ = uart_mode::normal;
    std::vector<uint8_t> console_;
    std::vector<uart_access> accesses_;
    std::function<void(uint8_t)> on_byte_;
};

// ---------------------------------------------------------------- ELF

struct elf_segment {
    uint32_t vaddr, offset, file_size, memory_size, flags;
};

struct elf_file {
    uint32_t entry = 0;
    std::vector<elf_segment> segments; // PT_LOAD only
    std::vector<range> code;           // executable sections, else executable segments
};

// Checks a 32-bit little-endian MIPS executable; throws board::error.
elf_file parse_elf(const std::vector<uint8_t>& bytes);

class symbols {
public:
    explicit symbols(const std::vector<uint8_t>& elf_bytes);
    static symbols from_file(const std::string& path);
    uint32_t lookup(const std::string& name) const; // throws board::error naming it
    // Routine containing the address (or the nearest symbol below), "" if none.
    std::string name_at(uint32_t address) const;

private:
    std::map<std::string, uint32_t> by_name_;
    struct entry {
        std::string name;
        uint32_t size;
    };
    std::multimap<uint32_t, entry> by_address_;
};

// ---------------------------------------------------------------- machine

// A CACHE or SYNC instruction executed in watched code.
struct cache_event {
    bool sync;        // SYNC, else CACHE
    uint32_t op;      // CACHE operation field (bits 20..16), or the SYNC stype
    uint32_t address; // CACHE effective address (base + offset); 0 for SYNC
    uint32_t pc;
    bool operator==(const cache_event&) const = default;
};

// An MTC0 executed in watched code, with the value it wrote.
struct cp0_write {
    uint32_t reg, sel, value, pc;
    bool operator==(const cp0_write&) const = default;
};

class machine {
public:
    explicit machine(uint32_t ram_mib = ram_default_mib);
    ~machine();
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Memory. Addresses are kseg0 or kseg1; anything outside RAM throws.
    uint32_t ram_size() const { return ram_size_; }
    uint32_t ram_end() const { return ram_base + ram_size_; }
    // The top page is the board's own: CP0 snippets and the call() return.
    // The firmware loads nothing there.
    uint32_t scratch_page() const { return ram_end() - page_size; }
    uint32_t load_elf(const std::vector<uint8_t>& bytes);                  // returns the entry
    const std::vector<range>& code_ranges() const { return code_ranges_; } // of the last ELF
    void load_flat(const std::vector<uint8_t>& bytes, uint32_t address);
    void fill(uint32_t address, uint32_t size, uint32_t pattern);
    void write(uint32_t address, const void* data, size_t size);
    void write32(uint32_t address, uint32_t value);
    void write_words(uint32_t address, const std::vector<uint32_t>& words);
    uint32_t read32(uint32_t address) const;
    std::vector<uint8_t> read(uint32_t address, size_t size) const;

    // Registers.
    uint32_t reg(int number) const;
    void set_reg(int number, uint32_t value);
    // Runs mfc0/mtc0 in the scratch page; only t0 is touched, and restored.
    // Unicorn 2.0.1 drops writes to Count and Compare and reads Count as 0,
    // so those two come from the board's own copy (set here or by a watched MTC0).
    uint32_t read_cp0(unsigned reg, unsigned sel = 0);
    void write_cp0(unsigned reg, unsigned sel, uint32_t value);

    board::uart& uart() { return uart_; }
    const board::uart& uart() const { return uart_; }

    // Probes.
    // Logs the CACHE, SYNC and MTC0 instructions, and stops on the self-branches,
    // that run in [begin, end) and in the same range shifted by `copy_offset`
    // (where the loader copies itself). Code is scanned as Unicorn translates
    // it, so run-time copies are seen as they are, and payload bytes that only
    // look like CACHE never cost a hook.
    void watch_code(uint32_t begin, uint32_t end, uint32_t copy_offset = 0);
    const std::vector<cache_event>& cache_log() const { return cache_log_; }
    const std::vector<cp0_write>& cp0_log() const { return cp0_log_; }
    // Arrival at the address, except as the first instruction of a run.
    void stop_at(uint32_t address);
    void on_arrival(uint32_t address, std::function<void(uint64_t instructions)> callback);
    // Stores outside the ranges become faults; the faulting store may land.
    void allow_writes_only(const std::vector<range>& ranges);
    void allow_all_writes();
    void enable_profile(bool on) { profiling_ = on; }
    const std::map<uint32_t, uint64_t>& profile() const { return profile_; } // block → instructions

    outcome run(uint32_t entry, uint64_t limit = 4'000'000'000ull);
    // o32 call: a0..a3, then sp+16 upward; t9 = address; returns on `jr ra`.
    outcome call(uint32_t address, const std::vector<uint32_t>& args, uint32_t stack_pointer,
                 uint64_t limit = 100'000'000ull);

private:
    struct arrival {
        bool stop = false;
        std::function<void(uint64_t)> callback;
    };
    friend struct hooks;

    uint32_t ram_offset(uint32_t address, uint64_t size) const;
    // Throws unless [address, address + size) is RAM below the scratch page.
    void check_placement(uint32_t address, uint64_t size) const;
    void hook_code_at(uint32_t address);
    bool scan_block(uint32_t pc, uint32_t size);
    void code_changed(uint32_t begin, uint32_t end);
    uint32_t find_access(uint32_t address, bool write, unsigned size) const;
    void stop_at_access(uint32_t address, bool write, unsigned size, std::string fault);
    uint32_t snippet(uint32_t word, uint32_t t0_value);
    void stop(stop_kind kind, uint32_t pc, std::string fault = {});
    uint64_t count_before(uint32_t pc) const;
    void finish_exception();
    outcome execute(uint32_t entry, uint64_t limit);

    uc_struct* uc_ = nullptr;
    uint8_t* ram_ = nullptr;
    uint32_t ram_size_ = 0;
    board::uart uart_;
    std::vector<range> code_ranges_;

    std::vector<range> watch_ranges_;
    std::set<uint32_t> watched_;
    std::map<uint32_t, arrival> arrivals_;
    std::vector<cache_event> cache_log_;
    std::vector<cp0_write> cp0_log_;
    std::vector<range> writable_;
    std::vector<size_t> precise_write_hooks_;
    bool profiling_ = false;
    std::map<uint32_t, uint64_t> profile_;
    uint32_t count_shadow_ = 0, compare_shadow_ = 0;

    // Run state, read by the hooks.
    bool ran_ = false;
    bool in_snippet_ = false;
    bool stopped_ = false;
    bool calling_ = false;
    bool first_block_ = false;
    bool restart_ = false;
    uint32_t restart_at_ = 0, restart_size_ = 0;
    uint32_t run_entry_ = 0;
    uint64_t limit_ = 0;
    uint64_t count_ = 0;
    uint64_t blocks_ = 0;
    uint32_t block_start_ = 0, block_size_ = 0;
    uint64_t block_count_start_ = 0;
    int exception_ = -1;
    outcome result_;
};

} // namespace board
