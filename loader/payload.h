// The payload: header reading and kernel decompression.
#pragma once
#include <stdint.h>

// Results are 32-bit words: 0 is success.
enum : uint32_t {
    payload_ok = 0,
    payload_bad_properties = 1,
    payload_data_error = 1,
};

extern "C" {
uint32_t payload_next_byte();
uint32_t read_payload_header();
uint32_t decompress_kernel();
}
