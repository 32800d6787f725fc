// The formatting engine built for this machine under the address and
// undefined-behaviour sanitizers, with console_write replaced by a recorder:
// any byte written outside the field buffer or read past a text fails here.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "format_cases.h"

extern "C" const char empty_text[];

namespace {

struct write_call {
    const char* buffer;
    int32_t length;
    std::string bytes;
};

std::vector<write_call> calls;

// The loader's stop loops forever; here it unwinds back to the test.
struct stopped {};

// What the UART receives from the calls, as console_write sends it.
std::string console_bytes()
{
    std::string out;
    for (auto const& call : calls) {
        if (call.length == 1 && call.bytes[0] == '\0')
            continue;
        for (char byte : call.bytes) {
            out += byte;
            if (byte == '\n')
                out += '\r';
        }
    }
    return out;
}

struct print_result {
    std::string console;
    bool stopped = false;
};

print_result print(std::string const& format, std::vector<format_cases::argument> const& arguments)
{
    uintptr_t words[6] = {};
    EXPECT_LE(arguments.size(), std::size(words));
    for (size_t i = 0; i < arguments.size() && i < std::size(words); ++i)
        words[i] =
            arguments[i].text ? reinterpret_cast<uintptr_t>(arguments[i].text) : arguments[i].word;
    calls.clear();
    print_result result;
    try {
        console_printf(format.c_str(), words[0], words[1], words[2], words[3], words[4], words[5]);
    } catch (stopped) {
        result.stopped = true;
    }
    result.console = console_bytes();
    return result;
}

} // namespace

extern "C" void console_write(const char* buffer, int32_t length)
{
    std::string bytes = length > 0 ? std::string(buffer, size_t(length)) : std::string();
    calls.push_back({buffer, length, bytes});
    if (bytes == format_cases::stop_message)
        throw stopped{};
}

TEST(format_number_host, worked_examples)
{
    for (auto const& c : format_cases::number_cases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " width " << c.width);
        // Exactly the field plus one guard byte, so the sanitizer sees any overrun.
        std::vector<char> buffer(c.field.size() + 1, '#');
        int32_t const length = format_number(buffer.data(), c.value, c.base, c.negative, c.width,
                                             c.left_justify, c.pad_char, c.upper_case);
        ASSERT_EQ(length, int32_t(c.field.size()));
        EXPECT_EQ(std::string_view(buffer.data(), c.field.size()), c.field);
        EXPECT_EQ(buffer.back(), '#');
    }
}

TEST(lp_print_host, format_table)
{
    for (auto const& c : format_cases::print_cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.format << '"');
        print_result const result = print(c.format, c.arguments);
        EXPECT_FALSE(result.stopped);
        EXPECT_EQ(result.console, c.expected);
    }
}

TEST(lp_print_host, field_limits)
{
    for (auto const& c : format_cases::limit_cases()) {
        SCOPED_TRACE(c.name);
        print_result const result = print(c.format, c.arguments);
        EXPECT_EQ(result.stopped, c.expected.ends_with(format_cases::stop_message));
        EXPECT_EQ(result.console, c.expected);
    }
}

// Literal runs and bytes printed as themselves come from the format in
// place, fields from one buffer, and every print closes on the end mark.
TEST(lp_print_host, one_write_per_piece)
{
    std::string const format = "ab%5dcd%%";
    print(format, {7});
    const char* const f = format.c_str();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].buffer, f);
    EXPECT_EQ(calls[0].length, 2);
    EXPECT_EQ(calls[1].bytes, "    7");
    EXPECT_TRUE(calls[1].buffer < f || calls[1].buffer > f + format.size());
    EXPECT_EQ(calls[2].buffer, f + 5);
    EXPECT_EQ(calls[2].length, 2);
    EXPECT_EQ(calls[3].buffer, f + 8);
    EXPECT_EQ(calls[3].length, 1);
    EXPECT_EQ(calls[4].buffer, f + 9);
    EXPECT_EQ(calls[4].length, 0);
    EXPECT_EQ(calls[5].buffer, empty_text);
    EXPECT_EQ(calls[5].length, 1);
    EXPECT_EQ(empty_text[0], '\0');

    // A format ending inside a directive closes with the empty run at its NUL.
    std::string const open = "x%-0";
    print(open, {});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].buffer, open.c_str() + 4);
    EXPECT_EQ(calls[1].length, 0);
    EXPECT_EQ(calls[2].buffer, empty_text);
}
