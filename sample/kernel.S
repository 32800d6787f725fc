// Sample kernel for the emulated board: reports the four argument registers
// it was entered with on the console, then stops.
#include "memory_map.h"

    .set noreorder
    .set noat
    .section .text.entry, "ax", @progbits
    .globl kernel_entry
    .type kernel_entry, @function
kernel_entry:
    move    $s0, $a0
    move    $s1, $a1
    move    $s2, $a2
    move    $s3, $a3
    lui     $s7, %hi(UART_BASE)

    la      $s4, greeting
    bal     put_string
    nop
    li      $s5, '0'
    move    $s6, $s0
    bal     put_register
    nop
    li      $s5, '1'
    move    $s6, $s1
    bal     put_register
    nop
    li      $s5, '2'
    move    $s6, $s2
    bal     put_register
    nop
    li      $s5, '3'
    move    $s6, $s3
    bal     put_register
    nop
    li      $a0, '\n'
    bal     put_char
    nop
    li      $a0, '\r'
    bal     put_char
    nop
stop:
    b       stop
    nop

// " aN=XXXXXXXX" for register number s5 and value s6; returns through t9.
put_register:
    move    $t9, $ra
    li      $a0, ' '
    bal     put_char
    nop
    li      $a0, 'a'
    bal     put_char
    nop
    move    $a0, $s5
    bal     put_char
    nop
    li      $a0, '='
    bal     put_char
    nop
    li      $t8, 28
1:  srlv    $a0, $s6, $t8
    andi    $a0, $a0, 0xf
    sltiu   $at, $a0, 10
    bnez    $at, 2f
    addiu   $a0, $a0, '0'
    addiu   $a0, $a0, 'a' - '0' - 10
2:  bal     put_char
    nop
    bnez    $t8, 1b
    addiu   $t8, $t8, -4
    jr      $t9
    nop

// NUL-terminated string at s4; returns through t9.
put_string:
    move    $t9, $ra
1:  lbu     $a0, 0($s4)
    beqz    $a0, 2f
    nop
    bal     put_char
    addiu   $s4, $s4, 1
    b       1b
    nop
2:  jr      $t9
    nop

// Byte a0 to the UART, waiting for the transmitter before and after.
put_char:
1:  lw      $t0, %lo(UART_BASE + UART_LSR)($s7)
    andi    $t0, $t0, UART_LSR_TEMT
    beqz    $t0, 1b
    nop
    sw      $a0, %lo(UART_BASE + UART_THR)($s7)
2:  lw      $t0, %lo(UART_BASE + UART_LSR)($s7)
    andi    $t0, $t0, UART_LSR_TEMT
    beqz    $t0, 2b
    nop
    jr      $ra
    nop

greeting:
    .asciz "Sample kernel started:"
