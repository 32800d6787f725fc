#include "link.h"

#include <elf.h>

#include <algorithm>

#include "checks.h"
#include "host/elf_file.h"
#include "host/file.h"
#include "host/program.h"

namespace image {

namespace fs = std::filesystem;

namespace {

std::string incbin_source(fs::path const& payload)
{
    std::string quoted;
    for (char c : fs::absolute(payload).string()) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return "\t.section .payload, \"a\", @progbits\n\t.incbin \"" + quoted + "\"\n";
}

void run(std::vector<std::string> const& command)
{
    host::program_result const result = host::run_program(command);
    if (result.status != 0)
        throw check_failed(command[0] + " failed while linking the image (status " +
                           std::to_string(result.status) + "): " + result.out + result.err);
}

linked_loader read_linked(fs::path const& path)
{
    host::elf_file const elf(host::read_file(path));
    auto symbol = [&](char const* name) {
        if (auto value = elf.symbol_value(name))
            return *value;
        throw check_failed(path.string() + ": no symbol " + name);
    };
    linked_loader linked;
    linked.link_base = symbol("link_base");
    linked.payload_start = symbol("payload_start");
    linked.payload_end = symbol("payload_end");
    linked.variable_block = symbol("variable_block");
    linked.stack_top = symbol("stack_top");
    if (symbol("startup") != linked.link_base || linked.payload_end <= linked.link_base)
        throw check_failed(path.string() + ": startup is not the first byte of the image");

    linked.flat.assign(linked.payload_end - linked.link_base, 0);
    for (auto const& s : elf.sections()) {
        if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0)
            continue;
        if (s.address < linked.link_base || uint64_t(s.address) + s.size > linked.payload_end)
            throw check_failed(path.string() + ": section " + s.name + " lies outside the image");
        auto const bytes = elf.contents(s);
        std::copy(bytes.begin(), bytes.end(), linked.flat.begin() + (s.address - linked.link_base));
    }
    return linked;
}

} // namespace

linked_loader link_loader(fs::path const& payload, fs::path const& out_dir,
                          fs::path const& target_dir, std::string const& cross_cc)
{
    fs::path const source = out_dir / "loader.payload.S", object = out_dir / "loader.payload.o";
    host::write_file(source, incbin_source(payload));
    run({cross_cc, "@" + (target_dir / "payload.rsp").string(), "-c", source.string(), "-o",
         object.string()});
    fs::path const linked = out_dir / "loader.linked.elf";
    run({cross_cc, object.string(), "@" + (target_dir / "link.rsp").string(),
         "-Wl,-Map=" + (out_dir / "loader.map").string(), "-o", linked.string()});
    fs::remove(source);
    fs::remove(object);
    return read_linked(linked);
}

} // namespace image
