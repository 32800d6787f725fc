// The LZMA SDK's encoder, set up in one place: the build's payloads, the
// fuzzer's seeds and the tests' streams all come from here.
#pragma once

#include <cstdint>
#include <vector>

#include "host/error.h"

namespace host {

struct lzma_settings {
    // The build's defaults, chosen by measurement on a real kernel (the
    // README's benchmark).
    unsigned lc = 1, lp = 2, pb = 2;
    unsigned nice_length = 128;  // the SDK's fb
    unsigned match_cycles = 128; // the SDK's mc
    // 0: as large as the data (at least 4 KiB).  The loader decodes into the
    // kernel area itself, so a large dictionary costs it nothing.
    uint32_t dictionary = 0;
    bool end_marker = false;
};

// The .lzma layout the loader reads: properties byte, dictionary size, the
// data's real size as 8 bytes, then the stream.  Level 9, binary-tree match
// finder, one thread.  Throws host::error if the encoder fails.
std::vector<uint8_t> lzma_payload(std::vector<uint8_t> const& data,
                                  lzma_settings const& settings = {});

} // namespace host
