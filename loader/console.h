// Console output: the UART at the bottom, the formatting engine on top.
#pragma once
#include <stdarg.h>
#include <stdint.h>

extern "C" {
void uart_put_char(signed char byte);
void console_write(const char* buffer, int32_t length);
int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative, int32_t width,
                      uint32_t left_justify, char pad_char, uint32_t upper_case);
void lp_Print(const char* format, va_list arguments);
void console_printf(const char* format, ...);
}
