// The kernel decoder: LzmaDec.c of the LZMA SDK run over a stream read in
// place, straight into the output, with our own answers where the SDK's
// checks and ours differ.  No loader variable is touched, so the same code
// builds for this machine's tests, the fuzzer and the image build's check
// of a payload.
#pragma once
#include <stdint.h>

// The payload's .lzma header: the properties byte, a 4-byte dictionary size
// and an 8-byte decoded size, then the range-coded stream.
constexpr uint32_t payload_header_size = 13;
constexpr uint32_t payload_size_offset = 5;
// The properties byte is lc + 9 * lp + 45 * pb, with lc < 9, lp < 5, pb < 5.
constexpr uint32_t lzma_lc_values = 9, lzma_lp_values = 5, lzma_pb_values = 5;
constexpr uint32_t lzma_properties_limit = lzma_lc_values * lzma_lp_values * lzma_pb_values;

struct lzma_properties {
    uint32_t lc, lp, pb;
};
// For the host side; the loader splits the byte its own way.
constexpr lzma_properties lzma_split_properties(uint32_t properties)
{
    return {properties % lzma_lc_values, properties / lzma_lc_values % lzma_lp_values,
            properties / (lzma_lc_values * lzma_lp_values)};
}

// The range decoder starts from this many stream bytes.
constexpr uint32_t lzma_start_bytes = 5;

// The probability model: base cells, then a block per literal context,
// each cell starting at one half in 11-bit terms.
constexpr uint32_t lzma_base_cells = 1846;
constexpr uint32_t lzma_literal_cells = 768;
constexpr uint32_t lzma_cell_init = 0x400;
constexpr uint32_t lzma_cells(uint32_t lc, uint32_t lp)
{
    return lzma_base_cells + (lzma_literal_cells << (lc + lp));
}

// The outcome rules.  Decoding runs symbol by symbol, and the first of these
// that it meets ends it:
//  1. fewer than 5 stream bytes for the range decoder's start (also when
//     `size` is 0): data error;
//  2. before a bit (a probability-coded one or a direct one alike) the range
//     is below 2^24 and no byte is left for the normalisation: data error;
//  3. a short repeat before any byte has been produced: data error;
//  4. a match or repeat whose distance, counted from 1 for the byte written
//     last, exceeds the bytes produced so far: data error;
//  5. `size` bytes are out (a match running past the limit is cut there):
//     the closing test decides;
//  6. an end marker before `size` bytes: the closing test decides, and the
//     bytes produced stay.
// The closing test: range at or above 2^24, success; below it, success if
// one more byte is there to take, data error if not.
// Not tested: the stream's first byte, the header's dictionary size (any
// distance up to the bytes produced is valid), whether an end marker follows
// at `size`, and whatever follows the last byte taken.
//
// Sets the lzma_cells(lc, lp) cells of `workspace` to lzma_cell_init, then
// decodes `input` (the stream, from its first byte) into at most `size`
// bytes at `output`.  Returns payload_ok or payload_data_error.
uint32_t lzma_decode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t size,
                     uint32_t lc, uint32_t lp, uint32_t pb, uint32_t* workspace);
