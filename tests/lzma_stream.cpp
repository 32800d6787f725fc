// The reference decoder: slow and plain, one rule at a time, sharing nothing
// with the loader's decoder or the LZMA SDK but the format itself.
#include "lzma_stream.h"

#include <algorithm>
#include <array>

namespace lzma_stream {

namespace {

// Any rule that ends decoding with a data error.
struct data_error {};

// Holds the arithmetic decoder's state: next_ is the index of the first unread byte, and both
// kinds of bit refill before they use range_, never after.
class range_reader {
public:
    range_reader(uint8_t const* stream, size_t length) : stream_(stream), length_(length)
    {
        if (length < 5)
            throw data_error{};
        // Five bytes through a 32-bit register: the first falls out.
        for (size_t i = 0; i < 5; ++i)
            code_ = code_ << 8 | stream[i];
        next_ = 5;
    }

    unsigned bit(uint16_t& probability)
    {
        refill();
        // At the start range_ >> 11 is 0x1FFFFF, and a fresh probability of 0x400 gives a bound of
        // 0x7FFFFC00, about half the range.
        uint32_t const bound = (range_ >> 11) * probability;
        if (code_ < bound) {
            range_ = bound;
            // A zero moves 1024 to 1056, a one moves it to 992. The shifts stop the value at 2017
            // and 31, so neither part of the range can become empty.
            probability = uint16_t(probability + ((2048 - probability) >> 5));
            return 0;
        }
        range_ -= bound;
        code_ -= bound;
        probability = uint16_t(probability - (probability >> 5));
        return 1;
    }

    // The format defines a direct bit by the sign of code - range.
    unsigned direct_bit()
    {
        refill();
        range_ >>= 1;
        code_ -= range_;
        // The sign is not the same test as code_ < range_ when code_ exceeds range_ by 0x80000000
        // or more, which a damaged stream can cause. With range_ halved to 0x40000000 and code_
        // 0x30000000, the sign is set, code_ is restored and the bit is 0.
        uint32_t const negative = code_ >> 31;
        if (negative)
            code_ += range_;
        return negative ^ 1;
    }

    // After the last symbol: the one normalisation still owed.
    bool close()
    {
        if (range_ >= top)
            return true;
        // Only the presence of the byte counts; it is not consumed, and further bytes after it are
        // accepted.
        return next_ < length_;
    }

private:
    static constexpr uint32_t top = 1u << 24;

    void refill()
    {
        if (range_ >= top)
            return;
        // Running out is an error only when a byte is needed, so a stream may end right after its
        // last symbol. One byte per refill is enough because a bit leaves range_ at 8192 * 31 or
        // more, above 1 << 16.
        if (next_ == length_)
            throw data_error{};
        range_ <<= 8;
        code_ = code_ << 8 | stream_[next_++];
    }

    uint8_t const* stream_;
    size_t length_;
    size_t next_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint32_t code_ = 0;
};

template <size_t bits>
struct bit_tree {
    // Cell 0 stays unused: the root is node 1 and the children of node n are 2n and 2n + 1.
    std::array<uint16_t, size_t(1) << bits> cells;
    bit_tree() { cells.fill(0x400); }

    uint32_t read(range_reader& in)
    {
        uint32_t node = 1;
        for (size_t i = 0; i < bits; ++i)
            node = node * 2 + in.bit(cells[node]);
        // Removes the leading one that marks the depth: with three bits 1, 0, 1 the node goes 1,
        // 3, 6, 13, and 13 - 8 is 5.
        return node - (uint32_t(1) << bits);
    }

    // Least significant bit first.
    uint32_t read_reverse(range_reader& in)
    {
        uint32_t node = 1, value = 0;
        for (size_t i = 0; i < bits; ++i) {
            unsigned const b = in.bit(cells[node]);
            node = node * 2 + b;
            // The tree is walked as in read, only the value is assembled the other way round: bits
            // 1, 1, 0 give 3 here and 6 there.
            value |= b << i;
        }
        return value;
    }
};

// Lengths 2 to 9 come from low, 10 to 17 from mid and 18 to 273 from high, which is shared by all
// position states.
struct length_model {
    uint16_t choice = 0x400, choice2 = 0x400;
    bit_tree<3> low[16], mid[16];
    bit_tree<8> high;

    uint32_t read(range_reader& in, unsigned pos_state)
    {
        if (!in.bit(choice))
            return 2 + low[pos_state].read(in);
        if (!in.bit(choice2))
            return 10 + mid[pos_state].read(in);
        return 18 + high.read(in);
    }
};

struct model {
    uint16_t is_match[12][16], is_rep[12], is_rep_g0[12], is_rep_g1[12], is_rep_g2[12],
        is_rep0_long[12][16];
    bit_tree<6> slot[4];
    // Reverse trees for slots 4..13, each as wide as its footer bits.
    std::vector<uint16_t> special[14];
    bit_tree<4> align;
    length_model match_length, rep_length;
    std::vector<std::array<uint16_t, 0x300>> literal;

    // Each literal row has 0x300 cells: 0x100 for plain bits and 0x200 for bits read against a
    // match byte. The arrays have no initial values, so each one must be filled here.
    model(unsigned lc, unsigned lp) : literal(size_t(1) << (lc + lp))
    {
        for (auto* cells : {&is_match[0][0], &is_rep0_long[0][0]})
            std::fill(cells, cells + 12 * 16, 0x400);
        for (auto* cells : {is_rep, is_rep_g0, is_rep_g1, is_rep_g2})
            std::fill(cells, cells + 12, 0x400);
        // Slot 4 has one footer bit and gets 2 cells, slot 13 has five and gets 32. Entries 0 to 3
        // stay empty because those slots are complete distances.
        for (unsigned s = 4; s < 14; ++s)
            special[s].assign(size_t(1) << ((s >> 1) - 1), 0x400);
        for (auto& cells : literal)
            cells.fill(0x400);
    }
};

uint32_t read_special(range_reader& in, std::vector<uint16_t>& cells, unsigned bits)
{
    uint32_t node = 1, value = 0;
    for (unsigned i = 0; i < bits; ++i) {
        unsigned const b = in.bit(cells[node]);
        node = node * 2 + b;
        value |= b << i;
    }
    return value;
}

// The distance of a new match, from 0; all ones is the end marker.
uint32_t read_distance(range_reader& in, model& m, uint32_t length)
{
    // Lengths 2, 3 and 4 have a slot tree each; all longer ones share the fourth.
    uint32_t const slot = m.slot[length < 5 ? length - 2 : 3].read(in);
    if (slot < 4)
        return slot;
    unsigned const footer = (slot >> 1) - 1;
    // Slot 10 has 4 footer bits and base 32, covering 32 to 47. Slot 63 has base 0xC0000000 and 30
    // footer bits, 26 direct and 4 aligned, so all ones give the end marker.
    uint32_t const base = (2 | (slot & 1)) << footer;
    if (slot < 14)
        return base + read_special(in, m.special[slot], footer);
    uint32_t high = 0;
    for (unsigned i = 0; i < footer - 4; ++i)
        high = high << 1 | in.direct_bit();
    return base + (high << 4) + m.align.read_reverse(in);
}

} // namespace

// Bytes produced before an error stay in the result with ok false. The model needs pb of at most 4
// for its 16 position states, and lc of at most 8 for the shift of the previous byte.
decoded reference_decode(uint8_t const* stream, size_t length, uint32_t size, unsigned lc,
                         unsigned lp, unsigned pb)
{
    decoded result;
    bytes& out = result.produced;
    try {
        range_reader in(stream, length);
        model m(lc, lp);
        unsigned state = 0;
        uint32_t rep[4] = {1, 1, 1, 1};
        bool marker = false;

        while (out.size() < size && !marker) {
            uint32_t const position = uint32_t(out.size());
            unsigned const pos_state = position & ((1u << pb) - 1);

            if (!in.bit(m.is_match[state][pos_state])) {
                uint8_t const previous = position ? out.back() : 0;
                // With lc 3, lp 0 and a previous byte of 0x61, the row is 0x61 >> 5, which is 3.
                auto& cells =
                    m.literal[((position & ((1u << lp) - 1)) << lc) + (previous >> (8 - lc))];
                uint32_t symbol = 1;
                // States from 7 up follow a match or repeat, so rep[0] already lies within the
                // output.
                if (state >= 7) {
                    uint32_t match_byte = out[position - rep[0]];
                    while (symbol < 0x100) {
                        unsigned const match_bit = (match_byte >> 7) & 1;
                        match_byte <<= 1;
                        // A match bit of 1 at symbol 1 uses cell 0x201. After the first bit that
                        // differs, the loop below finishes the byte with the plain cells.
                        unsigned const b = in.bit(cells[((1 + match_bit) << 8) + symbol]);
                        symbol = symbol * 2 + b;
                        if (b != match_bit)
                            break;
                    }
                }
                while (symbol < 0x100)
                    symbol = symbol * 2 + in.bit(cells[symbol]);
                out.push_back(uint8_t(symbol));
                state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
                continue;
            }

            uint32_t distance, count;
            if (!in.bit(m.is_rep[state])) {
                count = m.match_length.read(in, pos_state);
                uint32_t const distance0 = read_distance(in, m, count);
                // Must be tested before the increment, which would wrap to distance 0 and pass the
                // range check further down.
                if (distance0 == 0xFFFFFFFF) {
                    marker = true;
                    continue;
                }
                distance = distance0 + 1;
                rep[3] = rep[2];
                rep[2] = rep[1];
                rep[1] = rep[0];
                rep[0] = distance;
                state = state < 7 ? 7 : 10;
            } else if (!in.bit(m.is_rep_g0[state])) {
                if (!in.bit(m.is_rep0_long[state][pos_state])) {
                    // An empty output is the only case to refuse: rep[0] is either the initial 1
                    // or a distance checked earlier, and the output never shrinks.
                    if (out.empty())
                        throw data_error{};
                    out.push_back(out[position - rep[0]]);
                    state = state < 7 ? 9 : 11;
                    continue;
                }
                distance = rep[0];
                count = m.rep_length.read(in, pos_state);
                state = state < 7 ? 8 : 11;
            } else {
                unsigned index = 1;
                if (in.bit(m.is_rep_g1[state]))
                    index = in.bit(m.is_rep_g2[state]) ? 3 : 2;
                // Saved before the shift overwrites it: index 2 turns a, b, c, d into c, a, b, d.
                distance = rep[index];
                for (unsigned i = index; i > 0; --i)
                    rep[i] = rep[i - 1];
                rep[0] = distance;
                count = m.rep_length.read(in, pos_state);
                state = state < 7 ? 8 : 11;
            }
            if (distance > out.size())
                throw data_error{};
            // Bytes are appended singly because source and destination may overlap: distance 1
            // repeats the last byte. A match that runs past size is cut there without an error.
            for (uint32_t i = 0; i < count && out.size() < size; ++i)
                out.push_back(out[out.size() - distance]);
        }
        // Reached at the full size or at the marker. With size 0 no symbol is read, and the
        // untouched range makes this true.
        result.ok = in.close();
    } catch (data_error const&) {
        result.ok = false;
    }
    return result;
}

} // namespace lzma_stream
