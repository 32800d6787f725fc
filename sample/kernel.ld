OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)
SECTIONS
{
    . = 0x80001000;
    .text : { *(.text.entry) *(.text .text.* .rodata .rodata.*) }
    /DISCARD/ : { *(.MIPS.abiflags .reginfo .pdr .gnu.attributes .comment .note*) }
}
