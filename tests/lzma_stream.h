// Crafted LZMA streams for the decoder tests: a range encoder that writes
// exactly the symbols asked for, and a slow decoder written from the payload
// rules alone, to hold the loader's decoder against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lzma_stream {

using bytes = std::vector<uint8_t>;

// Writes symbols with the same adaptive model a decoder keeps, and knows the
// bytes a decoder produces for them.  Distances are counted from 1 for the
// byte written last.  Nothing is checked: a symbol a decoder must refuse
// (a distance past the bytes produced, a repeat before the first byte) is
// written all the same.  Normalises before each bit, as a decoder does, so
// range() is what the decoder holds right after the last symbol.
class writer {
public:
    writer(unsigned lc, unsigned lp, unsigned pb)
        : lc_(lc), lp_(lp), pb_(pb), probs_(1846 + (768u << (lc + lp)), 0x400)
    {}

    writer& literal(uint8_t byte)
    {
        bit(probs_[state_ * 16 + pos_state()], 0);
        uint32_t const position = uint32_t(produced_.size());
        uint8_t const previous = position ? produced_.back() : 0;
        uint16_t* probs = &probs_[1846 + 768 * (((position & ((1u << lp_) - 1)) << lc_) +
                                                (previous >> (8 - lc_)))];
        unsigned symbol = 1;
        if (state_ < 7) {
            for (int i = 7; i >= 0; --i) {
                unsigned const b = (byte >> i) & 1;
                bit(probs[symbol], b);
                symbol = symbol * 2 + b;
            }
        } else {
            // Matched: while the bits agree with the byte at rep0, they use
            // their own cells.
            unsigned const match_byte = reps_[0] <= position ? produced_[position - reps_[0]] : 0;
            bool agreeing = true;
            for (int i = 7; i >= 0; --i) {
                unsigned const b = (byte >> i) & 1;
                unsigned const m = (match_byte >> i) & 1;
                bit(probs[(agreeing ? 0x100 + (m << 8) : 0) + symbol], b);
                symbol = symbol * 2 + b;
                agreeing = agreeing && b == m;
            }
        }
        state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
        produced_.push_back(byte);
        return *this;
    }

    writer& literals(bytes const& data)
    {
        for (uint8_t byte : data)
            literal(byte);
        return *this;
    }

    writer& match(uint32_t distance, uint32_t length)
    {
        unsigned const posn = pos_state();
        bit(probs_[state_ * 16 + posn], 1);
        bit(probs_[192 + state_], 0);
        this->length(818, length);
        encode_distance(distance - 1, length);
        reps_[3] = reps_[2];
        reps_[2] = reps_[1];
        reps_[1] = reps_[0];
        reps_[0] = distance;
        state_ = state_ < 7 ? 7 : 10;
        copy(distance, length);
        return *this;
    }

    writer& short_rep()
    {
        unsigned const posn = pos_state();
        bit(probs_[state_ * 16 + posn], 1);
        bit(probs_[192 + state_], 1);
        bit(probs_[204 + state_], 0);
        bit(probs_[240 + state_ * 16 + posn], 0);
        state_ = state_ < 7 ? 9 : 11;
        copy(reps_[0], 1);
        return *this;
    }

    // index 0..3, length 2..273
    writer& rep(unsigned index, uint32_t length)
    {
        unsigned const posn = pos_state();
        bit(probs_[state_ * 16 + posn], 1);
        bit(probs_[192 + state_], 1);
        if (index == 0) {
            bit(probs_[204 + state_], 0);
            bit(probs_[240 + state_ * 16 + posn], 1);
        } else {
            bit(probs_[204 + state_], 1);
            if (index == 1) {
                bit(probs_[216 + state_], 0);
            } else {
                bit(probs_[216 + state_], 1);
                bit(probs_[228 + state_], index == 3);
            }
            uint32_t const distance = reps_[index];
            for (unsigned i = index; i > 0; --i)
                reps_[i] = reps_[i - 1];
            reps_[0] = distance;
        }
        this->length(1332, length);
        state_ = state_ < 7 ? 8 : 11;
        copy(reps_[0], length);
        return *this;
    }

    writer& end_marker()
    {
        bit(probs_[state_ * 16 + pos_state()], 1);
        bit(probs_[192 + state_], 0);
        length(818, 2);
        encode_distance(0xFFFFFFFF, 2);
        return *this;
    }

    // Bytes a decoder has read once through the symbols so far, the five
    // that start it included: a stream cut here ends right after them.
    size_t consumed() const { return 5 + normalisations_; }
    uint32_t range() const { return range_; }
    bool range_below_top() const { return range_ < (1u << 24); }
    bytes const& produced() const { return produced_; }

    // The whole stream, its first byte included; it ends with the closing
    // byte when range_below_top().
    bytes finish() const
    {
        writer last = *this;
        if (last.range_ < (1u << 24)) {
            last.range_ <<= 8;
            last.shift_low();
        }
        for (int i = 0; i < 5; ++i)
            last.shift_low();
        return last.out_;
    }

private:
    unsigned pos_state() const { return uint32_t(produced_.size()) & ((1u << pb_) - 1); }

    void normalise()
    {
        if (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
            ++normalisations_;
        }
    }

    // The top byte of low waits in cache_ (and 0xFF bytes after it in
    // pending_) until it is known whether a carry still reaches it.
    void shift_low()
    {
        if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            uint8_t const carry = uint8_t(low_ >> 32);
            uint8_t byte = cache_;
            do {
                out_.push_back(uint8_t(byte + carry));
                byte = 0xFF;
            } while (--pending_ != 0);
            cache_ = uint8_t(low_ >> 24);
        }
        ++pending_;
        low_ = (low_ & 0x00FFFFFF) << 8;
    }

    void bit(uint16_t& prob, unsigned value)
    {
        normalise();
        uint32_t const bound = (range_ >> 11) * prob;
        if (value == 0) {
            range_ = bound;
            prob = uint16_t(prob + ((2048 - prob) >> 5));
        } else {
            low_ += bound;
            range_ -= bound;
            prob = uint16_t(prob - (prob >> 5));
        }
    }

    void direct_bits(uint32_t value, unsigned count)
    {
        while (count--) {
            normalise();
            range_ >>= 1;
            if ((value >> count) & 1)
                low_ += range_;
        }
    }

    void tree(uint16_t* probs, unsigned bits, uint32_t value)
    {
        unsigned i = 1;
        while (bits--) {
            unsigned const b = (value >> bits) & 1;
            bit(probs[i], b);
            i = i * 2 + b;
        }
    }

    void reverse_tree(uint16_t* probs, unsigned bits, uint32_t value)
    {
        unsigned i = 1;
        for (unsigned n = 0; n < bits; ++n) {
            unsigned const b = (value >> n) & 1;
            bit(probs[i], b);
            i = i * 2 + b;
        }
    }

    void length(unsigned coder, uint32_t length)
    {
        uint16_t* probs = &probs_[coder];
        uint32_t const l = length - 2;
        unsigned const posn = pos_state();
        if (l < 8) {
            bit(probs[0], 0);
            tree(probs + 2 + posn * 8, 3, l);
        } else if (l < 16) {
            bit(probs[0], 1);
            bit(probs[1], 0);
            tree(probs + 130 + posn * 8, 3, l - 8);
        } else {
            bit(probs[0], 1);
            bit(probs[1], 1);
            tree(probs + 258, 8, l - 16);
        }
    }

    void encode_distance(uint32_t distance0, uint32_t length)
    {
        uint32_t const l = length - 2;
        uint16_t* slots = &probs_[432 + (l < 3 ? l : 3) * 64];
        unsigned slot = distance0;
        if (distance0 >= 4) {
            unsigned top = 31;
            while (!((distance0 >> top) & 1))
                --top;
            slot = 2 * top + ((distance0 >> (top - 1)) & 1);
        }
        tree(slots, 6, slot);
        if (slot < 4)
            return;
        unsigned const footer = (slot >> 1) - 1;
        uint32_t const base = (2 | (slot & 1)) << footer;
        uint32_t const rest = distance0 - base;
        if (slot < 14) {
            reverse_tree(&probs_[688 + base - slot - 1], footer, rest);
        } else {
            direct_bits(rest >> 4, footer - 4);
            reverse_tree(&probs_[802], 4, rest & 15);
        }
    }

    // What a decoder writes for a match: nothing past the bytes produced.
    void copy(uint32_t distance, uint32_t length)
    {
        if (distance > produced_.size())
            return;
        for (uint32_t i = 0; i < length; ++i)
            produced_.push_back(produced_[produced_.size() - distance]);
    }

    unsigned lc_, lp_, pb_;
    std::vector<uint16_t> probs_;
    unsigned state_ = 0;
    uint32_t reps_[4] = {1, 1, 1, 1};
    bytes produced_;

    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t pending_ = 1;
    size_t normalisations_ = 0;
    bytes out_;
};

// The .lzma header the loader reads: properties, dictionary size, size.
inline bytes header(unsigned lc, unsigned lp, unsigned pb, uint32_t dictionary, uint64_t size)
{
    bytes out{uint8_t(lc + 9 * lp + 45 * pb)};
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(dictionary >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(size >> (8 * i)));
    return out;
}

struct decoded {
    bool ok = false;
    bytes produced; // every byte written, in order
};

// The payload rules, followed one bit at a time: `stream` from its first
// byte, at most `size` bytes out.
decoded reference_decode(uint8_t const* stream, size_t length, uint32_t size, unsigned lc,
                         unsigned lp, unsigned pb);

} // namespace lzma_stream
