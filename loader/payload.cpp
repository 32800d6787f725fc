#include "memory_map.h"
#include "payload.h"
extern "C" uint32_t read_payload_header() { kernel_size = 1; return payload_ok; }
extern "C" uint32_t decompress_kernel() { return payload_ok; }
