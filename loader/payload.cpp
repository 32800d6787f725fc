// The payload: its 13-byte .lzma header, read byte by byte through the
// cursor in the variable block, and the kernel decoded behind it.
#include "payload.h"

#include "lzma_decode.h"
#include "memory_map.h"

namespace {

constexpr uint32_t properties_per_pb = lzma_lc_values * lzma_lp_values;
constexpr uint32_t properties_per_lp = lzma_lc_values;

// Stores that must reach the variable block in the order written here.
inline void store(uint32_t& word, uint32_t value)
{
    *static_cast<volatile uint32_t*>(&word) = value;
}

} // namespace

// Kept out of line: the header reader calls it once per byte, and so may
// anyone who wants the bytes after the header.
extern "C" __attribute__((noinline)) uint32_t payload_next_byte()
{
    payload_cursor.remaining--;
    uint32_t const byte = *payload_cursor.position;
    payload_cursor.position++;
    return byte;
}

extern "C" uint32_t read_payload_header()
{
    payload_cursor.position = payload_start;
    payload_cursor.remaining = uint32_t(payload_end - payload_start);

    // Properties and dictionary size, on the stack: only the first is used.
    volatile uint8_t properties[5];
    for (auto& byte : properties)
        byte = uint8_t(payload_next_byte());

    uint32_t size = 0;
    for (unsigned shift = 0; shift < 32; shift += 8)
        size += payload_next_byte() << shift;
    kernel_size = size;

    // The high half of the decoded size: nothing the loader could hold.
    for (int i = 0; i < 4; ++i)
        payload_next_byte();

    uint32_t p = properties[0];
    if (p >= lzma_properties_limit)
        return payload_bad_properties;
    // Repeated subtraction: at most four rounds each, shorter than a divide.
    uint32_t pb = 0;
    while (p >= properties_per_pb) {
        p -= properties_per_pb;
        ++pb;
    }
    uint32_t lp = 0;
    while (p >= properties_per_lp) {
        p -= properties_per_lp;
        ++lp;
    }
    store(decoder_state.pb, pb);
    store(decoder_state.lp, lp);
    store(decoder_state.lc, p);
    return payload_ok;
}

extern "C" uint32_t decompress_kernel()
{
    // The workspace starts where the stack ends and runs as far as lc + lp need.
    decoder_state.workspace = decoder_workspace;
    return lzma_decode(payload_cursor.position, payload_cursor.remaining,
                       reinterpret_cast<uint8_t*>(kernel_load_addr), kernel_size, decoder_state.lc,
                       decoder_state.lp, decoder_state.pb, decoder_state.workspace);
}
