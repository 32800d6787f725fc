// Cases of the formatting engine, shared by the board tests and the host
// build: the same tables must hold for the cross-built loader and for the
// sanitized host copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace format_cases {

using namespace std::literals;

inline constexpr std::string_view stop_message = "fatal error in lp_Print!";

struct number_case {
    uint32_t value, base, negative;
    int32_t width;
    uint32_t left_justify;
    char pad_char;
    uint32_t upper_case;
    std::string_view field;
};

inline constexpr number_case number_cases[] = {
    {42, 10, 1, 5, 0, '0', 0, "-0042"},
    {42, 10, 1, 5, 0, ' ', 0, "  -42"},
    {42, 10, 1, 5, 1, '0', 0, "-42  "},
    {42, 10, 1, 4, 0, '0', 0, "-042"},
    {42, 10, 1, 3, 0, '0', 0, "-42"},
    {42, 10, 0, 5, 0, '0', 0, "00042"},
    {42, 10, 0, 5, 0, ' ', 0, "   42"},
    {42, 10, 0, 5, 1, ' ', 0, "42   "},
    {42, 10, 0, -5, 0, '0', 0, "42"},
    {10235937, 10, 0, 3, 0, ' ', 0, "10235937"},
    {0, 10, 0, 0, 0, ' ', 0, "0"},
    {0, 10, 1, 0, 0, ' ', 0, "-0"},
    {0, 16, 0, 4, 0, '0', 0, "0000"},
    {255, 16, 0, 0, 0, ' ', 1, "FF"},
    {255, 16, 0, 0, 0, ' ', 0, "ff"},
    {31, 16, 0, 4, 0, '0', 1, "001F"},
    {0x80001000, 16, 0, 8, 0, '0', 0, "80001000"},
    {6, 2, 0, 8, 1, ' ', 0, "110     "},
    {6, 2, 0, 8, 1, '0', 0, "110     "},
    {8, 8, 0, 0, 0, ' ', 0, "10"},
    {0xFFFFFFFF, 10, 0, 0, 0, ' ', 0, "4294967295"},
    {0x80000000, 10, 1, 0, 0, ' ', 0, "-2147483648"},
};

// One argument word, or a text whose address is the word.
struct argument {
    argument(int32_t value) : word(uint32_t(value)) {}
    argument(uint32_t value) : word(value) {}
    argument(const char* string) : text(string) {}
    uint32_t word = 0;
    const char* text = nullptr;
};

struct print_case {
    std::string format;
    std::vector<argument> arguments;
    std::string expected; // console bytes
};

// A trailing %d shows that the directive before it took no word.
inline const std::vector<print_case> print_cases = {
    {"Starting kernel at %08x...\n\n", {0x80001000u}, "Starting kernel at 80001000...\n\r\n\r"},
    {"%08x", {0x80001000u}, "80001000"},
    {"%5%%d", {7}, "%7"},
    {"%%%d", {7}, "%7"},
    {"%08lx%d", {7}, "lx7"},
    {"%ll%d", {7}, "l7"},
    {"%lx", {255}, "ff"},
    {"%l-5d", {5}, "5    "},
    {"%-l5d%d", {7}, "l5d7"},
    {"%-4c", {0x41}, "A   "},
    {"%4c", {0x41}, "   A"},
    {"%04c", {0x41}, "   A"},
    {"%c", {0x141}, "A"},
    {"%c", {0}, ""},
    {"%3c", {0}, "  \0"s},
    {"%-3c", {0}, "\0  "s},
    {"%3s", {"ab"}, " ab"},
    {"%05s", {"ab"}, "   ab"},
    {"%-5s", {"ab"}, "ab   "},
    {"%2s", {"abcdef"}, "abcdef"},
    {"%5.2s", {"abcdef"}, "abcdef"},
    {"%3s", {""}, "   "},
    {"%d", {-42}, "-42"},
    {"%5d", {-42}, "  -42"},
    {"%05d", {-42}, "-0042"},
    {"%-5d", {-42}, "-42  "},
    {"%-05d", {42}, "42   "},
    {"%0-5d%d", {7}, "-5d7"},
    {"%5-d%d", {7}, "-d7"},
    {"%--5d%d", {7}, "-5d7"},
    {"%005d", {42}, "00042"},
    {"%.3d", {5}, "5"},
    {"%d", {0x80000000u}, "-2147483648"},
    {"%u", {0xFFFFFFFFu}, "4294967295"},
    {"%D %U %O", {-5, -5, 9}, "-5 4294967291 11"},
    {"%o", {8}, "10"},
    {"%b", {5}, "101"},
    {"%08b", {5}, "00000101"},
    {"%x", {0xAB}, "ab"},
    {"%X", {0xAB}, "AB"},
    {"%B%C%S%d", {7}, "BCS7"},
    {"%s=%d, %c%c!", {"x", -1, 'o', 'k'}, "x=-1, ok!"},
    {"abc%", {}, "abc"},
    {"abc%-08.3", {}, "abc"},
    {"%\n", {}, "\n\r"},
    {"", {}, ""},
};

// Formats at the edge of the 256-byte field; `expected` ends in the stop
// message where the print must stop.
struct limit_case {
    std::string name;
    std::string format;
    std::vector<argument> arguments;
    std::string expected;
};

inline std::vector<limit_case> limit_cases()
{
    // Static: the cases point into these.
    static std::string const text_256(256, 's'), text_257(257, 's');
    std::string const stop(stop_message);
    return {
        {"run_256", std::string(256, 'r'), {}, std::string(256, 'r')},
        {"run_257", std::string(257, 'r'), {}, stop},
        {"run_257_after_field", "%d" + std::string(257, 'r'), {5}, "5" + stop},
        {"number_256", "<%256d", {5}, "<" + std::string(255, ' ') + "5"},
        {"number_257", "<%257d", {5}, "<" + stop},
        {"char_256", "<%256c", {'c'}, "<" + std::string(255, ' ') + "c"},
        {"char_257", "<%257c", {'c'}, "<" + stop},
        {"text_width_256", "<%-256s", {"ab"}, "<ab" + std::string(254, ' ')},
        {"text_width_257", "<%257s", {"ab"}, "<" + stop},
        {"text_256", "<%s", {text_256.c_str()}, "<" + text_256},
        {"text_257", "<%s", {text_257.c_str()}, "<" + stop},
        {"text_257_under_small_width", "<%3s", {text_257.c_str()}, "<" + stop},
        // Widths are gathered in 32 bits and compared unsigned: whatever
        // they wrap to above the field is refused, below it is used.
        {"width_all_ones", "<%4294967295d", {5}, "<" + stop},
        {"width_sign_bit", "<%2147483648c", {'c'}, "<" + stop},
        {"width_sign_bit_text", "<%-2147483648s", {"ab"}, "<" + stop},
        {"width_wrapped_above", "<%99999999999d", {5}, "<" + stop},
        {"width_wrapped_below", "<%4294967299d", {5}, "<  5"},
    };
}

} // namespace format_cases
