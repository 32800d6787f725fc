// The formatting engine behind console_printf.  Everything is written
// through console_write in pieces: literal runs straight from the format,
// fields from a buffer on this stack, never more than that buffer holds.
#include "console.h"

namespace {

constexpr uint32_t field_size = 256;

// One register-sized word per directive: 32 bits on the board.
using argument_word = uintptr_t;

[[noreturn]] __attribute__((noinline)) void stop()
{
    console_write("fatal error in lp_Print!", 24);
    for (;;)
        asm volatile("");
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Bytes up to the first NUL or end, counted no further than one past the
// field, which is all a caller needs to refuse it.
uint32_t span(const char* text, char end)
{
    uint32_t length = 0;
    while (text[length] != '\0' && text[length] != end && length <= field_size)
        ++length;
    return length;
}

} // namespace

// The end mark of every print: first in .rodata (the linker script keeps
// this section first), so it sits at a fixed place right after the code.
extern "C" __attribute__((section(".rodata.empty_text"), aligned(4)))
const char empty_text[1] = {0};

extern "C" int32_t format_number(char* buffer, uint32_t value, uint32_t base, uint32_t negative,
                                 int32_t width, uint32_t left_justify, char pad_char,
                                 uint32_t upper_case)
{
    char const letter = upper_case ? 'A' : 'a';
    int32_t count = 0;
    for (;;) {
        uint32_t const digit = value % base;
        uint32_t const rest = value / base;
        buffer[count++] = static_cast<char>(digit < 10 ? '0' + digit : letter + (digit - 10));
        if (value < base)
            break;
        value = rest;
    }
    if (negative)
        buffer[count++] = '-';

    int32_t const length = width > count ? width : count;
    char const fill = left_justify ? ' ' : pad_char;
    if (!left_justify && negative && fill == '0') {
        // Zeros go between the digits and the sign, which stays in front.
        for (int32_t i = count - 1; i < length - 1; ++i)
            buffer[i] = '0';
        buffer[length - 1] = '-';
    } else {
        for (int32_t i = count; i < length; ++i)
            buffer[i] = fill;
    }

    // Written backwards so far; a left-justified field keeps its spaces last.
    for (int32_t low = 0, high = (left_justify ? count : length) - 1; low < high; ++low, --high) {
        char const byte = buffer[low];
        buffer[low] = buffer[high];
        buffer[high] = byte;
    }
    return length;
}

extern "C" void lp_Print(const char* format, va_list arguments)
{
    char field[field_size];
    const char* position = format;
    for (;;) {
        uint32_t const run = span(position, '%');
        if (run > field_size)
            stop();
        console_write(position, static_cast<int32_t>(run));
        position += run;
        if (*position == '\0') {
            console_write(empty_text, 1);
            return;
        }

        ++position;
        if (*position == 'l')
            ++position;
        uint32_t left_justify = 0;
        if (*position == '-') {
            ++position;
            left_justify = 1;
        }
        char pad_char = ' ';
        if (*position == '0') {
            ++position;
            pad_char = '0';
        }
        // Wraps silently on absurd widths; unsigned, so any wrapped value
        // above the field is refused below rather than taken as negative.
        uint32_t width = 0;
        while (is_digit(*position))
            width = width * 10 + static_cast<uint32_t>(*position++ - '0');
        if (*position == '.') {
            ++position;
            while (is_digit(*position))
                ++position;
        }

        char const conversion = *position;
        uint32_t base = 0;
        switch (conversion) {
        case 'b': base = 2; break;
        case 'o':
        case 'O': base = 8; break;
        case 'd':
        case 'D':
        case 'u':
        case 'U': base = 10; break;
        case 'x':
        case 'X': base = 16; break;
        }

        int32_t length;
        if (base != 0) {
            uint32_t value = static_cast<uint32_t>(va_arg(arguments, argument_word));
            uint32_t negative = 0;
            if ((conversion == 'd' || conversion == 'D') && static_cast<int32_t>(value) < 0) {
                value = 0u - value;
                negative = 1;
            }
            if (width > field_size)
                stop();
            length = format_number(field, value, base, negative, static_cast<int32_t>(width),
                                   left_justify, pad_char, conversion == 'X');
        } else if (conversion == 'c' || conversion == 's') {
            argument_word const word = va_arg(arguments, argument_word);
            char const byte = static_cast<char>(word);
            const char* text = &byte;
            uint32_t count = 1;
            if (conversion == 's') {
                text = reinterpret_cast<const char*>(word);
                count = span(text, '\0');
            }
            uint32_t const total = width > count ? width : count;
            if (total > field_size)
                stop();
            uint32_t const spaces = total - count;
            char* text_at = field + (left_justify ? 0 : spaces);
            char* spaces_at = field + (left_justify ? count : 0);
            for (uint32_t i = 0; i < count; ++i)
                text_at[i] = text[i];
            for (uint32_t i = 0; i < spaces; ++i)
                spaces_at[i] = ' ';
            length = static_cast<int32_t>(total);
        } else if (conversion == '\0') {
            // The format ended inside the directive: the NUL closes it above.
            continue;
        } else {
            console_write(position++, 1);
            continue;
        }
        console_write(field, length);
        ++position;
    }
}

extern "C" void console_printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    lp_Print(format, arguments);
    va_end(arguments);
}
