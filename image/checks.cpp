/*
 * Decides whether a kernel or an .lzma payload may go into the image, and throws check_failed with
 * the path and the reason if not. check_kernel covers a raw kernel. A ready payload goes first
 * through check_payload_header, whose result feeds check_payload_stream; that one runs the
 * loader's own decoder on the host and finds where the stream ends by repeated trials.
 * check_copied_span holds the finished image to the same KERNEL_SIZE_MAX. Known wrong formats are
 * recognised before the size limit is applied, so the message names the real mistake.
 */
#include "checks.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "host/elf_file.h"
#include "lzma_decode.h"
#include "memory_map.h"
#include "payload.h"

namespace image {

namespace {

namespace fs = std::filesystem;

std::string const kernel_area_limit = "the most that fits between " + address(KERNEL_LOAD_ADDR) +
                                      " and the loader at " + address(LINK_BASE);
std::string const objcopy = CROSS_PREFIX "objcopy -O binary";

[[noreturn]] void refuse(fs::path const& path, std::string const& fault)
{
    throw check_failed(path.string() + ": " + fault);
}

uint32_t u32(bytes const& data, size_t at)
{
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
}

bool begins_with(bytes const& data, std::initializer_list<uint8_t> mark)
{
    return data.size() >= mark.size() && std::equal(mark.begin(), mark.end(), data.begin());
}

// The classic .lzma header as encoders write it: a properties byte, a
// dictionary size of 2^n or 3 * 2^n, and a stream that starts with a zero.
// A raw kernel's first bytes are code, which almost never look like this.
std::string lzma_layout_fault(bytes const& data)
{
    // Both callers have made sure of a full header by now, which the reads of bytes 0 to 4 need.
    // An empty result means that the layout fits.
    if (data[0] >= lzma_properties_limit)
        return "its first byte, " + std::to_string(data[0]) + ", is no LZMA properties byte";
    uint32_t const dictionary = u32(data, 1);
    uint32_t odd = dictionary;
    // Halving leaves 1 for 2^n and 3 for 3 * 2^n: 12,582,912 ends at 3 and passes, 20,480 ends at
    // 5 and is refused. The test for zero stops the loop on a dictionary size of 0, which is
    // refused as well.
    while (odd != 0 && odd % 2 == 0)
        odd /= 2;
    if (odd != 1 && odd != 3)
        return "its dictionary size, " + std::to_string(dictionary) +
               ", is none that an LZMA encoder writes";
    if (data.size() > payload_header_size && data[payload_header_size] != 0)
        return "its stream does not begin with the zero byte every LZMA encoder writes";
    return {};
}

// Marks of the formats a kernel often arrives in by mistake, with the way
// to the raw binary.
struct format {
    char const* name;
    char const* unpack; // a command that gives the contents, or null
};

std::optional<format> wrapped_format(bytes const& data)
{
    if (begins_with(data, {0x1F, 0x8B}))
        return format{"a gzip file", "gzip -dc"};
    if (begins_with(data, {0xFD, '7', 'z', 'X', 'Z', 0x00}))
        return format{"an xz file", "xz -dc"};
    // The three letters alone could begin a plain text, so the block-size digit that follows them
    // must be there too.
    if (begins_with(data, {'B', 'Z', 'h'}) && data.size() > 3 && data[3] >= '1' && data[3] <= '9')
        return format{"a bzip2 file", "bzip2 -dc"};
    if (begins_with(data, {0x28, 0xB5, 0x2F, 0xFD}))
        return format{"a zstd file", "zstd -dc"};
    if (begins_with(data, {0x04, 0x22, 0x4D, 0x18}) || begins_with(data, {0x02, 0x21, 0x4C, 0x18}))
        return format{"an LZ4 file", "lz4 -dc"};
    if (begins_with(data, {0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}))
        return format{"an LZO (lzop) file", "lzop -dc"};
    if (begins_with(data, {0x27, 0x05, 0x19, 0x56}))
        return format{"a U-Boot image (uImage)", nullptr};
    if (begins_with(data, {0xD0, 0x0D, 0xFE, 0xED}))
        return format{"a flattened device tree (DTB)", nullptr};
    return std::nullopt;
}

// One line on what an ELF file is and how to get the raw kernel from it.
std::string elf_fault(fs::path const& path, bytes const& data)
{
    // Class and byte order are tested before parsing, since elf_file would reject both and the
    // message would call the file damaged.
    if (data.size() <= EI_DATA || data[EI_CLASS] != ELFCLASS32)
        return "a 64-bit ELF file, not a kernel for this 32-bit MIPS board";
    if (data[EI_DATA] != ELFDATA2LSB)
        return "a big-endian ELF file, not a kernel for this little-endian MIPS board";
    std::optional<host::elf_file> parsed;
    try {
        parsed.emplace(data);
    } catch (host::error const& e) {
        return std::string("a damaged ELF file (") + e.what() + "), not a kernel";
    }
    host::elf_file const& elf = *parsed;
    if (elf.machine() != EM_MIPS)
        return "an ELF file for machine " + std::to_string(elf.machine()) + ", not a MIPS kernel";
    if (elf.type() != ET_EXEC)
        return "an ELF file of type " + std::to_string(elf.type()) +
               ", not a linked kernel; link it for " + address(KERNEL_LOAD_ADDR) +
               " and convert it with " + objcopy;
    // Where its code starts: the lowest executable section, or segment when
    // the file has no sections.
    std::optional<uint32_t> linked_at;
    // value_or makes the first match its own candidate, so the minimum needs no start value: code
    // at 0x2000 and then at 0x1000 gives 0x1000. Empty and unloaded sections do not count.
    for (auto const& s : elf.sections())
        if ((s.flags & SHF_ALLOC) && (s.flags & SHF_EXECINSTR) && s.size != 0)
            linked_at = std::min(linked_at.value_or(s.address), s.address);
    // Also reached when sections exist but none of them holds loaded code.
    if (!linked_at)
        for (auto const& s : elf.segments())
            if (s.type == PT_LOAD && (s.flags & PF_X) && s.memory_size != 0)
                linked_at = std::min(linked_at.value_or(s.vaddr), s.vaddr);
    if (!linked_at)
        return "an ELF file with no code to load, not a kernel";
    if (*linked_at != KERNEL_LOAD_ADDR)
        return "an ELF file linked at " + address(*linked_at) +
               ", but the kernel must be built for " + address(KERNEL_LOAD_ADDR) +
               "; rebuild it for that address, then convert it with " + objcopy +
               " and give the binary with -DKERNEL";
    return "an ELF file, not a raw kernel binary; convert it with " + objcopy + " " +
           path.string() + " " + path.string() + ".bin and give that with -DKERNEL";
}

// The loader's own decoder run on the host, as a yes or no for a prefix of
// the stream and an output limit; everything the check says is learned
// from those answers.
class trial_decoder {
public:
    // Needs a payload of at least payload_header_size bytes. The workspace is sized once for lc
    // and lp and reused by every trial.
    trial_decoder(bytes const& payload, uint32_t lc, uint32_t lp, uint32_t pb)
        : stream_(payload.begin() + payload_header_size, payload.end()), lc_(lc), lp_(lp), pb_(pb),
          workspace_(lzma_cells(lc, lp))
    {}

    uint32_t length() const { return uint32_t(stream_.size()); }

    // Success under the loader's rules with `length` stream bytes and at
    // most `limit` bytes out.
    bool ok(uint32_t length, uint32_t limit, uint8_t fill = 0)
    {
        // Each trial refills the buffer to exactly the limit, so bytes the decoder left alone
        // still hold the fill, which produced() depends on.
        output_.assign(limit, fill);
        return lzma_decode(stream_.data(), length, output_.data(), limit, lc_, lp_, pb_,
                           workspace_.data()) == payload_ok;
    }

    // The bytes a successful decoding wrote: all of them, unless an end
    // marker came first.  Bytes go out in order, so two fills tell.
    uint32_t produced(uint32_t length, uint32_t limit)
    {
        // Meaningful only when ok(length, limit) succeeds. A last byte other than 0x00 was
        // written, so everything was. Otherwise the second run settles it: with limit 4 and output
        // AB 00, the buffers end as AB 00 00 00 and AB 00 FF FF and first differ at 2. A decoded
        // zero at the very end leaves no difference and gives the limit.
        ok(length, limit, 0x00);
        if (limit == 0 || output_[limit - 1] != 0x00)
            return limit;
        bytes const zeros = output_;
        ok(length, limit, 0xFF);
        return uint32_t(std::mismatch(zeros.begin(), zeros.end(), output_.begin()).first -
                        zeros.begin());
    }

    // The fewest stream bytes with which decoding to `limit` succeeds: where
    // the stream for those bytes ends, its closing byte included.
    uint32_t consumed(uint32_t limit)
    {
        // Bisection, which relies on surplus input not turning a success into a failure. With 10
        // stream bytes of which 7 are needed, the middles 5, 8, 7 and 6 close in on 7. The caller
        // must know that the whole stream decodes to this limit.
        uint32_t low = 0, high = length(); // ok(high, limit) holds
        while (low < high) {
            uint32_t const middle = low + (high - low) / 2;
            if (ok(middle, limit))
                high = middle;
            else
                low = middle + 1;
        }
        return high;
    }

    // The largest limit below `high` to which the whole stream decodes.
    uint32_t reached(uint32_t high)
    {
        // high is a limit that fails and low one that works, until they are neighbours: from 8,
        // with 5 bytes decodable, the trials 4, 6 and 5 leave low at 5. Limit 0 is taken to work
        // without a trial.
        uint32_t low = 0; // ok(length(), low) holds once the stream can start
        while (low + 1 < high) {
            uint32_t const middle = low + (high - low) / 2;
            if (ok(length(), middle))
                low = middle;
            else
                high = middle;
        }
        return low;
    }

    // Whether a stream that fails at `limit` would go on with more input.
    bool short_of_input(uint32_t limit)
    {
        // The stream is extended with zeros for one trial and then put back, since length() and
        // later trials go by its size.
        bytes const saved = stream_;
        stream_.resize(stream_.size() + 4096, 0);
        bool const more = ok(length(), limit);
        stream_ = saved;
        return more;
    }

private:
    bytes stream_;
    uint32_t lc_, lp_, pb_;
    std::vector<uint32_t> workspace_;
    bytes output_;
};

std::string offset(uint32_t stream_offset)
{
    return "byte " + std::to_string(payload_header_size + stream_offset) + " of the file";
}

} // namespace

// The header must be the one check_payload_header returned for this payload: its checks guarantee
// the full header that trial_decoder skips and a size of at least 1.
void check_payload_stream(fs::path const& path, bytes const& payload, payload_header const& header)
{
    trial_decoder decoder(payload, header.lc, header.lp, header.pb);
    uint32_t const size = header.kernel_size, length = decoder.length();
    std::string const announced = " of the " + std::to_string(size) + " bytes the header announces";
    if (length < lzma_start_bytes)
        refuse(path, "its stream holds " + std::to_string(length) + " bytes, fewer than the " +
                         std::to_string(lzma_start_bytes) + " that start the range decoder");
    if (!decoder.ok(length, size)) {
        uint32_t const reached = decoder.reached(size);
        uint32_t const at = decoder.consumed(reached);
        // One byte beyond the last good one is enough to tell: if it decodes once zeros follow,
        // input was missing; if not, the symbol itself is taken as bad.
        if (decoder.short_of_input(reached + 1))
            refuse(path, "the stream is cut short: the file's " + std::to_string(payload.size()) +
                             " bytes end after " + std::to_string(reached) + announced);
        refuse(path, "the stream is damaged: decoding fails in the symbol at " + offset(at) +
                         ", after " + std::to_string(reached) + announced);
    }
    // The decoder also succeeds at an end marker, so success alone does not prove the announced
    // size.
    if (uint32_t const produced = decoder.produced(length, size); produced < size)
        refuse(path, "the stream's end marker comes after " + std::to_string(produced) +
                         " bytes (at " + offset(decoder.consumed(size)) +
                         "), but the header announces " + std::to_string(size) +
                         ": the header must hold the kernel's real size");
    // If the stream fails without its last byte, that byte was needed and nothing trails it.
    if (!decoder.ok(length - 1, size))
        return; // every byte taken
    // Bytes left over: only one end marker may follow the kernel.
    bool const one_more = decoder.ok(length, size + 1);
    bool const marker = one_more && decoder.produced(length, size + 1) == size;
    if (marker && !decoder.ok(length - 1, size + 1))
        return;
    // The end includes the marker when there is one: a 120-byte stream that ends at 113 leaves 7
    // bytes to report.
    uint32_t const end = decoder.consumed(marker ? size + 1 : size);
    if (one_more && !marker)
        refuse(path, "the kernel is longer than the header says: the stream goes on after the " +
                         std::to_string(size) + " bytes it announces, from " + offset(end) +
                         "; the header must hold the kernel's real size");
    refuse(path, std::to_string(length - end) + " bytes follow the end of the stream at " +
                     offset(end) + ": the payload must end with its stream");
}

// Pads to eight digits, so 4096 becomes 0x00001000; with the terminating NUL that takes 11 of the
// 16 characters.
std::string address(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void check_kernel(fs::path const& path, bytes const& kernel)
{
    if (kernel.empty())
        refuse(path, "kernel is empty; give the raw kernel binary, linked for " +
                         address(KERNEL_LOAD_ADDR));
    if (host::is_elf(kernel))
        refuse(path, elf_fault(path, kernel));
    if (auto const f = wrapped_format(kernel))
        refuse(path,
               std::string(f->name) + ", not a raw kernel binary; " +
                   (f->unpack ? "decompress it (" + std::string(f->unpack) + " " + path.string() +
                                    " > kernel.bin) and give the result "
                                    "with -DKERNEL"
                              : "give the raw kernel binary with -DKERNEL"));
    if (kernel.size() >= payload_header_size && lzma_layout_fault(kernel).empty())
        refuse(path, "an .lzma file, not a raw kernel binary; an .lzma payload goes in unchanged "
                     "with -DPAYLOAD=" +
                         path.string() + " (and -DKERNEL= to clear this one)");
    if (kernel.size() > KERNEL_SIZE_MAX)
        refuse(path, "kernel is " + std::to_string(kernel.size()) + " bytes, above " +
                         std::to_string(KERNEL_SIZE_MAX) + ", " + kernel_area_limit);
}

payload_header check_payload_header(fs::path const& path, bytes const& payload)
{
    if (payload.empty())
        refuse(path, "payload is empty");
    if (host::is_elf(payload))
        refuse(path, "an ELF file, not an .lzma payload; a kernel goes in with -DKERNEL as a raw "
                     "binary (" +
                         objcopy + ")");
    if (auto const f = wrapped_format(payload))
        refuse(path, std::string(f->name) + ", not an .lzma payload; " +
                         (f->unpack ? "decompress it (" + std::string(f->unpack) +
                                          ") and give the raw kernel with -DKERNEL"
                                    : "give the raw kernel binary with -DKERNEL"));
    if (payload.size() < payload_header_size)
        refuse(path, "payload is " + std::to_string(payload.size()) + " bytes, shorter than the " +
                         std::to_string(payload_header_size) + "-byte LZMA header");
    if (std::string const fault = lzma_layout_fault(payload); !fault.empty())
        refuse(path, "not an .lzma payload (" + fault +
                         "); a raw kernel binary goes in with "
                         "-DKERNEL=" +
                         path.string());
    uint64_t size = 0;
    // The size is stored low byte first, so the loop starts from the highest: 00 10 followed by
    // six zero bytes gives 4096.
    for (int i = 7; i >= 0; --i)
        size = size << 8 | payload[payload_size_offset + i];
    // Tested before the size limit, which would catch this value too but report only a huge
    // number.
    if (size == ~uint64_t(0))
        refuse(path, "decoded size is unknown (all ones); the loader needs the kernel's real "
                     "size in the header: build from the raw kernel with -DKERNEL=<file>, or "
                     "compress a file (not a pipe) with lzma_alone e");
    if (size == 0)
        refuse(path, "decoded size is 0");
    if (size > KERNEL_SIZE_MAX)
        refuse(path, "decoded size " + std::to_string(size) + " bytes is above " +
                         std::to_string(KERNEL_SIZE_MAX) + ", " + kernel_area_limit);
    // The layout check has already held the first byte below lzma_properties_limit, and the size
    // limit comes before the narrowing to 32 bits.
    lzma_properties const p = lzma_split_properties(payload[0]);
    return {p.lc, p.lp, p.pb, uint32_t(size)};
}

// image_size serves the message only; the span decides, and one of exactly KERNEL_SIZE_MAX passes.
void check_copied_span(fs::path const& payload_path, uint32_t image_size, uint32_t span)
{
    if (span > KERNEL_SIZE_MAX)
        refuse(payload_path, "image of " + std::to_string(image_size) +
                                 " bytes is too long: its copied span of " + std::to_string(span) +
                                 " bytes, loaded at " + address(KERNEL_LOAD_ADDR) +
                                 ", would reach past the loader's link address " +
                                 address(LINK_BASE) + " (at most " +
                                 std::to_string(KERNEL_SIZE_MAX) + " bytes)");
}

} // namespace image
