// console_write and uart_put_char on the board: the bytes on the wire and
// every UART access it took to put them there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using board::uart;
using board::uart_access;
using bytes = std::vector<uint8_t>;

constexpr uint32_t lsr_idle = uart::lsr_thre | uart::lsr_temt;

uart_access lsr_read(uint32_t value) { return {uart::lsr, 4, false, value}; }
uart_access thr_store(uint32_t value) { return {uart::thr, 4, true, value}; }

// What a byte costs in the board's normal mode: one poll that finds the
// transmitter empty, one 32-bit store of the byte widened as a signed char,
// then one read per poll until the shifter is done.
std::vector<uart_access> accesses_for(bytes const& sent, unsigned busy_reads)
{
    std::vector<uart_access> log;
    for (uint8_t byte : sent) {
        log.push_back(lsr_read(lsr_idle));
        log.push_back(thr_store(uint32_t(int32_t(int8_t(byte)))));
        for (unsigned i = 0; i < busy_reads; ++i)
            log.push_back(lsr_read(uart::lsr_thre));
        log.push_back(lsr_read(lsr_idle));
    }
    return log;
}

// Past the end of the board's RAM: any read there faults.  (Address 0 does
// not: the board folds it onto physical RAM.)
constexpr uint32_t no_ram = 0x9f000000;

struct write_case {
    std::string name;
    bytes buffer; // placed in RAM, unless empty: then `address` is the buffer
    int32_t length;
    bytes sent;
    uint32_t address = no_ram;
};

// Shows each buffer as the byte sequence it puts on the wire.
std::string hex_bytes(bytes const& data)
{
    std::string text;
    for (uint8_t byte : data)
        text += board::hex(byte) + " ";
    return text;
}

TEST(console_write, bytes_and_accesses)
{
    std::vector<write_case> const cases = {
        {"line_feed", {0x0a}, 1, {0x0a, 0x0d}},
        {"two_line_feeds", {0x0a, 0x0a}, 2, {0x0a, 0x0d, 0x0a, 0x0d}},
        {"carriage_return_line_feed", {0x0d, 0x0a}, 2, {0x0d, 0x0a, 0x0d}},
        {"dots_and_line_feeds",
         {'.', '.', '.', 0x0a, 0x0a},
         5,
         {0x2e, 0x2e, 0x2e, 0x0a, 0x0d, 0x0a, 0x0d}},
        {"one_byte", {0x41}, 1, {0x41}},
        {"one_nul_dropped", {0x00}, 1, {}},
        {"nul_inside_a_run", {0x61, 0x00, 0x62}, 3, {0x61, 0x00, 0x62}},
        {"two_nuls", {0x00, 0x00}, 2, {0x00, 0x00}},
        {"all_ones_byte", {0xff}, 1, {0xff}},
        {"sign_bit_byte", {0x80}, 1, {0x80}},
        {"length_short_of_the_buffer", {0x41, 0x42, 0x43}, 2, {0x41, 0x42}},
        {"length_zero", {}, 0, {}},
        {"length_zero_at_address_zero", {}, 0, {}, 0},
        {"length_minus_one", {}, -1, {}},
        {"length_most_negative", {}, int32_t(0x80000000u), {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::loader_board loader;
        uint32_t buffer = c.address;
        if (!c.buffer.empty()) {
            buffer = loader.scratch(c.buffer.size());
            loader.machine().write(buffer, c.buffer.data(), c.buffer.size());
        }
        board::outcome const result =
            loader.call("console_write", {buffer, uint32_t(c.length)}, 1'000'000);
        ASSERT_EQ(result.kind, board::stop_kind::returned) << result;
        auto const& uart = loader.machine().uart();
        EXPECT_EQ(hex_bytes(uart.console()), hex_bytes(c.sent));
        EXPECT_EQ(uart.accesses(), accesses_for(c.sent, 2));
        EXPECT_TRUE(uart.transmitter_empty());
    }
}

// A slow shifter: the poll after the store must wait it out, one LSR read
// per poll, and 0x20 alone never counts as done.
TEST(console_write, waits_for_a_slow_shifter)
{
    test::loader_board loader;
    loader.machine().uart().set_busy_reads(40);
    uint32_t const buffer = loader.scratch(2);
    loader.machine().write(buffer, "\n", 1);
    board::outcome const result = loader.call("console_write", {buffer, 1}, 1'000'000);
    ASSERT_EQ(result.kind, board::stop_kind::returned) << result;
    EXPECT_EQ(loader.machine().uart().accesses(), accesses_for({0x0a, 0x0d}, 40));
}

struct stuck_case {
    std::string name;
    board::uart_mode mode;
    unsigned stores_before_switch;
};

// A transmitter that never reports empty holds the loader in the poll:
// before the first store, or after it, with no further store.
TEST(console_write, never_gets_past_a_busy_transmitter)
{
    std::vector<stuck_case> const cases = {
        {"holding_empty_only_before_the_store", board::uart_mode::holding_empty_only, 0},
        {"never_empty_before_the_store", board::uart_mode::never_empty, 0},
        {"holding_empty_only_after_the_store", board::uart_mode::holding_empty_only, 1},
        {"never_empty_after_the_store", board::uart_mode::never_empty, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::loader_board loader;
        auto& uart = loader.machine().uart();
        uart.switch_mode_after(c.stores_before_switch, c.mode);
        uint32_t const buffer = loader.scratch(2);
        loader.machine().write(buffer, "AB", 2);
        board::outcome const result = loader.call("console_write", {buffer, 2}, 100'000);
        ASSERT_EQ(result.kind, board::stop_kind::limit) << result;

        std::vector<uart_access> const& log = uart.accesses();
        unsigned stores = 0, reads_after_stores = 0;
        for (auto const& access : log) {
            ASSERT_EQ(access.size, 4u);
            if (access.write) {
                EXPECT_EQ(access.offset, uart::thr);
                ++stores;
            } else {
                EXPECT_EQ(access.offset, uart::lsr);
                if (stores == c.stores_before_switch)
                    reads_after_stores++;
            }
        }
        EXPECT_EQ(stores, c.stores_before_switch);
        EXPECT_EQ(uart.console_text(), std::string("A").substr(0, c.stores_before_switch));
        // The status is read afresh on every pass, not once and then spun on.
        EXPECT_GT(reads_after_stores, 1000u);
    }
}

} // namespace
