#include "lzma_decode.h"

#include "LzmaDec.h"
#include "payload.h"

static_assert(sizeof(CLzmaProb) == sizeof(uint32_t), "the workspace has 32-bit cells");

namespace {

constexpr uint32_t range_top = 1u << 24;
// remainLen once LzmaDec.c has read an end marker (its kMatchSpecLenStart).
constexpr unsigned end_marker_seen = 274;

// Cell offsets of the model as LzmaDec.c lays it out.
enum : uint32_t {
    is_match = 0,
    is_rep = 192,
    is_rep_g0 = 204,
    is_rep_g1 = 216,
    is_rep_g2 = 228,
    is_rep0_long = 240,
    pos_slot = 432,
    spec_pos = 688,
    align = 802,
    len_coder = 818,
    rep_len_coder = 1332,
    literal = lzma_base_cells,
};
enum : uint32_t { len_choice = 0, len_choice2 = 1, len_low = 2, len_mid = 130, len_high = 258 };

// Follows one symbol bit by bit over the bytes LzmaDec.c set aside, changing
// nothing, to learn whether the symbol itself ends within them.
struct symbol_walk {
    uint32_t range, code;
    const uint8_t* next;
    const uint8_t* end;
    const CLzmaProb* probs;
    bool short_of_input;

    bool normalise()
    {
        if (range >= range_top)
            return true;
        if (next == end) {
            short_of_input = true;
            return false;
        }
        range <<= 8;
        code = code << 8 | *next++;
        return true;
    }

    unsigned bit(uint32_t cell)
    {
        if (!normalise())
            return 0;
        uint32_t const bound = (range >> 11) * probs[cell];
        if (code < bound) {
            range = bound;
            return 0;
        }
        range -= bound;
        code -= bound;
        return 1;
    }

    void direct_bit()
    {
        if (!normalise())
            return;
        // The SDK's arithmetic, which differs from a plain compare once the
        // code register has grown past the range in a corrupt stream.
        range >>= 1;
        code -= range;
        code += range & (0 - (code >> 31));
    }

    // Forward and reverse trees read the same cells; only the value differs,
    // and only the forward ones' values matter here.
    unsigned tree(uint32_t base, unsigned bits)
    {
        unsigned i = 1;
        while (bits--)
            i = i * 2 + bit(base + i);
        return i;
    }

    unsigned length(uint32_t coder, unsigned pos_state)
    {
        if (!bit(coder + len_choice))
            return tree(coder + len_low + pos_state * 8, 3) - 8;
        if (!bit(coder + len_choice2))
            return tree(coder + len_mid + pos_state * 8, 3);
        return tree(coder + len_high, 8) - 256 + 16;
    }
};

// LzmaDec.c decodes a symbol near the end of the input only when the bytes
// left also cover the normalisation after it; when they do not, it writes
// nothing and asks for more.  Rule 2 keeps a symbol that ends within the
// input even if that normalisation then finds no byte: this returns how many
// bytes such a symbol writes, or 0 when the symbol runs out of input itself.
uint32_t stranded_symbol_bytes(const CLzmaDec& decoder)
{
    symbol_walk walk{decoder.range,   decoder.code,
                     decoder.tempBuf, decoder.tempBuf + decoder.tempBufSize,
                     decoder.probs,   false};
    unsigned const state = decoder.state;
    uint32_t const produced = decoder.processedPos;
    unsigned const pos_state = produced & ((1u << decoder.prop.pb) - 1);
    uint32_t bytes = 1;

    if (!walk.bit(is_match + state * 16 + pos_state)) {
        uint32_t base = literal;
        if (produced != 0)
            base += lzma_literal_cells *
                    (((produced & ((1u << decoder.prop.lp) - 1)) << decoder.prop.lc) +
                     (decoder.dic[decoder.dicPos - 1] >> (8 - decoder.prop.lc)));
        if (state < 7) {
            walk.tree(base, 8);
        } else {
            unsigned match_byte = decoder.dic[decoder.dicPos - decoder.reps[0]];
            unsigned offset = 0x100, symbol = 1;
            while (symbol < 0x100) {
                match_byte <<= 1;
                unsigned const match_bit = match_byte & offset;
                unsigned const b = walk.bit(base + offset + match_bit + symbol);
                symbol = symbol * 2 + b;
                offset &= b ? match_bit : ~match_bit;
            }
        }
    } else if (!walk.bit(is_rep + state)) {
        unsigned const len = walk.length(len_coder, pos_state);
        unsigned const slot = walk.tree(pos_slot + (len < 3 ? len : 3) * 64, 6) - 64;
        if (slot >= 4) {
            unsigned const footer = (slot >> 1) - 1;
            if (slot < 14) {
                walk.tree(spec_pos + ((2 | (slot & 1)) << footer) - slot - 1, footer);
            } else {
                for (unsigned n = footer - 4; n; --n)
                    walk.direct_bit();
                walk.tree(align, 4);
            }
        }
        bytes = len + 2;
    } else if (!walk.bit(is_rep_g0 + state)) {
        if (walk.bit(is_rep0_long + state * 16 + pos_state))
            bytes = walk.length(rep_len_coder, pos_state) + 2;
    } else {
        if (walk.bit(is_rep_g1 + state))
            walk.bit(is_rep_g2 + state);
        bytes = walk.length(rep_len_coder, pos_state) + 2;
    }
    return walk.short_of_input ? 0 : bytes;
}

} // namespace

uint32_t lzma_decode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t size,
                     uint32_t lc, uint32_t lp, uint32_t pb, uint32_t* workspace)
{
    uint32_t const cells = lzma_cells(lc, lp);
    for (uint32_t i = 0; i < cells; ++i)
        workspace[i] = lzma_cell_init;

    if (length < lzma_start_bytes) // rule 1
        return payload_data_error;

    // Set up by hand rather than through LzmaDec_Allocate/LzmaDec_Init: the
    // workspace is the model, already filled; the kernel area is the whole
    // dictionary; and a dictionary size the stream never reaches leaves the
    // bytes produced as the only bound on a distance (rule 4), whatever the
    // header says.
    CLzmaDec decoder;
    decoder.prop.lc = lc;
    decoder.prop.lp = lp;
    decoder.prop.pb = pb;
    decoder.prop.dicSize = 0xFFFFFFFF;
    decoder.probs = workspace;
    decoder.dic = output;
    decoder.dicBufSize = size;
    decoder.dicPos = 0;
    decoder.processedPos = 0;
    decoder.checkDicSize = 0;
    decoder.state = 0;
    decoder.reps[0] = decoder.reps[1] = decoder.reps[2] = decoder.reps[3] = 1;
    decoder.remainLen = 0;
    decoder.needInitState = 0;
    decoder.tempBufSize = 0;
    // Started here, not by the SDK, which refuses a nonzero first byte; the
    // first byte only ever leaves the 32-bit code register.
    decoder.needFlush = 0;
    decoder.range = 0xFFFFFFFF;
    decoder.code =
        uint32_t(input[1]) << 24 | uint32_t(input[2]) << 16 | uint32_t(input[3]) << 8 | input[4];

    SizeT left = length - lzma_start_bytes;
    ELzmaStatus status;
    // FINISH_ANY: once the kernel is out we stop without looking for a
    // marker (rule 5).
    SRes const result = LzmaDec_DecodeToDic(&decoder, size, input + lzma_start_bytes, &left,
                                            LZMA_FINISH_ANY, &status);
    // An end marker ends the stream whatever the code register holds
    // (rule 6); the SDK, wanting it 0, reports the others as errors.  A
    // distance or a repeat that rules 3 and 4 refuse never gets this far
    // into the state.
    if (decoder.remainLen == end_marker_seen)
        return payload_ok;
    if (result != SZ_OK)
        return payload_data_error;
    if (status != LZMA_STATUS_NEEDS_MORE_INPUT)
        return payload_ok;

    // Out of input (rule 2, or the closing test): the stream is bad either
    // way, but a symbol that ended within it still gets written.  One byte
    // more lets the SDK decode it and take the normalisation after it; the
    // limit stops it right there.
    if (uint32_t const bytes = stranded_symbol_bytes(decoder)) {
        SizeT const room = size - decoder.dicPos;
        Byte const pad = 0;
        SizeT one = 1;
        LzmaDec_DecodeToDic(&decoder, decoder.dicPos + (bytes < room ? bytes : room), &pad, &one,
                            LZMA_FINISH_ANY, &status);
    }
    return payload_data_error;
}
