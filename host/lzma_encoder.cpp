/*
 * Compresses a buffer with the LZMA SDK and lays out the result as one .lzma payload: the encoder
 * writes its properties at the front and the stream after the header, and the function fills in
 * the size between them.
 */
#include "host/lzma_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" {
#include "LzmaEnc.h"
}
#include "lzma_decode.h"

namespace host {

namespace {

void* allocate(void*, size_t size) { return std::malloc(size); }
void release(void*, void* address) { std::free(address); }

// The least the SDK takes.
constexpr uint32_t smallest_dictionary = 1 << 12;

} // namespace

std::vector<uint8_t> lzma_payload(std::vector<uint8_t> const& data, lzma_settings const& settings)
{
    CLzmaEncProps props;
    // Marks the fields as unset, so it must come before the assignments; what stays unset the SDK
    // derives from the level.
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.lc = int(settings.lc);
    props.lp = int(settings.lp);
    props.pb = int(settings.pb);
    props.fb = int(settings.nice_length);
    props.mc = settings.match_cycles;
    props.numThreads = 1;
    props.dictSize = settings.dictionary
                         ? settings.dictionary
                         : std::max<uint32_t>(uint32_t(data.size()), smallest_dictionary);
    props.reduceSize = uint32_t(data.size());

    // Room for data that does not shrink: 1,000,000 bytes of input leave 1,565,536 for the stream.
    // stream_size carries that capacity in and the written length out, to which the last resize
    // cuts the buffer.
    std::vector<uint8_t> payload(payload_header_size + data.size() + data.size() / 2 + (1 << 16));
    SizeT props_size = LZMA_PROPS_SIZE;
    SizeT stream_size = payload.size() - payload_header_size;
    ISzAlloc heap = {allocate, release};
    SRes const result =
        LzmaEncode(payload.data() + payload_header_size, &stream_size, data.data(), data.size(),
                   &props, payload.data(), &props_size, settings.end_marker, nullptr, &heap, &heap);
    if (result != SZ_OK || props_size != LZMA_PROPS_SIZE)
        throw error("LZMA encoder failed (error " + std::to_string(result) + ")");
    uint64_t const size = data.size();
    for (unsigned b = 0; b < 8; ++b)
        payload[payload_size_offset + b] = uint8_t(size >> (8 * b));
    payload.resize(payload_header_size + stream_size);
    return payload;
}

} // namespace host
