// The console UART, driven by polling: nothing here may be merged or
// cached by the compiler, so every register access goes through the two
// volatile helpers below.
#include "console.h"
#include "memory_map.h"

namespace {

// The UART decodes only whole words: a byte access would not reach it.
inline uint32_t uart_load(uint32_t offset)
{
    return *reinterpret_cast<volatile uint32_t*>(UART_BASE + offset);
}

inline void uart_store(uint32_t offset, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t*>(UART_BASE + offset) = value;
}

// Transmitter empty, not just the holding register: only then is the
// byte on the wire before anything that follows (a jump into the kernel)
// can reprogram the UART.
inline void wait_transmitter_empty()
{
    while ((uart_load(UART_LSR) & UART_LSR_TEMT) == 0) {
    }
}

} // namespace

// Kept out of line: one copy of the device access for every caller.
extern "C" __attribute__((noinline)) void uart_put_char(signed char byte)
{
    wait_transmitter_empty();
    uart_store(UART_THR, static_cast<uint32_t>(static_cast<int32_t>(byte)));
    wait_transmitter_empty();
}

extern "C" void console_write(const char* buffer, int32_t length)
{
    // The formatting engine's end mark, and a %c of NUL, come as this.
    if (length == 1 && buffer[0] == '\0')
        return;
    for (int32_t i = 0; i < length; ++i) {
        signed char const byte = static_cast<signed char>(buffer[i]);
        uart_put_char(byte);
        // Serial terminals want a return after each line feed.
        if (byte == '\n')
            uart_put_char('\r');
    }
}
