// Host step of the image build: checks a payload, links the cross-built
// loader around it and writes the flat image and the boot container.
//
//   mkimage PAYLOAD OUT_DIR TARGET_DIR CROSS_CC
//
// OUT_DIR receives loader.bin, loader.elf, loader.linked.elf (all symbols)
// and loader.map.  Every refusal is one line naming the file and the fault,
// and a refused build leaves none of these files behind.
#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_map.h"

namespace {

// Takes a compressed payload from header check through assembling and linking to two finished
// files. The linked ELF is read back to get the flat bytes and symbol addresses, which are checked
// against the payload before the flat image and the container are written. A check or tool that
// fails throws refusal, and main then removes the outputs and prints the one-line message. main
// also clears old outputs before the build, after comparing each of them with the payload.
struct refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

bytes read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw refusal(path + ": " + std::strerror(errno));
    bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw refusal(path + ": read error");
    return data;
}

// Writes beside the target and renames, so a reader never sees half a file.
void write_file(std::string const& path, bytes const& data)
{
    std::string const part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data.data()), std::streamsize(data.size()));
        // Closing flushes the buffer, so a full disk may show only now; the stream is tested after
        // it, not before.
        out.close();
        if (!out) {
            std::remove(part.c_str());
            throw refusal(path + ": cannot write");
        }
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        throw refusal(path + ": cannot write: " + std::strerror(errno));
    }
}

// Reads byte by byte, so the host's byte order and alignment do not matter. There is no bounds
// check: callers make sure that at + 4 stays inside.
uint32_t get32(bytes const& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

uint16_t get16(bytes const& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

void put32(bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

void put16(bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

// Reads only the 13-byte header: properties, four bytes of dictionary size, then the decoded size
// as eight bytes. The compressed data itself is not looked at.
void check_payload(std::string const& path)
{
    bytes const payload = read_file(path);
    if (payload.empty())
        throw refusal(path + ": payload is empty");
    if (payload.size() < PAYLOAD_HEADER_SIZE)
        throw refusal(path + ": payload is " + std::to_string(payload.size()) +
                      " bytes, shorter than the 13-byte LZMA header");
    unsigned const properties = payload[0];
    // The byte packs lc + 9 * (lp + 5 * pb), at most 8 + 9 * (4 + 5 * 4) = 224.
    if (properties >= LZMA_PROPERTIES_LIMIT)
        throw refusal(path + ": LZMA properties byte " + std::to_string(properties) +
                      " is 225 or more, not an LZMA header");
    uint64_t size = 0;
    // Goes from byte 12 down to byte 5 because the size is little-endian: 00 10 followed by six
    // zero bytes gives 4096.
    for (int i = 7; i >= 0; --i)
        size = size << 8 | payload[5 + i];
    if (size == ~uint64_t(0))
        throw refusal(path + ": decoded size is unknown (all ones); the loader needs the "
                             "kernel's real size in the header: build from the raw kernel "
                             "with -DKERNEL=<file>, or compress a file (not a pipe) with "
                             "lzma_alone e");
    if (size == 0)
        throw refusal(path + ": decoded size is 0");
    // 0x82000000 - 0x80001000 is 0x1FFF000, or 33550336; the message spells these numbers out, so
    // it must change with the memory map.
    if (size > KERNEL_SIZE_MAX)
        throw refusal(path + ": decoded size " + std::to_string(size) +
                      " bytes is above 33550336, the most that fits between 0x80001000 "
                      "and the loader at 0x82000000");
}

// flat[0] is the byte at link_base and the last one sits just below payload_end; symbols maps
// names to addresses, not to offsets in flat.
struct linked_image {
    bytes flat;
    std::map<std::string, uint32_t> symbols;
};

linked_image read_linked(std::string const& path)
{
    bytes const elf = read_file(path);
    auto fail = [&](char const* what) { return refusal(path + ": " + what); };
    if (elf.size() < sizeof(Elf32_Ehdr) || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0 ||
        elf[EI_CLASS] != ELFCLASS32 || elf[EI_DATA] != ELFDATA2LSB)
        throw fail("not a 32-bit little-endian ELF file");
    uint32_t const shoff = get32(elf, 32);
    uint16_t const shentsize = get16(elf, 46), shnum = get16(elf, 48);
    // The sum is taken in 64 bits, since a large offset would wrap in 32 and pass the test.
    if (shentsize != sizeof(Elf32_Shdr) || shoff + uint64_t(shnum) * shentsize > elf.size())
        throw fail("bad section header table");

    struct section {
        uint32_t type, flags, addr, offset, size, link;
    };
    std::vector<section> sections;
    for (unsigned i = 0; i < shnum; ++i) {
        size_t const at = shoff + i * shentsize;
        section s{get32(elf, at + 4), get32(elf, at + 8), get32(elf, at + 12),
                  get32(elf, at + 16), get32(elf, at + 20), get32(elf, at + 24)};
        if (s.type != SHT_NOBITS && uint64_t(s.offset) + s.size > elf.size())
            throw fail("section beyond the end of the file");
        sections.push_back(s);
    }

    linked_image image;
    for (auto const& s : sections) {
        if (s.type != SHT_SYMTAB || s.link >= sections.size())
            continue;
        section const& strings = sections[s.link];
        for (uint32_t at = s.offset; at + sizeof(Elf32_Sym) <= s.offset + s.size;
             at += sizeof(Elf32_Sym)) {
            uint32_t const name = get32(elf, at);
            if (name == 0 || name >= strings.size)
                continue;
            char const* text = reinterpret_cast<char const*>(elf.data() + strings.offset + name);
            // The length stops at the end of the string table even without a closing zero. A
            // repeated name keeps the last value; ELF puts local symbols first, so a global one
            // wins over a local.
            image.symbols[std::string(text, strnlen(text, strings.size - name))] =
                get32(elf, at + 4);
        }
    }
    for (char const* name : {"link_base", "startup", "payload_start", "payload_end",
                             "variable_block"})
        if (!image.symbols.count(name))
            throw refusal(path + ": no symbol " + name);

    uint32_t const base = image.symbols["link_base"];
    uint32_t const end = image.symbols["payload_end"];
    // startup has to be at offset 0 because the container's entry point is the address where the
    // first flat byte is loaded.
    if (image.symbols["startup"] != base || end <= base)
        throw fail("startup is not the first byte of the image");
    // Gaps between sections keep these zeros.
    image.flat.assign(end - base, 0);
    for (auto const& s : sections) {
        // Only sections that occupy memory and have file contents are copied; debug data and
        // symbol tables are passed over.
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0)
            continue;
        if (s.addr < base || uint64_t(s.addr) + s.size > end)
            throw fail("loadable section outside the image");
        std::memcpy(image.flat.data() + (s.addr - base), elf.data() + s.offset, s.size);
    }
    return image;
}

// The boot container: one read-and-execute segment at the load address
// holding the flat image, and the symbols a firmware or debugger expects.
bytes make_container(bytes const& flat)
{
    uint32_t const load = KERNEL_LOAD_ADDR;
    uint32_t const size = uint32_t(flat.size());
    // File offset and load address must agree modulo the segment alignment of 0x1000, and
    // 0x80001000 fits that.
    uint32_t const text_offset = 0x1000;

    static char const strtab[] =
        "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end";
    static char const shstrtab[] = "\0.symtab\0.strtab\0.shstrtab\0.text";
    uint32_t const strtab_size = sizeof strtab, shstrtab_size = sizeof shstrtab;
    // Offsets into the tables above, counted by hand: startup at 1 takes 8 bytes with its zero, so
    // the next name is at 9, and 9 + 24 gives 33. A changed name shifts those after it.
    uint32_t const name_startup = 1, name_size = 9, name_start = 33, name_end = 58;
    uint32_t const sh_symtab = 1, sh_strtab = 9, sh_shstrtab = 17, sh_text = 27;

    // The offsets are worked out before writing because the ELF header already needs shoff.
    // Rounding up to 4 turns 0x1005 into 0x1008, and the resize calls below pad to the same
    // places.
    uint32_t const symtab_offset = (text_offset + size + 3) & ~3u;
    // Six entries, one for each symbol call below; the count must follow them.
    uint32_t const symtab_size = 6 * sizeof(Elf32_Sym);
    uint32_t const strtab_offset = symtab_offset + symtab_size;
    uint32_t const shstrtab_offset = strtab_offset + strtab_size;
    uint32_t const shoff = (shstrtab_offset + shstrtab_size + 3) & ~3u;

    bytes out;
    out.insert(out.end(), {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, ELFCLASS32, ELFDATA2LSB,
                           EV_CURRENT, ELFOSABI_SYSV, 0, 0, 0, 0, 0, 0, 0, 0});
    put16(out, ET_EXEC);
    put16(out, EM_MIPS);
    put32(out, EV_CURRENT);
    put32(out, load);
    put32(out, sizeof(Elf32_Ehdr));
    put32(out, shoff);
    put32(out, 0);
    put16(out, sizeof(Elf32_Ehdr));
    put16(out, sizeof(Elf32_Phdr));
    put16(out, 1);
    put16(out, sizeof(Elf32_Shdr));
    put16(out, 5);
    put16(out, 4);

    put32(out, PT_LOAD);
    put32(out, text_offset);
    put32(out, load);
    put32(out, load);
    put32(out, size);
    put32(out, size);
    put32(out, PF_R | PF_X);
    put32(out, 0x1000);

    out.resize(text_offset, 0);
    out.insert(out.end(), flat.begin(), flat.end());
    out.resize(symtab_offset, 0);

    auto symbol = [&](uint32_t name, uint32_t value, uint8_t info, uint16_t section) {
        put32(out, name);
        put32(out, value);
        put32(out, 0);
        out.push_back(info);
        out.push_back(STV_DEFAULT);
        put16(out, section);
    };
    symbol(0, 0, ELF32_ST_INFO(STB_LOCAL, STT_NOTYPE), SHN_UNDEF);
    symbol(0, load, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), 1);
    symbol(name_startup, load, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1);
    // An absolute symbol: its value is a byte count, so it belongs to no section and must not move
    // with one.
    symbol(name_size, size, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), SHN_ABS);
    symbol(name_start, load, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1);
    symbol(name_end, load + size, ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE), 1);

    out.insert(out.end(), strtab, strtab + strtab_size);
    out.insert(out.end(), shstrtab, shstrtab + shstrtab_size);
    out.resize(shoff, 0);

    auto section = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t addr,
                       uint32_t offset, uint32_t sz, uint32_t link, uint32_t info,
                       uint32_t align, uint32_t entsize) {
        for (uint32_t v : {name, type, flags, addr, offset, sz, link, info, align, entsize})
            put32(out, v);
    };
    section(0, SHT_NULL, 0, 0, 0, 0, 0, 0, 0, 0);
    section(sh_text, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, load, text_offset, size, 0, 0, 1,
            0);
    // Link 3 is the index of .strtab; info 2 is the index of the first global symbol, which
    // requires both local symbols to come first.
    section(sh_symtab, SHT_SYMTAB, 0, 0, symtab_offset, symtab_size, 3, 2, 4,
            sizeof(Elf32_Sym));
    section(sh_strtab, SHT_STRTAB, 0, 0, strtab_offset, strtab_size, 0, 0, 1, 0);
    section(sh_shstrtab, SHT_STRTAB, 0, 0, shstrtab_offset, shstrtab_size, 0, 0, 1, 0);
    return out;
}

// Runs a tool without a shell, so no file name is ever parsed as a command.
void run(std::vector<std::string> const& command)
{
    std::vector<char*> argv;
    for (auto const& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t const child = fork();
    if (child == 0) {
        execvp(argv[0], argv.data());
        // Runs only if execvp failed; _exit ends the child without running the parent's exit
        // handlers, and 127 makes the parent refuse.
        std::fprintf(stderr, "loader: %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw refusal(command[0] + " failed while linking the image");
}

void make_image(std::string const& linked, std::string const& payload_path,
                std::string const& bin_path, std::string const& elf_path)
{
    linked_image const image = read_linked(linked);
    auto const& sym = image.symbols;
    uint32_t const base = sym.at("link_base");
    uint32_t const span = sym.at("variable_block") - base;
    // A longer span would run from the load address into its own copy at the link address. If
    // variable_block were below base, the subtraction would wrap to a huge value and be refused as
    // well.
    if (span > base - KERNEL_LOAD_ADDR)
        throw refusal(payload_path + ": image of " + std::to_string(image.flat.size()) +
                      " bytes is too long: its copied span of " + std::to_string(span) +
                      " bytes, loaded at 0x80001000, would reach past the loader's link "
                      "address 0x82000000 (at most 33550336 bytes)");
    bytes const payload = read_file(payload_path);
    uint32_t const payload_at = sym.at("payload_start") - base;
    // The size test comes first, so the comparison cannot run past the image; it also means that
    // the payload must be the last thing in it.
    if (payload_at + payload.size() != image.flat.size() ||
        !std::equal(payload.begin(), payload.end(), image.flat.begin() + payload_at))
        throw refusal(linked + ": payload in the linked image differs from " + payload_path);
    write_file(bin_path, image.flat);
    write_file(elf_path, make_container(image.flat));
}

// The payload goes in by .incbin of its own path, so it is never copied and
// any file name works.
std::string incbin_source(std::string const& payload)
{
    // An absolute path does not depend on where the assembler looks for files; quotes and
    // backslashes get a backslash, so a"b is written a\"b.
    std::string quoted;
    for (char c : fs::absolute(payload).string()) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return "\t.section .payload, \"a\", @progbits\n\t.incbin \"" + quoted + "\"\n";
}

void build(std::string const& payload, std::string const& out, std::string const& target,
           std::string const& cc)
{
    check_payload(payload);
    std::string const source = incbin_source(payload);
    write_file(out + "/loader.payload.S", bytes(source.begin(), source.end()));
    // The same ABI marks as the loader's objects, or the linker complains.
    run({cc, "-EL", "-march=mips32r2", "-mno-abicalls", "-fno-pic", "-msoft-float", "-c",
         out + "/loader.payload.S", "-o", out + "/loader.payload.o"});
    // --whole-archive pulls in each object of the loader library even if nothing refers to it, and
    // is switched off before -lgcc, from which only what is needed is taken.
    run({cc, "-EL", "-nostdlib", "-static", "-T", target + "/loader.ld", "-Wl,--build-id=none",
         "-Wl,--no-warn-rwx-segments", "-Wl,--gc-sections", "-Wl,-Map=" + out + "/loader.map",
         "-o", out + "/loader.linked.elf", out + "/loader.payload.o", "-Wl,--whole-archive",
         target + "/libloader.a", "-Wl,--no-whole-archive", "-lgcc"});
    make_image(out + "/loader.linked.elf", payload, out + "/loader.bin", out + "/loader.elf");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: mkimage PAYLOAD OUT_DIR TARGET_DIR CROSS_CC\n");
        return 2;
    }
    std::string const payload = argv[1], out = argv[2];
    // Serves both the overwrite check and the clean-up, so a new output file has to be listed
    // here.
    char const* outputs[] = {"loader.bin", "loader.elf", "loader.linked.elf", "loader.map",
                             "loader.payload.S", "loader.payload.o"};
    // With an error code, a missing output compares as different instead of throwing.
    std::error_code ignored;
    // Has to run before remove_outputs, which would otherwise delete the payload. The comparison
    // goes by file identity, so a link or another spelling of the path is noticed too.
    for (char const* name : outputs)
        if (fs::equivalent(payload, out + "/" + name, ignored)) {
            std::fprintf(stderr, "loader: %s: the build would overwrite this payload with its "
                                 "own %s\n", payload.c_str(), name);
            return 1;
        }
    auto remove_outputs = [&] {
        for (char const* name : outputs)
            std::remove((out + "/" + name).c_str());
    };
    // A stale image from an earlier build must not pass for this one.
    remove_outputs();
    try {
        build(payload, out, argv[3], argv[4]);
        return 0;
    } catch (refusal const& r) {
        remove_outputs();
        std::fprintf(stderr, "loader: %s\n", r.what());
        return 1;
    }
}
