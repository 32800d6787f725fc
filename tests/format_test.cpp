// format_number, lp_Print and console_printf of the cross-built loader on
// the board, and where the linker put the texts they print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "format_cases.h"
#include "host/elf_file.h"
#include "support.h"

namespace {

using namespace format_cases;

// Each byte of the 0xa5a5a5a5 fill word, so a byte still holding it counts as not written,
// whatever the alignment or byte order.
constexpr uint8_t sentinel = 0xa5;

// The extra byte copied is the NUL that c_str() supplies. The address belongs to this board only.
uint32_t place_text(test::loader_board& loader, std::string const& text)
{
    uint32_t const address = loader.scratch(text.size() + 1);
    loader.machine().write(address, text.c_str(), text.size() + 1);
    return address;
}

// console_printf(format, arguments...) by symbol: the format and every text
// in RAM, further words on the stack as o32 puts them.
board::outcome print(test::loader_board& loader, std::string const& format,
                     std::vector<argument> const& arguments)
{
    // The format goes in first and the texts follow in argument order, so the lengths of these
    // strings decide what is requested from scratch.
    std::vector<uint32_t> words = {place_text(loader, format)};
    // The pointer decides, not the content: an empty text is still placed in RAM and passed by
    // address.
    for (auto const& a : arguments)
        words.push_back(a.text ? place_text(loader, a.text) : a.word);
    return loader.call("console_printf", words, 10'000'000);
}

TEST(format_number, worked_examples)
{
    for (auto const& c : number_cases) {
        SCOPED_TRACE(testing::Message()
                     << c.value << " base " << c.base << " negative " << c.negative << " width "
                     << c.width << " left " << c.left_justify << " pad '" << c.pad_char << "'");
        test::loader_board loader;
        uint32_t const buffer = loader.scratch(64);
        loader.machine().fill(buffer, 64, 0xa5a5a5a5);
        board::outcome const result =
            loader.call("format_number", {buffer, c.value, c.base, c.negative, uint32_t(c.width),
                                          c.left_justify, uint8_t(c.pad_char), c.upper_case});
        ASSERT_EQ(result.kind, board::stop_kind::returned) << result;
        ASSERT_EQ(result.v0, c.field.size());
        std::vector<uint8_t> const field = loader.machine().read(buffer, c.field.size() + 1);
        EXPECT_EQ(std::string(field.begin(), field.end() - 1), c.field);
        EXPECT_EQ(field.back(), sentinel);
    }
}

TEST(console_printf, format_table)
{
    for (auto const& c : print_cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.format << '"');
        test::loader_board loader;
        board::outcome const result = print(loader, c.format, c.arguments);
        ASSERT_EQ(result.kind, board::stop_kind::returned) << result;
        EXPECT_EQ(loader.machine().uart().console_text(), c.expected);
    }
}

TEST(console_printf, field_limits)
{
    for (auto const& c : limit_cases()) {
        SCOPED_TRACE(c.name);
        test::loader_board loader;
        board::outcome const result = print(loader, c.format, c.arguments);
        // The expected text alone decides how the run must end. Output before the refused piece
        // still counts, so "<%257d" must print "<" and then the stop message.
        bool const stops = c.expected.ends_with(stop_message);
        EXPECT_EQ(result.kind, stops ? board::stop_kind::halted : board::stop_kind::returned)
            << result;
        EXPECT_EQ(loader.machine().uart().console_text(), c.expected);
    }
}

// The stack and what lies just past it, filled with the sentinel before a
// print and read back after it.
struct stack_probe {
    // Half-open range, from variable_block to 0x1000 bytes above stack_top.
    uint32_t begin, end;
    explicit stack_probe(test::loader_board& loader)
        : begin(loader.at("variable_block")), end(loader.at("stack_top") + 0x1000)
    {
        // Construct the probe before printing, since the fill erases whatever the range held.
        loader.machine().fill(begin, end - begin, 0xa5a5a5a5);
    }
    std::vector<uint8_t> read(test::loader_board& loader) const
    {
        return loader.machine().read(begin, end - begin);
    }
};

// A width past the field, however it wrapped, writes nothing of the field
// and nothing anywhere that a refused width of 257 leaves alone.
TEST(console_printf, huge_widths_write_nothing)
{
    // Where the field buffer is: a full field of spaces ending in 'Z'.
    uint32_t field = 0;
    {
        test::loader_board loader;
        stack_probe const probe(loader);
        ASSERT_EQ(print(loader, "%256c", {'Z'}).kind, board::stop_kind::returned);
        std::vector<uint8_t> const memory = probe.read(loader);
        std::string const full = std::string(255, ' ') + "Z";
        auto const at = std::search(memory.begin(), memory.end(), full.begin(), full.end());
        ASSERT_NE(at, memory.end());
        field = probe.begin + uint32_t(at - memory.begin());
    }

    struct huge_case {
        std::string format, refused; // the same length, so placed alike
        argument word;
    };
    std::vector<huge_case> const cases = {
        {"%4294967295d", "%0000000257d", 5},      {"%99999999999d", "%00000000257d", 5},
        {"%2147483648d", "%0000000257d", 5},      {"%2147483648c", "%0000000257c", 'c'},
        {"%-4294967295s", "%-0000000257s", "ab"}, {"%-2147483648s", "%-0000000257s", "ab"},
    };
    uint32_t probed = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.format);
        ASSERT_EQ(c.format.size(), c.refused.size());
        std::vector<uint8_t> memory[2];
        for (int run = 0; run < 2; ++run) {
            test::loader_board loader;
            stack_probe const probe(loader);
            board::outcome const result = print(loader, run ? c.refused : c.format, {c.word});
            ASSERT_EQ(result.kind, board::stop_kind::halted) << result;
            EXPECT_EQ(loader.machine().uart().console_text(), stop_message);
            memory[run] = probe.read(loader);
            probed = probe.begin;
            std::vector<uint8_t> const in_field = loader.machine().read(field, 256);
            EXPECT_EQ(std::count(in_field.begin(), in_field.end(), sentinel), 256)
                << "bytes of the field written";
        }
        for (size_t i = 0; i < memory[0].size(); ++i) {
            if (memory[0][i] != sentinel && memory[1][i] == sentinel)
                ADD_FAILURE() << "written at " << board::hex(probed + uint32_t(i));
        }
    }
}

// ---------------------------------------------------------------- texts

struct section {
    std::string name;
    uint32_t address;
    std::vector<uint8_t> data;
};

section find_section(host::elf_file const& elf, std::string const& wanted)
{
    if (auto const* s = elf.section(wanted)) {
        auto const bytes = elf.contents(*s);
        return {s->name, s->address, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    }
    return {};
}

// The end mark opens .rodata, and every text starts on a word boundary.
TEST(rodata, empty_text_first_and_texts_word_aligned)
{
    host::elf_file const elf(test::read_file(test::build_path("loader.linked.elf")));
    section const rodata = find_section(elf, ".rodata");
    ASSERT_EQ(rodata.name, ".rodata");
    ASSERT_FALSE(rodata.data.empty());
    EXPECT_EQ(rodata.address, test::linked_symbols().lookup("empty_text"));
    EXPECT_EQ(rodata.address % 4, 0u);
    EXPECT_EQ(rodata.data[0], 0);

    std::string const all(rodata.data.begin(), rodata.data.end());
    EXPECT_NE(all.find(std::string(stop_message) + '\0'), std::string::npos);
    for (size_t i = 1; i < rodata.data.size(); ++i) {
        if (rodata.data[i] != 0 && rodata.data[i - 1] == 0) {
            EXPECT_EQ((rodata.address + i) % 4, 0u)
                << "text at " << board::hex(rodata.address + uint32_t(i)) << ": "
                << all.substr(i, all.find('\0', i) - i);
        }
    }
}

} // namespace
