/* Flat loader image at the link base: code, read-only texts, payload; then
 * the variable block, the stack and the decoder workspace, none of which is
 * part of the image.  Preprocessed with memory_map.h. */
#include "memory_map.h"

OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
    link_base = LINK_BASE;
    . = LINK_BASE;

    .text : {
        KEEP(*(.text.startup))
        *(.text .text.*)
    }

    /* The empty text first: the formatting engine's closing one-byte write. */
    .rodata ALIGN(4) : {
        KEEP(*(.rodata.empty_text))
        *(.rodata .rodata.*)
    }

    .payload ALIGN(4) : {
        payload_start = .;
        KEEP(*(.payload))
        payload_end = .;
    }

    /* Anything writable would be lost: the image is copied, never loaded. */
    .data : { *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON) }
    ASSERT(SIZEOF(.data) == 0, "loader: writable data in the image; keep every variable in the variable block")

    /* Nothing runs constructors before boot_kernel. */
    .constructors : { *(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*) }
    ASSERT(SIZEOF(.constructors) == 0, "loader: static constructors in the image")

    variable_block = ALIGN(payload_end, CACHE_LINE_SIZE);
    payload_cursor = variable_block + PAYLOAD_CURSOR_OFFSET;
    decoder_state = variable_block + DECODER_STATE_OFFSET;
    kernel_size = variable_block + KERNEL_SIZE_OFFSET;
    kernel_load_addr = variable_block + KERNEL_LOAD_ADDR_OFFSET;
    stack_top = variable_block + VARIABLE_BLOCK_SIZE + STACK_SIZE;
    decoder_workspace = stack_top;

    ASSERT(startup == LINK_BASE, "loader: startup is not the image's first byte")
    ASSERT(SIZEOF(.payload) > 0, "loader: no payload in the image")

    .comment 0 : { *(.comment) }
    .mdebug.abi32 0 : { *(.mdebug.abi32) }
    .gnu.attributes 0 : { KEEP (*(.gnu.attributes)) }
    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .MIPS.abiflags .reginfo .pdr .note .note.* .MIPS.options)
    }
}
