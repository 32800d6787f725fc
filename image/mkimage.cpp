// Host step of the image build: checks a payload, links the cross-built
// loader around it and writes the flat image and the boot container.
//
//   mkimage PAYLOAD OUT_DIR TARGET_DIR CROSS_CC
//
// OUT_DIR receives loader.bin, loader.elf, loader.linked.elf (all symbols)
// and loader.map.  Every refusal is one line naming the file and the fault,
// and a refused build leaves none of these files behind.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "checks.h"
#include "container.h"
#include "host/file.h"
#include "link.h"

namespace {

namespace fs = std::filesystem;

char const* const outputs[] = {image::flat_image_name, "loader.elf",       "loader.linked.elf",
                               "loader.map",           "loader.payload.S", "loader.payload.o"};

void build(fs::path const& payload_path, fs::path const& out, fs::path const& target,
           std::string const& cc)
{
    image::bytes const payload = host::read_file(payload_path);
    image::check_payload(payload_path, payload);
    image::linked_loader const linked = image::link_loader(payload_path, out, target, cc);
    image::check_copied_span(payload_path, uint32_t(linked.flat.size()),
                             linked.variable_block - linked.link_base);
    uint32_t const payload_at = linked.payload_start - linked.link_base;
    if (payload_at + payload.size() != linked.flat.size() ||
        !std::equal(payload.begin(), payload.end(), linked.flat.begin() + payload_at))
        throw image::check_failed((out / "loader.linked.elf").string() +
                                  ": payload in the linked image differs from " +
                                  payload_path.string());
    host::write_file(out / image::flat_image_name, linked.flat);
    host::write_file(out / "loader.elf", image::make_container(linked.flat));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: mkimage PAYLOAD OUT_DIR TARGET_DIR CROSS_CC\n");
        return 2;
    }
    fs::path const payload = argv[1], out = argv[2];
    std::error_code ignored;
    for (char const* name : outputs)
        if (fs::equivalent(payload, out / name, ignored)) {
            std::fprintf(stderr,
                         "loader: %s: the build would overwrite this payload with its own %s\n",
                         payload.c_str(), name);
            return 1;
        }
    auto remove_outputs = [&] {
        for (char const* name : outputs)
            fs::remove(out / name, ignored);
    };
    // A stale image from an earlier build must not pass for this one.
    remove_outputs();
    try {
        build(payload, out, argv[3], argv[4]);
        return 0;
    } catch (host::error const& e) {
        remove_outputs();
        std::fprintf(stderr, "loader: %s\n", e.what());
        return 1;
    }
}
