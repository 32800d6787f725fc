/* The bare decoder and its RAM, placed above the largest kernel
 * (0x80001000..0x82000000) and the loader's own span. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(bare_decode)

SECTIONS
{
    . = 0x84000000;
    .text : { *(.text .text.*) }
    .rodata ALIGN(4) : { *(.rodata .rodata.*) }
    .data ALIGN(4) : { *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON) }

    /* The stack grows down from here, towards the code. */
    bare_stack_top = 0x84800000;
    /* The probability model: at most 1846 + (768 << 12) cells of 4 bytes. */
    bare_heap = 0x85000000;
    /* Where the host places the payload. */
    bare_payload = 0x86000000;

    .comment 0 : { *(.comment) }
    .gnu.attributes 0 : { KEEP (*(.gnu.attributes)) }
    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .MIPS.abiflags .reginfo .pdr .note .note.* .MIPS.options)
    }
}
