// The kernel decoder: LzmaDec.c of the LZMA SDK run over a stream read in
// place, straight into the output, with our own answers where the SDK's
// checks and ours differ.  No loader variable is touched, so the same code
// builds for this machine's tests and fuzzers.
#pragma once
#include <stdint.h>

// Sets the 1846 + (768 << (lc + lp)) cells of `workspace` to 0x400, then
// decodes `input` (a range-coded stream, from its first byte) into at most
// `size` bytes at `output`.  Returns payload_ok or payload_data_error.
uint32_t lzma_decode(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t size,
                     uint32_t lc, uint32_t lp, uint32_t pb, uint32_t* workspace);
