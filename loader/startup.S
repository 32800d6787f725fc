// Entry of the boot image and the hand-off to the kernel.  Both are written
// for the processor directly: startup runs before the image sits at its link
// address and has no stack; boot_kernel must give the kernel its registers
// as they were at its own entry, which compiled code cannot promise.
#include "memory_map.h"

#define CP0_COUNT $9
#define CP0_COMPARE $11
#define CP0_STATUS $12
#define CP0_CAUSE $13
#define CP0_WATCHLO $18
#define CP0_WATCHHI $19

#define STATUS_CU0 0x10000000
#define STATUS_KSU_ERL_EXL_IE 0x1f

    .macro function name
    .globl \name
    .type \name, @function
    .ent \name
\name:
    .endm

    .macro end_function name
    .end \name
    .size \name, . - \name
    .endm

    .set noreorder
    .set noat

    // Must be the image's first byte: the linker script puts this section first.
    .section .text.startup, "ax", @progbits
function startup
    mtc0    $zero, CP0_WATCHLO
    mtc0    $zero, CP0_WATCHHI
    mtc0    $zero, CP0_CAUSE

    // Kernel mode, interrupts off, coprocessor 0 usable; BEV and IM stay.
    mfc0    $t0, CP0_STATUS
    lui     $t1, %hi(STATUS_CU0 | STATUS_KSU_ERL_EXL_IE)
    ori     $t1, $t1, %lo(STATUS_CU0 | STATUS_KSU_ERL_EXL_IE)
    or      $t0, $t0, $t1
    xori    $t0, $t0, STATUS_KSU_ERL_EXL_IE
    mtc0    $t0, CP0_STATUS
    ehb

    mtc0    $zero, CP0_COUNT
    mtc0    $zero, CP0_COMPARE
    ehb

    // ra = run address of here; minus the link address gives the displacement.
    bal     here
    nop
here:
    lui     $t1, %hi(here)
    addiu   $t1, $t1, %lo(here)
    beq     $ra, $t1, clear_variables
    subu    $t0, $ra, $t1

    // Upward word copy; the layout keeps the run span clear of the destination.
    lui     $t1, %hi(LINK_BASE)
    addiu   $t1, $t1, %lo(LINK_BASE)
    lui     $t2, %hi(variable_block)
    addiu   $t2, $t2, %lo(variable_block)
copy_word:
    addu    $t3, $t1, $t0
    lw      $t3, 0($t3)
    addiu   $t1, $t1, 4
    slt     $at, $t1, $t2
    bnez    $at, copy_word
    sw      $t3, -4($t1)

    // Make the copy visible to instruction fetch, line by line.
    lui     $t1, %hi(LINK_BASE & -CACHE_LINE_SIZE)
    addiu   $t1, $t1, %lo(LINK_BASE & -CACHE_LINE_SIZE)
    lui     $t2, %hi(variable_block)
    addiu   $t2, $t2, %lo(variable_block)
    li      $t3, -CACHE_LINE_SIZE
    and     $t2, $t2, $t3
maintain_line:
    beq     $t1, $t2, copied
    nop
    cache   CACHE_HIT_WRITEBACK_INV_D, 0($t1)
    cache   CACHE_HIT_INVALIDATE_I, 0($t1)
    b       maintain_line
    addiu   $t1, $t1, CACHE_LINE_SIZE
copied:
    sync

clear_variables:
    lui     $t1, %hi(variable_block)
    addiu   $t1, $t1, %lo(variable_block)
    lui     $t2, %hi(variable_block + VARIABLE_BLOCK_SIZE)
    addiu   $t2, $t2, %lo(variable_block + VARIABLE_BLOCK_SIZE)
clear_word:
    beq     $t1, $t2, cleared
    nop
    sw      $zero, 0($t1)
    b       clear_word
    addiu   $t1, $t1, 4
cleared:
    lui     $sp, %hi(stack_top - STACK_ARG_AREA)
    addiu   $sp, $sp, %lo(stack_top - STACK_ARG_AREA)
    lui     $t0, %hi(boot_kernel)
    addiu   $t0, $t0, %lo(boot_kernel)
    jr      $t0
    nop
end_function startup

// The frame holds boot_args, the firmware's a0 to a3, and s0 to s7, fp and
// ra while the sequence runs, so the kernel gets them back as they were
// when boot_kernel was entered.  For a0 to a3, s0 to s7 and fp (and gp, k0
// and k1, which nothing writes) those are the firmware's own values; ra is
// not: startup's bal has already replaced it with the run address of its
// reference point, and that is what the kernel finds in it.
// Above the argument save area that boot_sequence may use.
#define boot_args STACK_ARG_AREA
#define saved_registers (boot_args + 4 * 4)
#define frame_size (saved_registers + 10 * 4)

    .text
function boot_kernel
    addiu   $sp, $sp, -frame_size
    sw      $a0, boot_args + 0($sp)
    sw      $a1, boot_args + 4($sp)
    sw      $a2, boot_args + 8($sp)
    sw      $a3, boot_args + 12($sp)
    sw      $s0, saved_registers + 0($sp)
    sw      $s1, saved_registers + 4($sp)
    sw      $s2, saved_registers + 8($sp)
    sw      $s3, saved_registers + 12($sp)
    sw      $s4, saved_registers + 16($sp)
    sw      $s5, saved_registers + 20($sp)
    sw      $s6, saved_registers + 24($sp)
    sw      $s7, saved_registers + 28($sp)
    sw      $fp, saved_registers + 32($sp)
    // Not in the delay slot: jal has already replaced ra there.
    sw      $ra, saved_registers + 36($sp)
    jal     boot_sequence
    nop

    // Returns only when the kernel is ready, with its entry in v0.
    move    $t9, $v0
    lw      $a0, boot_args + 0($sp)
    lw      $a1, boot_args + 4($sp)
    lw      $a2, boot_args + 8($sp)
    lw      $a3, boot_args + 12($sp)
    lw      $s0, saved_registers + 0($sp)
    lw      $s1, saved_registers + 4($sp)
    lw      $s2, saved_registers + 8($sp)
    lw      $s3, saved_registers + 12($sp)
    lw      $s4, saved_registers + 16($sp)
    lw      $s5, saved_registers + 20($sp)
    lw      $s6, saved_registers + 24($sp)
    lw      $s7, saved_registers + 28($sp)
    lw      $fp, saved_registers + 32($sp)
    lw      $ra, saved_registers + 36($sp)
    jr      $t9
    addiu   $sp, $sp, frame_size
end_function boot_kernel
