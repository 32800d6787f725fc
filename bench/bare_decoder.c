/* The LZMA SDK's own one-call decoder, built with the loader's flags: the
 * baseline a boot is measured against.  The board calls bare_decode
 * directly; nothing runs before it, so there is no start-up code and no
 * variable outside the stack. */
#include <stdint.h>

#include "LzmaDec.h"

/* Placed by bare_decoder.ld, clear of the kernel area and of each other. */
extern unsigned char bare_heap[];

/* The SDK hands the allocator back to each call, so its state rides along. */
struct bump_allocator {
    ISzAlloc calls;
    unsigned char* next;
};

static void* bump_alloc(void* self, size_t size)
{
    struct bump_allocator* heap = self;
    void* block = heap->next;
    heap->next += (size + 7) & ~(size_t)7;
    return block;
}

static void bump_free(void* self, void* block)
{
    (void)self;
    (void)block;
}

/* Decodes a payload in the .lzma layout (13-byte header, then the stream)
 * into dest; returns the bytes written, or minus the SDK's error code. */
int32_t bare_decode(Byte* dest, uint32_t dest_size, const Byte* payload, uint32_t payload_size)
{
    struct bump_allocator heap = {{bump_alloc, bump_free}, bare_heap};
    SizeT dest_length = dest_size;
    SizeT source_length = payload_size - (LZMA_PROPS_SIZE + 8);
    ELzmaStatus status;
    SRes result;
    if (payload_size < LZMA_PROPS_SIZE + 8)
        return -SZ_ERROR_INPUT_EOF;
    result = LzmaDecode(dest, &dest_length, payload + LZMA_PROPS_SIZE + 8, &source_length, payload,
                        LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &heap.calls);
    return result == SZ_OK ? (int32_t)dest_length : -result;
}
