// Memory map and board constants of the loader.  Included by the C++ code,
// by startup.S and by the linker script (preprocessed), so that every address
// is written once.
#pragma once

// The image is linked here and moves itself here before any C++ runs.
#define LINK_BASE 0x82000000
// The firmware loads the image here, and the kernel is decoded and entered here.
#define KERNEL_LOAD_ADDR 0x80001000
// The kernel must end below the running loader.
#define KERNEL_SIZE_MAX (LINK_BASE - KERNEL_LOAD_ADDR)

#define CACHE_LINE_SIZE 32
#define VARIABLE_BLOCK_SIZE 32
#define STACK_SIZE 0x2000
// o32 home space for the four argument registers of the first callee.
#define STACK_ARG_AREA 16

// Console UART: 16550 registers at a 4-byte stride, reached uncached.
#define UART_BASE 0xBE000C00
#define UART_THR 0x00
#define UART_LSR 0x14
#define UART_LSR_TEMT 0x40

// MIPS32 CACHE operation codes (cache field in bits 1..0, operation in 4..2).
#define CACHE_HIT_INVALIDATE_I 0x10
#define CACHE_HIT_WRITEBACK_INV_D 0x15

// Offsets of the shared words inside the variable block.
#define PAYLOAD_CURSOR_OFFSET 0
#define DECODER_STATE_OFFSET 8
#define KERNEL_SIZE_OFFSET 24
#define KERNEL_LOAD_ADDR_OFFSET 28

#if !defined(__ASSEMBLER__) && !defined(LINKER_SCRIPT)
#include <stdint.h>

static_assert(KERNEL_LOAD_ADDR % CACHE_LINE_SIZE == 0);
static_assert(LINK_BASE % CACHE_LINE_SIZE == 0);

struct payload_cursor_t {
    uint32_t remaining;
    const uint8_t* position;
};

struct decoder_state_t {
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
    uint32_t* workspace;
};

// Addresses settled by the linker script.
extern "C" {
extern unsigned char payload_start[];
extern unsigned char payload_end[];
extern unsigned char variable_block[];
extern unsigned char stack_top[];
extern uint32_t decoder_workspace[];

extern payload_cursor_t payload_cursor;
extern decoder_state_t decoder_state;
extern uint32_t kernel_size;
extern uint32_t kernel_load_addr;
}
#endif
