// Host step of the image build: checks the kernel or payload it is given,
// links the cross-built loader around the payload and writes the flat image
// and the boot container, then says what was built.
//
//   mkimage --kernel KERNEL | --payload PAYLOAD  OUT_DIR TARGET_DIR CROSS_CC
//
// OUT_DIR receives loader.bin, loader.elf, loader.linked.elf (all symbols)
// and loader.map, and with --kernel the payload made from it, kernel.lzma.
// Every refusal is one line naming the file and the fault, and a refused
// build leaves none of these files behind, not even those of an earlier
// build.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "checks.h"
#include "container.h"
#include "host/file.h"
#include "host/lzma_encoder.h"
#include "link.h"
#include "lzma_decode.h"
#include "memory_map.h"

namespace {

namespace fs = std::filesystem;

constexpr char kernel_payload_name[] = "kernel.lzma";
char const* const outputs[] = {image::flat_image_name, "loader.elf",       "loader.linked.elf",
                               "loader.map",           "loader.payload.S", "loader.payload.o",
                               kernel_payload_name};

struct inputs {
    bool from_kernel = false;
    fs::path input, out, target;
    std::string cc;
};

void account(inputs const& in, image::payload_header const& header, size_t payload_size,
             image::linked_loader const& linked, size_t container_size)
{
    uint32_t const kernel_end = KERNEL_LOAD_ADDR + header.kernel_size;
    uint32_t const ram_end = linked.stack_top + 4 * lzma_cells(header.lc, header.lp);
    std::printf("loader: flash %s: %zu bytes\n", (in.out / "loader.elf").c_str(), container_size);
    std::printf("loader: payload of %zu bytes for a kernel of %u bytes (%.1f %%)\n", payload_size,
                header.kernel_size, 100.0 * double(payload_size) / double(header.kernel_size));
    std::printf("loader: kernel from %s to %s, %u bytes below the limit %s\n",
                image::address(KERNEL_LOAD_ADDR).c_str(), image::address(kernel_end).c_str(),
                LINK_BASE - kernel_end, image::address(LINK_BASE).c_str());
    std::printf("loader: the boot uses RAM up to %s (the decoder workspace for lc %u, lp %u); "
                "the board's RAM must reach that far\n",
                image::address(ram_end).c_str(), header.lc, header.lp);
}

void build(inputs const& in)
{
    image::bytes payload;
    image::payload_header header;
    fs::path payload_path = in.input;
    if (in.from_kernel) {
        image::bytes const kernel = host::read_file(in.input);
        image::check_kernel(in.input, kernel);
        payload = host::lzma_payload(kernel);
        header = image::check_payload_header(in.input, payload);
        payload_path = in.out / kernel_payload_name;
        host::write_file(payload_path, payload);
    } else {
        payload = host::read_file(in.input);
        header = image::check_payload_header(in.input, payload);
    }

    image::linked_loader const linked = image::link_loader(payload_path, in.out, in.target, in.cc);
    image::check_copied_span(in.input, uint32_t(linked.flat.size()),
                             linked.variable_block - linked.link_base);
    uint32_t const payload_at = linked.payload_start - linked.link_base;
    if (payload_at + payload.size() != linked.flat.size() ||
        !std::equal(payload.begin(), payload.end(), linked.flat.begin() + payload_at))
        throw image::check_failed((in.out / "loader.linked.elf").string() +
                                  ": payload in the linked image differs from " +
                                  payload_path.string());
    image::check_payload_stream(in.input, payload, header);
    image::bytes const container = image::make_container(linked.flat);
    host::write_file(in.out / image::flat_image_name, linked.flat);
    host::write_file(in.out / "loader.elf", container);
    account(in, header, payload.size(), linked, container.size());
}

} // namespace

int main(int argc, char** argv)
{
    std::string const mode = argc == 6 ? argv[1] : "";
    if (mode != "--kernel" && mode != "--payload") {
        std::fprintf(stderr, "usage: mkimage --kernel KERNEL | --payload PAYLOAD  OUT_DIR "
                             "TARGET_DIR CROSS_CC\n");
        return 2;
    }
    inputs const in{mode == "--kernel", argv[2], argv[3], argv[4], argv[5]};

    // Nothing of an earlier build may pass for this one; but the input
    // itself is never removed or overwritten.
    std::error_code ignored;
    auto is_input = [&](char const* name) {
        return fs::equivalent(in.input, in.out / name, ignored);
    };
    for (char const* name : outputs)
        if (is_input(name) && (in.from_kernel || name != std::string(kernel_payload_name))) {
            std::fprintf(stderr,
                         "loader: %s: the build would overwrite this input with its own %s; "
                         "move it out of %s\n",
                         in.input.c_str(), name, in.out.c_str());
            return 1;
        }
    auto remove_outputs = [&] {
        for (char const* name : outputs)
            if (!is_input(name))
                fs::remove(in.out / name, ignored);
    };
    remove_outputs();
    try {
        build(in);
        return 0;
    } catch (host::error const& e) {
        remove_outputs();
        std::fprintf(stderr, "loader: %s\n", e.what());
        return 1;
    }
}
