// The boot sequence: announce, read the header, decode, make the kernel
// visible to instruction fetch and hand its entry back to boot_kernel.
#include "console.h"
#include "memory_map.h"
#include "payload.h"

// The notice quotes the load address as the memory map has it.
#define TEXT(value) #value
#define AS_TEXT(value) TEXT(value)

namespace {

inline void cache_line(uint32_t address)
{
    // Write the line back before dropping the instruction copy, so that
    // a fetch refill sees the decoded bytes.
    asm volatile("cache %0, 0(%2)\n\t"
                 "cache %1, 0(%2)"
                 :
                 : "i"(CACHE_HIT_WRITEBACK_INV_D), "i"(CACHE_HIT_INVALIDATE_I), "r"(address)
                 : "memory");
}

} // namespace

// Out of line and named, so a profile of the boot can tell it apart.
extern "C" __attribute__((noinline)) void maintain_kernel_cache(uint32_t start, uint32_t size)
{
    uint32_t const line_mask = ~uint32_t(CACHE_LINE_SIZE - 1);
    uint32_t line = start & line_mask;
    uint32_t const last = (start + size - 1) & line_mask;
    for (;;) {
        cache_line(line);
        if (line == last)
            break;
        line += CACHE_LINE_SIZE;
    }
}

extern "C" [[noreturn]] void system_halt()
{
    console_printf("\nSystem halted!\n");
    for (;;)
        asm volatile("");
}

// Called by boot_kernel, which holds the firmware's registers; returns the
// kernel entry only once the kernel is in place.
extern "C" uint32_t boot_sequence()
{
    console_printf("\n\nVarnelo kernel loader for MIPS based SoC\n");
    console_printf(
        "MT7621 boot image: decoding the LZMA kernel to " AS_TEXT(KERNEL_LOAD_ADDR) "\n");

    kernel_load_addr = KERNEL_LOAD_ADDR;

    if (read_payload_header() != payload_ok) {
        console_printf("Incorrect LZMA stream properties!\n");
        system_halt();
    }
    // Cache maintenance over the kernel needs a size that keeps it below
    // the loader; 0 or all ones would wrap around the address space.
    if (kernel_size == 0 || kernel_size > KERNEL_SIZE_MAX) {
        console_printf("Incorrect kernel size!\n");
        system_halt();
    }

    console_printf("Decompressing kernel... ");
    if (decompress_kernel() != payload_ok) {
        console_printf("failed, ");
        console_printf("data error!\n");
        system_halt();
    }
    console_printf("done!\n");

    // One read serves the maintenance, the message and the jump.
    uint32_t const entry = kernel_load_addr;
    maintain_kernel_cache(entry, kernel_size);
    console_printf("Starting kernel at %08x...\n\n", entry);
    return entry;
}
