// read_payload_header on the board.  The routine reads the payload at run
// time, so one image around a 13-byte payload serves every header: each
// case writes its 13 bytes over the linked ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lzma_decode.h"
#include "memory_map.h"
#include "payload.h"
#include "support.h"

namespace {

using test::bytes;

// No accepted properties byte can produce this value, since lc, lp and pb are at most 8, 4 and 4.
// Finding it after a call shows that the field was not written.
constexpr uint32_t kept = 0xfeedf00d; // in lc, lp and pb before each call
constexpr uint32_t stack_pattern = 0x3c3c3c3c;

test::fs::path const& thirteen_byte_image()
{
    static test::temp_dir dir;
    static bool const built = [] {
        bytes const payload = {0x5d, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        test::write_file(dir.path() / "payload.lzma", payload);
        // Too short for the build's checks, but the header is all the
        // routine reads.
        test::make_unchecked_image(dir.path() / "payload.lzma", dir.path());
        return true;
    }();
    (void)built;
    static test::fs::path const elf = dir.path() / "loader.linked.elf";
    return elf;
}

// One properties byte, four dictionary bytes with the lowest first, and the size bytes as given.
// It comes to 13 bytes only when size holds eight.
bytes header(uint8_t properties, uint32_t dictionary, bytes const& size)
{
    bytes out{properties};
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(dictionary >> (8 * i)));
    out.insert(out.end(), size.begin(), size.end());
    return out;
}

bytes size_bytes(uint32_t size)
{
    return {
        uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24), 0, 0, 0, 0};
}

// Where the cursor stands each time payload_next_byte is entered.
struct cursor {
    uint32_t position, remaining;
};

// Runs read_payload_header on a simulated board from a known starting state and records the cursor
// at each entry to payload_next_byte. The same object can serve many headers, because
// read_header() resets the variables, the stack contents and the record before each call.
class header_board {
public:
    explicit header_board(test::fs::path const& elf) : board_(elf)
    {
        auto& m = board_.machine();
        // The hook sees the variables on entry, before that call moves the cursor. It captures
        // this, so the object must stay where it was built.
        m.on_arrival(board_.at("payload_next_byte"), [this](uint64_t) {
            auto const v = test::read_variables(board_.machine(), board_.symbols());
            arrivals_.push_back({v.position, v.remaining});
        });
    }

    test::loader_board& board() { return board_; }
    std::vector<cursor> const& arrivals() const { return arrivals_; }
    uint32_t start() const { return board_.at("payload_start"); }
    uint32_t end() const { return board_.at("payload_end"); }

    board::outcome read_header()
    {
        auto& m = board_.machine();
        uint32_t const block = board_.at("variable_block");
        // Eight words in block order: position and remaining, then lc, lp, pb and the workspace
        // word, then kernel_size at byte 24 and the load address at byte 28. The zeros in the
        // cursor make sure that the routine sets it up itself.
        m.write_words(block, {0, 0, kept, kept, kept, 0, 0, KERNEL_LOAD_ADDR});
        // Wipes what an earlier call left on the stack. Without this, stack_holds() could find
        // header bytes from the previous case.
        m.fill(block + VARIABLE_BLOCK_SIZE, board_.at("stack_top") - block - VARIABLE_BLOCK_SIZE,
               stack_pattern);
        arrivals_.clear();
        // For this call alone, writes are confined to the variable block and the stack above it.
        // The limit is lifted again before returning.
        m.allow_writes_only({{block, board_.at("stack_top")}});
        auto const outcome = board_.call("read_payload_header");
        m.allow_all_writes();
        return outcome;
    }

    // The five header bytes in a row somewhere below the caller's stack pointer.
    bool stack_holds(bytes const& five)
    {
        // The search runs from the end of the variable block up to the initial stack pointer, and
        // needs the five bytes next to each other and in order.
        uint32_t const low = board_.at("variable_block") + VARIABLE_BLOCK_SIZE;
        bytes const stack = board_.machine().read(low, board_.initial_sp() - low);
        return std::search(stack.begin(), stack.end(), five.begin(), five.end()) != stack.end();
    }

private:
    test::loader_board board_;
    std::vector<cursor> arrivals_;
};

// One header and the variables expected after it. kernel_size is expected for refused headers too,
// since the routine reads on through the size field.
struct header_case {
    std::string name;
    bytes header;
    bool ok;
    uint32_t lc, lp, pb; // `kept` where the routine must not write
    uint32_t kernel_size;
};

TEST(read_payload_header, header_table)
{
    std::vector<header_case> const cases = {
        {"properties 224", header(224, 1 << 16, size_bytes(1000)), true, 8, 4, 4, 1000},
        {"properties 225", header(225, 1 << 16, size_bytes(1000)), false, kept, kept, kept, 1000},
        {"properties 255", header(255, 1 << 16, size_bytes(77)), false, kept, kept, kept, 77},
        {"properties 0", header(0, 1 << 16, size_bytes(1)), true, 0, 0, 0, 1},
        {"properties 8", header(8, 1 << 16, size_bytes(1)), true, 8, 0, 0, 1},
        {"properties 9", header(9, 1 << 16, size_bytes(1)), true, 0, 1, 0, 1},
        {"properties 44", header(44, 1 << 16, size_bytes(1)), true, 8, 4, 0, 1},
        {"properties 45", header(45, 1 << 16, size_bytes(1)), true, 0, 0, 1, 1},
        {"properties 0x6D", header(0x6d, 1 << 16, size_bytes(1)), true, 1, 2, 2, 1},
        {"size bytes in order", header(0x5d, 1 << 16, size_bytes(0x12345678)), true, 3, 0, 2,
         0x12345678},
        {"size all ones", header(0x5d, 1 << 16, bytes(8, 0xff)), true, 3, 0, 2, 0xffffffff},
        {"high half of the size", header(0x5d, 1 << 16, {5, 0, 0, 0, 1, 0, 0, 0}), true, 3, 0, 2,
         5},
        {"dictionary size 0", header(0x5d, 0, size_bytes(4096)), true, 3, 0, 2, 4096},
        {"dictionary size all ones", header(0x5d, 0xffffffff, size_bytes(4096)), true, 3, 0, 2,
         4096},
    };

    header_board b(thirteen_byte_image());
    ASSERT_EQ(b.end() - b.start(), payload_header_size);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        b.board().machine().write(b.start(), c.header.data(), c.header.size());
        auto const outcome = b.read_header();
        ASSERT_EQ(outcome.kind, board::stop_kind::returned) << outcome;
        EXPECT_EQ(outcome.v0, c.ok ? payload_ok : payload_bad_properties);

        auto const v = test::read_variables(b.board().machine(), b.board().symbols());
        EXPECT_EQ(v.lc, c.lc);
        EXPECT_EQ(v.lp, c.lp);
        EXPECT_EQ(v.pb, c.pb);
        EXPECT_EQ(v.kernel_size, c.kernel_size);
        EXPECT_EQ(v.position, b.end());
        EXPECT_EQ(v.remaining, 0u);
        EXPECT_EQ(v.workspace, 0u);
        EXPECT_EQ(v.kernel_load_addr, uint32_t(KERNEL_LOAD_ADDR));
        EXPECT_TRUE(b.stack_holds(bytes(c.header.begin(), c.header.begin() + 5)));
    }
}

// Thirteen calls over the header in order; before each one and after the
// last, position + remaining is payload_end.  On the build's own image, so
// the count left is that of a real stream.
TEST(read_payload_header, cursor_through_a_real_payload)
{
    header_board b(test::build_path("loader.linked.elf"));
    uint32_t const length = b.end() - b.start();
    ASSERT_GT(length, payload_header_size);
    bytes const head = b.board().machine().read(b.start(), payload_header_size);

    auto const outcome = b.read_header();
    ASSERT_EQ(outcome.kind, board::stop_kind::returned) << outcome;
    EXPECT_EQ(outcome.v0, payload_ok);

    ASSERT_EQ(b.arrivals().size(), size_t(payload_header_size));
    for (uint32_t i = 0; i < payload_header_size; ++i) {
        EXPECT_EQ(b.arrivals()[i].position, b.start() + i) << "call " << i;
        EXPECT_EQ(b.arrivals()[i].remaining, length - i) << "call " << i;
    }
    auto const v = test::read_variables(b.board().machine(), b.board().symbols());
    EXPECT_EQ(v.position, b.start() + payload_header_size);
    EXPECT_EQ(v.remaining, length - payload_header_size);
    EXPECT_EQ(v.kernel_size, uint32_t(head[5] | head[6] << 8 | head[7] << 16 | head[8] << 24));
    EXPECT_EQ(v.lc + 9 * v.lp + 45 * v.pb, head[0]);
}

} // namespace
