#include "console.h"
extern "C" void uart_put_char(signed char) {}
extern "C" void console_write(const char*, int32_t) {}
