// Measures boots of real images on the emulated board: executed instructions
// per decoded byte, where they go, and the bytes of loader and payload, set
// against the LZMA SDK's own decoder built with the same flags.  Counts only
// what is deterministic; never fails on a figure, only on a broken run.
//
//   boot_benchmark [--profile[=N]] [--work DIR] [--target-dir DIR]
//                  [--pack-kernel PATH] [--PACK_OPTION VALUE]... KERNEL...
//
// Options it does not know, with their values, go to pack_kernel unchanged.
#include <cxxabi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "host/elf_file.h"
#include "host/file.h"
#include "host/program.h"
#include "memory_map.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// Settings of one run, as parse_options leaves them. pack_options is a flat list in which each
// option is followed by its value, so main can splice it into the pack_kernel command as it
// stands. With profile_rows at 0 no routine listing is printed.
struct options {
    unsigned profile_rows = 0;
    fs::path work = fs::temp_directory_path() / "boot-benchmark";
    fs::path target_dir = BENCH_TARGET_DIR;
    std::string pack_kernel = PACK_KERNEL_PATH;
    std::vector<std::string> pack_options;
    std::vector<fs::path> kernels;
};

// Ends the process with status 1, for errors that leave nothing to go on with, such as wrong usage
// or a missing symbol. A kernel that fails to build does not come here: main notes it in its
// kernel_run and carries on with the others.
[[noreturn]] void fail(std::string const& line)
{
    std::fprintf(stderr, "boot_benchmark: %s\n", line.c_str());
    std::exit(1);
}

// The targets the figures are judged against, on the largest kernel, as
// the project set them.  Whole boot against the bare SDK decoder on the
// same payload, and per decoded byte: the speed targets of the boot.
constexpr double boot_over_bare_target = 1.02;
// In executed instructions per decoded byte: a kernel of 4,000,000 bytes may take 320,000,000 for
// the whole boot.
constexpr double boot_per_byte_target = 80;
// Code and texts before the payload: the size target set for the loader.
constexpr uint32_t loader_size_target = 9 * 1024;
// The payload against other LZMA encoders on the same kernel: no larger
// than xz's .lzma at its extreme preset and its best lc, lp and pb, and
// smaller than the SDK's lzma_alone with the settings boot images of this
// kind have used.
char const* const xz_options = "preset=9e,dict=32MiB";
// The same settings are spelled out in a row label of print_table and in a target line of main, so
// a change here has to be made there too.
std::vector<std::string> const lzma_alone_options = {"-lc1", "-lp2", "-pb2", "-d25"};

// ------------------------------------------------------------ attribution

// Demangled, without parameters, namespace of the file's own helpers or
// the compiler's clone suffixes: what a reader of the sources calls it.
std::string routine_name(std::string const& symbol)
{
    // A plain C symbol does not demangle: the call returns null and the symbol itself stays the
    // name.
    std::string name = symbol;
    int status = 0;
    if (char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status)) {
        // The demangler allocates its result with malloc, so the text is copied and then released
        // with free.
        name = text;
        std::free(text);
    }
    // This prefix has to go before the cuts below: it starts with a parenthesis, and the first cut
    // would find that one at position 0 and leave the parameters on.
    std::string const anonymous = "(anonymous namespace)::";
    if (name.rfind(anonymous, 0) == 0)
        name.erase(0, anonymous.size());
    // "(anonymous namespace)::stop(char const*)" is "stop(char const*)" by now and becomes "stop";
    // "lzma_decode.part.0" becomes "lzma_decode". A mark at position 0 is left alone, so the name
    // never becomes empty.
    for (char const* cut : {"(", " [clone", "."})
        if (auto at = name.find(cut); at != std::string::npos && at > 0)
            name.erase(at);
    return name;
}

// Indexed by the enumerators of part, so the two lists must keep the same order.
char const* const part_names[] = {"start-up", "decoding", "kernel cache maintenance",
                                  "console",  "rest",     "unattributed"};
// A new part needs a name above and a higher part_count, since print_table loops up to that count.
enum part { startup_part, decoding_part, cache_part, console_part, rest_part, unknown_part };
constexpr int part_count = 6;

// Takes names as routine_name returns them. The exact names are tried first, then two prefixes. A
// loader routine that is added or renamed has to be entered here, or its instructions count as
// unattributed and main prints a line about it.
part part_of(std::string const& routine)
{
    // Static, so the map is built once: print_table looks up each routine again for each part.
    static std::map<std::string, part> const parts = {
        {"startup", startup_part},
        {"decompress_kernel", decoding_part},
        {"lzma_decode", decoding_part},
        {"stranded_symbol_bytes", decoding_part},
        {"memcpy", decoding_part},
        {"memset", decoding_part},
        {"maintain_kernel_cache", cache_part},
        {"console_printf", console_part},
        {"lp_Print", console_part},
        {"format_number", console_part},
        {"console_write", console_part},
        {"uart_put_char", console_part},
        {"stop", console_part},
        {"span", console_part},
        {"boot_kernel", rest_part},
        {"boot_sequence", rest_part},
        {"read_payload_header", rest_part},
        {"payload_next_byte", rest_part},
        {"system_halt", rest_part},
    };
    if (auto it = parts.find(routine); it != parts.end())
        return it->second;
    if (routine.rfind("LzmaDec_", 0) == 0 || routine.rfind("symbol_walk::", 0) == 0)
        return decoding_part;
    return unknown_part;
}

using routine_counts = std::map<std::string, uint64_t>;

// Blocks that ran before the copy sit at the load address: they are the
// same code as at the link address, where the symbols are.
routine_counts by_routine(board::machine const& m, board::symbols const& symbols,
                          uint32_t moved_from, uint32_t moved_size, uint32_t moved_to)
{
    // Blocks add up by name, so the clones of a routine, whose suffixes routine_name cuts off,
    // share one count.
    routine_counts counts;
    for (auto const& [block, instructions] : m.profile()) {
        uint32_t address = block;
        // One unsigned comparison tests both ends of the range. With moved_from 0x1000, moved_size
        // 0x200 and moved_to 0x8000, block 0x1010 becomes 0x8010, while 0x0ff0 wraps to
        // 0xfffffff0, is not below 0x200 and stays as it is. A moved_size of 0 moves nothing.
        if (address - moved_from < moved_size)
            address = address - moved_from + moved_to;
        std::string name = symbols.name_at(address);
        // A block without a symbol is counted under its own address in hex, taken before the move,
        // which part_of then places in the unattributed part.
        counts[name.empty() ? board::hex(block) : routine_name(name)] += instructions;
    }
    return counts;
}

// ------------------------------------------------------------ measurements

// What one run in a child process found, as "key value" lines and
// "routine COUNT NAME" lines.
struct report {
    // A key may hold no space, because parse splits each line at the first one, and it may not be
    // "routine", which marks the lines that go into the other map.
    std::map<std::string, std::string> values;
    routine_counts routines;

    void set(std::string const& key, std::string const& value) { values[key] = value; }
    void set(std::string const& key, uint64_t value) { values[key] = std::to_string(value); }
    // An absent key reads as an empty string, so an empty "error" means that none was reported,
    // and a flag that was never sent is simply not "yes".
    std::string get(std::string const& key) const
    {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
    // Gives 0 for an absent key too, which the table and the targets treat as "no figure".
    uint64_t number(std::string const& key) const
    {
        return std::strtoull(get(key).c_str(), nullptr, 10);
    }

    // The count stands before the routine's name because a demangled name can contain spaces;
    // being last, it needs no quoting.
    std::string text() const
    {
        std::ostringstream out;
        for (auto const& [key, value] : values)
            out << key << ' ' << value << '\n';
        for (auto const& [name, count] : routines)
            out << "routine " << count << ' ' << name << '\n';
        return out.str();
    }

    // Inverse of text(), run in the parent on what came through the pipe. Empty text gives an
    // empty report.
    static report parse(std::string const& text)
    {
        report r;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            auto const space = line.find(' ');
            std::string const key = line.substr(0, space);
            std::string const rest = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "routine") {
                // For "routine 120 operator new" the rest is "120 operator new": the first space,
                // at 3, ends the count, and everything behind it is the name.
                auto const second = rest.find(' ');
                r.routines[rest.substr(second + 1)] =
                    std::strtoull(rest.substr(0, second).c_str(), nullptr, 10);
            } else {
                r.values[key] = rest;
            }
        }
        return r;
    }
};

// The outcome itself stays in the child process; the parent gets this text to print when a run is
// broken.
std::string describe(board::outcome const& o)
{
    std::ostringstream out;
    out << o;
    return out.str();
}

// The boot container as the firmware loads it, run to the kernel's entry.
report measure_boot(fs::path const& image_dir, bytes const& kernel)
{
    report r;
    fs::path const elf = image_dir / "loader.elf";
    // Two files of one loader: loader.elf is what gets loaded and run, while loader.linked.elf
    // supplies the symbols at their link addresses.
    board::symbols const linked =
        board::symbols::from_file((image_dir / "loader.linked.elf").string());
    // Length of the code and texts in front of the payload. It bounds both the watched range and
    // the range by_routine maps back to the link address.
    uint32_t const code_size = linked.lookup("payload_start") - LINK_BASE;

    board::machine m;
    uint32_t const entry = m.load_elf(host::read_file(elf));
    // Watched as the tests watch it, so a halt stops the run at once.
    m.watch_code(entry, entry + code_size, LINK_BASE - entry);
    // The kernel itself is not run: reaching its first address ends the measurement, so the count
    // covers the loader alone.
    m.stop_at(KERNEL_LOAD_ADDR);
    m.enable_profile(true);
    board::outcome const o = m.run(entry, 8'000'000'000ull);

    r.set("outcome", describe(o));
    r.set("instructions", o.instructions);
    // Both conditions are needed: the stop has to be the address stop, and at the kernel's own
    // address.
    r.set("reached",
          o.kind == board::stop_kind::reached && o.pc == KERNEL_LOAD_ADDR ? "yes" : "no");
    std::string const console = m.uart().console_text();
    r.set("decoded",
          console.find("Decompressing kernel... done!") != std::string::npos ? "yes" : "no");
    // Compares memory with the original kernel file, so the verdict does not rest on what the
    // loader says about itself.
    r.set("match", m.read(KERNEL_LOAD_ADDR, kernel.size()) == kernel ? "yes" : "no");
    // The entry point doubles as the start of the loaded code here, so the entry must stay the
    // first byte of the linked image for the names to come out right.
    r.routines = by_routine(m, linked, entry, code_size, LINK_BASE);
    return r;
}

// LzmaDecode of the same payload, called directly with the output at the
// kernel's address.
report measure_bare(fs::path const& bare_elf, bytes const& payload, bytes const& kernel)
{
    report r;
    bytes const elf = host::read_file(bare_elf);
    board::symbols const symbols(elf);
    board::machine m;
    m.load_elf(elf);
    // The decoder does not contain its payload: it is written into the board's memory at this
    // symbol after the ELF file has been loaded.
    uint32_t const at = symbols.lookup("bare_payload");
    m.write(at, payload.data(), payload.size());
    m.enable_profile(true);
    board::outcome const o =
        m.call(symbols.lookup("bare_decode"),
               {KERNEL_LOAD_ADDR, uint32_t(kernel.size()), at, uint32_t(payload.size())},
               symbols.lookup("bare_stack_top") - 16, 8'000'000'000ull);

    r.set("outcome", describe(o));
    r.set("instructions", o.instructions);
    bool const returned = o.kind == board::stop_kind::returned;
    // Turned into text by hand to keep the sign: the unsigned overload of set would show an error
    // code of -6 as 18446744073709551610.
    r.set("result", std::to_string(int32_t(o.v0)));
    // A decode that returns without an error but stops short of the kernel's size counts as failed
    // too.
    r.set("decoded", returned && o.v0 == kernel.size() ? "yes" : "no");
    r.set("match", m.read(KERNEL_LOAD_ADDR, kernel.size()) == kernel ? "yes" : "no");
    // The bare decoder runs where it was linked, so the zero range leaves the addresses unchanged.
    r.routines = by_routine(m, symbols, 0, 0, 0);
    return r;
}

// Each measurement runs in its own process, so the slow boards run side by
// side; the child sends its report back through a pipe.
struct child {
    // Each started child needs one call of finish, which closes the pipe and reaps the process.
    pid_t pid = -1;
    int pipe = -1;
};

// Forks and runs work in the child, on a copy of the parent's memory. What work changes there is
// lost to the parent: only the returned report, and files it wrote, get out. References captured
// by work stay usable, since the copy includes what they refer to.
child start(std::function<report()> const& work)
{
    int ends[2];
    if (pipe(ends) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    // Output still in a buffer would be copied by fork, and a child that leaves through exit, as
    // fail does, would print it a second time.
    std::fflush(nullptr);
    pid_t const pid = fork();
    if (pid == 0) {
        close(ends[0]);
        std::string text;
        try {
            text = work().text();
        } catch (std::exception const& e) {
            // An exception travels as an ordinary "error" line, which parse turns into the key
            // that main and measure_encoders look for.
            text = std::string("error ") + e.what() + "\n";
        }
        // write may take fewer bytes than it was offered, so the loop goes on from where it
        // stopped. A report larger than the pipe's buffer waits here until finish reads it.
        for (size_t done = 0; done < text.size();) {
            ssize_t const n = write(ends[1], text.data() + done, text.size() - done);
            if (n <= 0)
                _exit(1);
            done += size_t(n);
        }
        // Leaves without flushing stdio or running the exit handlers and static destructors
        // inherited from the parent.
        _exit(0);
    }
    // The parent has to give up its write end, or finish would never see the end of the data.
    // Doing so before the next start also keeps later children from inheriting it.
    close(ends[1]);
    return {pid, ends[0]};
}

report finish(child const& c)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads to the end before waiting for the process. In the other order a child with a large
    // report would block on a full pipe while the parent waited for it to exit.
    while ((n = read(c.pipe, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    close(c.pipe);
    int status = 0;
    waitpid(c.pid, &status, 0);
    report r = report::parse(text);
    // Set after parsing, so a child that was killed or ended with another status is marked even if
    // part of its report arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        r.set("error", "measurement process died");
    return r;
}

// ------------------------------------------------------------ sizes

struct loader_size {
    uint32_t before_payload = 0; // payload_start - link_base
    uint32_t code = 0, rodata = 0;
};

loader_size measure_loader(fs::path const& linked_elf)
{
    host::elf_file const elf(host::read_file(linked_elf));
    auto symbol = [&](char const* name) {
        if (auto value = elf.symbol_value(name))
            return *value;
        fail(linked_elf.string() + ": no symbol " + name);
    };
    // A section that is absent counts as 0 bytes, whereas a missing symbol ends the program.
    auto section_size = [&](char const* name) {
        auto const* section = elf.section(name);
        return section ? section->size : 0;
    };
    return {symbol("payload_start") - symbol("link_base"), section_size(".text"),
            section_size(".rodata")};
}

// ------------------------------------------------------------ table

struct kernel_run {
    std::string name;
    bytes kernel;
    uint64_t payload_size = 0;
    fs::path image_dir;
    // Set once both packing and image building have succeeded. While it is false, boot and bare
    // stay empty, and the printing code skips the run or shows "-".
    bool built = false;
    std::string build_error;
    report boot, bare;
    // Other encoders' sizes: 0 when the tool did not run.
    uint64_t xz_best = 0, lzma_alone = 0;
    std::string xz_best_setting;
};

// ------------------------------------------------------------ other encoders

// Jobs in child processes, no more than `parallel` at once (xz at its
// extreme preset wants some 700 MiB each).
std::vector<report> run_all(std::vector<std::function<report()>> const& jobs, size_t parallel)
{
    // Sized up front, so reports[i] belongs to jobs[i] whatever order the children end in.
    std::vector<report> reports(jobs.size());
    std::vector<std::pair<size_t, child>> running;
    // Runs one step past the last job; that extra step starts nothing and collects what is still
    // running. With three jobs and parallel 2, step 2 finishes job 0 and starts job 2, and step 3
    // finishes jobs 1 and 2.
    for (size_t i = 0; i <= jobs.size(); ++i) {
        while (!running.empty() && (running.size() >= parallel || i == jobs.size())) {
            // Waits for the oldest child, not for the first to end, so a slow job can leave a slot
            // idle for a while.
            reports[running.front().first] = finish(running.front().second);
            running.erase(running.begin());
        }
        if (i < jobs.size())
            running.emplace_back(i, start(jobs[i]));
    }
    return reports;
}

// Runs one encoder and reports either "bytes" or "error". Without an output path the tool is
// expected to write to standard output, and the captured text is measured; otherwise the size of
// the file is taken.
report output_size(std::vector<std::string> const& command, fs::path const& output = {})
{
    report r;
    host::program_result const result = host::run_program(command);
    if (result.status != 0)
        r.set("error", command[0] + ": " + result.err);
    else
        r.set("bytes", output.empty() ? result.out.size() : fs::file_size(output));
    return r;
}

void measure_encoders(std::vector<kernel_run>& runs, std::vector<fs::path> const& kernels)
{
    // Describes one job. settings and jobs are filled in step, so settings[j] tells what jobs[j]
    // measured; lc, lp and pb matter for xz alone.
    struct setting {
        size_t run;
        bool lzma_alone;
        unsigned lc, lp, pb;
    };
    std::vector<setting> settings;
    std::vector<std::function<report()>> jobs;
    // Queues 76 jobs for each kernel: one for lzma_alone, and for xz the 15 pairs with lc + lp <=
    // 4 times five values of pb. kernels[i] must be the file of runs[i].
    for (size_t i = 0; i < runs.size(); ++i) {
        fs::path const kernel = kernels[i];
        fs::path const alone = runs[i].image_dir / "lzma_alone.lzma";
        std::vector<std::string> command = {"lzma_alone", "e", kernel.string(), alone.string()};
        command.insert(command.end(), lzma_alone_options.begin(), lzma_alone_options.end());
        settings.push_back({i, true, 0, 0, 0});
        // Captured by value, because the jobs run after this loop has ended and its locals are
        // gone.
        jobs.push_back([command, alone] { return output_size(command, alone); });
        // xz takes lc + lp <= 4.
        for (unsigned lc = 0; lc <= 4; ++lc)
            for (unsigned lp = 0; lc + lp <= 4; ++lp)
                for (unsigned pb = 0; pb <= 4; ++pb) {
                    std::string const filter =
                        "--lzma1=" + std::string(xz_options) + ",lc=" + std::to_string(lc) +
                        ",lp=" + std::to_string(lp) + ",pb=" + std::to_string(pb);
                    settings.push_back({i, false, lc, lp, pb});
                    jobs.push_back([filter, kernel] {
                        return output_size(
                            {"xz", "--format=lzma", filter, "-c", "-k", kernel.string()});
                    });
                }
    }
    // hardware_concurrency may return 0 when the number is unknown, and a single core halves to 0;
    // the lower bound of 1 covers both. Eight cores give four jobs at once.
    std::vector<report> const sizes =
        run_all(jobs, std::max(1u, std::thread::hardware_concurrency() / 2));
    for (size_t j = 0; j < jobs.size(); ++j) {
        setting const& s = settings[j];
        kernel_run& run = runs[s.run];
        uint64_t const bytes = sizes[j].number("bytes");
        // A tool that is missing or fails leaves the size at 0, which shows as "-" in the table.
        if (!sizes[j].get("error").empty() || bytes == 0)
            continue;
        // For xz the smallest size wins. The comparison is strict, so of equal sizes the first
        // setting tried stays, the one with the lowest lc, then lp, then pb.
        if (s.lzma_alone) {
            run.lzma_alone = bytes;
        } else if (run.xz_best == 0 || bytes < run.xz_best) {
            run.xz_best = bytes;
            run.xz_best_setting = "lc " + std::to_string(s.lc) + ", lp " + std::to_string(s.lp) +
                                  ", pb " + std::to_string(s.pb);
        }
    }
}

std::string fixed(double value, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// Puts a comma wherever a multiple of three digits is left: in 1234567 that is before the 2, with
// six left, and before the 5, with three left, giving 1,234,567.
std::string grouped(uint64_t value)
{
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

void print_table(std::vector<kernel_run> const& runs)
{
    // The rows are gathered as text first, because the width of a column is known only when its
    // last cell is.
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
    // cell is called for built runs only, so the cell functions below need not ask whether there
    // are figures.
    auto row = [&](std::string const& label, std::function<std::string(kernel_run const&)> cell) {
        std::vector<std::string> cells;
        for (auto const& run : runs)
            cells.push_back(run.built ? cell(run) : "-");
        rows.emplace_back(label, cells);
    };
    auto per_byte = [](uint64_t count, kernel_run const& run) {
        return fixed(double(count) / double(run.kernel.size()), 3);
    };
    // Adds up the boot's routines in one part. As part_of gives each routine exactly one part,
    // nothing is counted twice across the rows.
    auto part_total = [](kernel_run const& run, int p) {
        uint64_t sum = 0;
        for (auto const& [name, count] : run.boot.routines)
            if (part_of(name) == p)
                sum += count;
        return sum;
    };

    // The sign is chosen separately because the sizes are unsigned and a plain difference could
    // wrap. A payload of 900 against 1000 reads "1,000 (payload -100)".
    auto against = [](uint64_t payload, uint64_t other) {
        return other ? grouped(other) + " (payload " + (payload >= other ? "+" : "-") +
                           grouped(payload >= other ? payload - other : other - payload) + ")"
                     : std::string("-");
    };
    row("kernel bytes", [](auto& r) { return grouped(r.kernel.size()); });
    row("payload bytes", [](auto& r) { return grouped(r.payload_size); });
    row("payload / kernel",
        [](auto& r) { return fixed(double(r.payload_size) / double(r.kernel.size()), 4); });
    row("xz --format=lzma 9e, best", [&](auto& r) { return against(r.payload_size, r.xz_best); });
    row("  at", [](auto& r) { return r.xz_best_setting.empty() ? "-" : r.xz_best_setting; });
    row("lzma_alone -lc1 -lp2 -pb2 -d25",
        [&](auto& r) { return against(r.payload_size, r.lzma_alone); });
    row("boot instructions", [](auto& r) { return grouped(r.boot.number("instructions")); });
    row("  per decoded byte", [&](auto& r) { return per_byte(r.boot.number("instructions"), r); });
    for (int p = 0; p < part_count; ++p)
        row(std::string("  ") + part_names[p], [&, p](auto& r) {
            uint64_t const n = part_total(r, p);
            return grouped(n) + " (" + per_byte(n, r) + "/B)";
        });
    row("bare LzmaDecode instructions",
        [](auto& r) { return grouped(r.bare.number("instructions")); });
    row("  per decoded byte", [&](auto& r) { return per_byte(r.bare.number("instructions"), r); });
    // A bare run that sent no count reads as 0, and the cell shows "-" instead of dividing by it.
    row("boot / bare (overhead)", [](auto& r) {
        uint64_t const bare = r.bare.number("instructions");
        return bare ? fixed(double(r.boot.number("instructions")) / double(bare), 4) : "-";
    });
    row("boot decode check", [](auto& r) {
        return r.boot.get("match") == "yes" && r.boot.get("reached") == "yes" ? "ok" : "MISMATCH";
    });
    row("bare decode check", [](auto& r) {
        return r.bare.get("match") == "yes" && r.bare.get("decoded") == "yes" ? "ok" : "MISMATCH";
    });

    // Column widths start from the kernel names and grow to the widest cell, so header and figures
    // line up.
    size_t label_width = 0;
    std::vector<size_t> widths(runs.size());
    for (size_t i = 0; i < runs.size(); ++i)
        widths[i] = runs[i].name.size();
    for (auto const& [label, cells] : rows) {
        label_width = std::max(label_width, label.size());
        for (size_t i = 0; i < cells.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    }
    std::printf("%-*s", int(label_width), "");
    for (size_t i = 0; i < runs.size(); ++i)
        std::printf("  %*s", int(widths[i]), runs[i].name.c_str());
    std::printf("\n");
    for (auto const& [label, cells] : rows) {
        std::printf("%-*s", int(label_width), label.c_str());
        for (size_t i = 0; i < cells.size(); ++i)
            std::printf("  %*s", int(widths[i]), cells[i].c_str());
        std::printf("\n");
    }
}

void print_profile(char const* what, kernel_run const& run, report const& r, unsigned rows,
                   bool with_parts)
{
    // The count comes first in the pair, so that sorting orders by it and uses the name only for
    // ties.
    std::vector<std::pair<uint64_t, std::string>> sorted;
    // Summed over the whole report, so a share is relative to the complete run and not to the rows
    // printed.
    uint64_t total = 0;
    for (auto const& [name, count] : r.routines) {
        sorted.emplace_back(count, name);
        total += count;
    }
    // Sorting through reverse iterators puts the largest count first.
    std::sort(sorted.rbegin(), sorted.rend());
    std::printf("\n%s, %s: top routines by executed instructions\n", run.name.c_str(), what);
    std::printf("  %15s  %9s  %6s  %s\n", "instructions", "per byte", "share", "routine");
    for (size_t i = 0; i < sorted.size() && i < rows; ++i) {
        auto const& [count, name] = sorted[i];
        // The temporary strings behind these c_str() calls live until the end of the full
        // expression, which is long enough for printf; moved into pointers beforehand they would
        // dangle.
        std::printf(
            "  %15s  %9s  %5s%%  %s%s\n", grouped(count).c_str(),
            fixed(double(count) / double(run.kernel.size()), 3).c_str(),
            fixed(100.0 * double(count) / double(total ? total : 1), 1).c_str(), name.c_str(),
            with_parts ? (std::string(" [") + part_names[part_of(name)] + "]").c_str() : "");
    }
}

options parse_options(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        // Takes the following argument and moves i past it, so the loop does not read it again as
        // an option or a kernel.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--profile")
            o.profile_rows = 20;
        else if (arg.rfind("--profile=", 0) == 0)
            o.profile_rows = unsigned(std::strtoul(arg.c_str() + 10, nullptr, 10));
        else if (arg == "--work")
            o.work = value();
        else if (arg == "--target-dir")
            o.target_dir = value();
        else if (arg == "--pack-kernel")
            o.pack_kernel = value();
        else if (arg.rfind("--", 0) == 0) {
            // An unknown option is always taken to have a value. One without would swallow the
            // next word, so in "--some-flag image" the kernel path would go to pack_kernel.
            o.pack_options.push_back(arg);
            o.pack_options.push_back(value());
        } else
            o.kernels.push_back(arg);
    }
    if (o.kernels.empty())
        fail("usage: boot_benchmark [--profile[=N]] [--work DIR] [--target-dir DIR] "
             "[--pack-kernel PATH] [--PACK_OPTION VALUE]... KERNEL...");
    return o;
}

} // namespace

// Works in stages that depend on each other: pack and build the images, measure the other
// encoders, run the boards, then print. Errors of a single kernel are carried in its kernel_run,
// so one bad input does not stop the rest.
int main(int argc, char** argv)
{
    options const o = parse_options(argc, argv);
    fs::create_directories(o.work);

    std::vector<kernel_run> runs;
    for (auto const& path : o.kernels) {
        kernel_run run;
        run.name = path.filename().string();
        run.kernel = host::read_file(path);
        // The index keeps kernels of the same file name apart: a/vmlinux and b/vmlinux get
        // 0-vmlinux and 1-vmlinux.
        run.image_dir = o.work / (std::to_string(runs.size()) + "-" + run.name);
        runs.push_back(std::move(run));
    }

    // Compressing is the slow step: all kernels at once, then the boards.
    std::vector<child> packs;
    for (size_t i = 0; i < runs.size(); ++i) {
        // The child leaves kernel.lzma and the image files in image_dir, where the later stages
        // read them; through the pipe comes nothing but a possible error.
        packs.push_back(start([&, i] {
            kernel_run const& run = runs[i];
            fs::create_directories(run.image_dir);
            report r;
            std::vector<std::string> pack = {o.pack_kernel};
            pack.insert(pack.end(), o.pack_options.begin(), o.pack_options.end());
            pack.push_back(o.kernels[i].string());
            pack.push_back((run.image_dir / "kernel.lzma").string());
            // step is overwritten by the image builder, which runs only after packing succeeded,
            // so the one status check below covers both programs.
            host::program_result step = host::run_program(pack);
            if (step.status == 0)
                step = host::run_program({MKIMAGE_PATH, "--payload",
                                          (run.image_dir / "kernel.lzma").string(),
                                          run.image_dir.string(), o.target_dir.string(), CROSS_CC});
            if (step.status != 0)
                r.set("error", step.out + step.err);
            return r;
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        report const r = finish(packs[i]);
        runs[i].build_error = r.get("error");
        runs[i].built = runs[i].build_error.empty();
        if (runs[i].built)
            runs[i].payload_size = fs::file_size(runs[i].image_dir / "kernel.lzma");
        else
            std::fprintf(stderr, "boot_benchmark: %s: %s\n", runs[i].name.c_str(),
                         runs[i].build_error.c_str());
    }

    // Has to follow the loop above: lzma_alone writes into image_dir, which the packing child
    // creates, and its many jobs should not compete with the packing.
    measure_encoders(runs, o.kernels);

    fs::path const bare_elf = o.target_dir / "bare_decoder.elf";
    // Holds the boot and the bare run of built kernels only, so its indices differ from those of
    // runs. The collecting loop skips the same kernels and counts with next: if the second of
    // three was not built, boards[1] belongs to the third.
    std::vector<std::pair<child, child>> boards;
    for (auto& run : runs) {
        if (!run.built)
            continue;
        bytes const payload = host::read_file(run.image_dir / "kernel.lzma");
        boards.emplace_back(
            start([&] { return measure_boot(run.image_dir, run.kernel); }),
            start([&, payload] { return measure_bare(bare_elf, payload, run.kernel); }));
    }
    size_t next = 0;
    for (auto& run : runs) {
        if (!run.built)
            continue;
        run.boot = finish(boards[next].first);
        run.bare = finish(boards[next].second);
        ++next;
    }

    std::printf("Instructions executed on the emulated board (it counts instructions, not "
                "cycles),\nper byte of decoded kernel; the boot runs from the firmware's "
                "entry to the kernel's.\n");
    if (!o.pack_options.empty()) {
        std::string line;
        for (auto const& word : o.pack_options)
            line += " " + word;
        std::printf("pack_kernel options:%s\n", line.c_str());
    }
    std::printf("\n");

    // Measured on the first image that was built and used for the target line below as well. What
    // is neither code nor rodata is printed as alignment.
    loader_size loader{};
    bool have_loader = false;
    for (auto const& run : runs)
        if (run.built) {
            loader = measure_loader(run.image_dir / "loader.linked.elf");
            have_loader = true;
            break;
        }
    if (have_loader)
        std::printf("loader code and texts (payload_start - link_base): %u bytes: code %u, "
                    "rodata %u, alignment %u\n\n",
                    loader.before_payload, loader.code, loader.rodata,
                    loader.before_payload - loader.code - loader.rodata);

    print_table(runs);

    bool broken = false;
    for (auto const& run : runs) {
        if (!run.built)
            continue;
        for (auto const* r : {&run.boot, &run.bare})
            if (!r->get("error").empty())
                std::printf("\n%s: measurement failed: %s\n", run.name.c_str(),
                            r->get("error").c_str());
        // A child that died sent neither key, and the empty strings fail these tests too, so a
        // lost measurement also counts as broken.
        if (run.boot.get("reached") != "yes" || run.boot.get("match") != "yes") {
            std::printf("\n*** %s: THE BOOT DID NOT PRODUCE THE KERNEL: %s; kernel bytes %s\n",
                        run.name.c_str(), run.boot.get("outcome").c_str(),
                        run.boot.get("match") == "yes" ? "match" : "DIFFER");
            broken = true;
        }
        if (run.bare.get("decoded") != "yes" || run.bare.get("match") != "yes") {
            std::printf("\n*** %s: THE BARE DECODER DID NOT PRODUCE THE KERNEL: %s, result %s; "
                        "kernel bytes %s\n",
                        run.name.c_str(), run.bare.get("outcome").c_str(),
                        run.bare.get("result").c_str(),
                        run.bare.get("match") == "yes" ? "match" : "DIFFER");
            broken = true;
        }
        uint64_t unattributed = 0;
        for (auto const& [name, count] : run.boot.routines)
            if (part_of(name) == unknown_part) {
                unattributed += count;
                std::printf("\n%s: %s instructions in %s, which belongs to no part\n",
                            run.name.c_str(), grouped(count).c_str(), name.c_str());
            }
    }

    // The targets, judged on the largest kernel: the figures above are the
    // benchmark's answer whatever they are.
    kernel_run const* largest = nullptr;
    // The strict comparison keeps the first of several kernels of equal size.
    for (auto const& run : runs)
        if (run.built && (!largest || run.kernel.size() > largest->kernel.size()))
            largest = &run;
    if (largest && have_loader) {
        // Taken as double so that the divisions below keep their fractions.
        double const size = double(largest->kernel.size());
        double const boot = double(largest->boot.number("instructions")) / size;
        double const bare = double(largest->bare.number("instructions")) / size;
        auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
        std::printf("\ntargets, on %s:\n", largest->name.c_str());
        // Both figures are per byte of the same kernel, so the ratio is that of the instruction
        // counts. With a bare figure of 60 the boot may take up to 61.2. Without a bare figure the
        // ratio prints as 0 and the target counts as missed.
        std::printf("  boot per byte <= %s x bare:   %s x bare  %s\n",
                    fixed(boot_over_bare_target, 2).c_str(),
                    fixed(bare ? boot / bare : 0, 4).c_str(),
                    verdict(bare && boot <= boot_over_bare_target * bare));
        std::printf("  boot per byte <= %s:            %s         %s\n",
                    fixed(boot_per_byte_target, 0).c_str(), fixed(boot, 3).c_str(),
                    verdict(boot <= boot_per_byte_target));
        std::printf("  loader code and texts <= %u:  %u bytes  %s\n", loader_size_target,
                    loader.before_payload, verdict(loader.before_payload <= loader_size_target));
        // An equal size meets this target but misses the next one, which asks for a smaller
        // payload. A size of 0, from an encoder that did not run, counts as missed in both.
        std::printf("  payload <= xz --format=lzma 9e at its best (%s): %s vs %s bytes  %s\n",
                    largest->xz_best_setting.c_str(), grouped(largest->payload_size).c_str(),
                    grouped(largest->xz_best).c_str(),
                    verdict(largest->xz_best && largest->payload_size <= largest->xz_best));
        std::printf("  payload < lzma_alone -lc1 -lp2 -pb2 -d25: %s vs %s bytes  %s\n",
                    grouped(largest->payload_size).c_str(), grouped(largest->lzma_alone).c_str(),
                    verdict(largest->lzma_alone && largest->payload_size < largest->lzma_alone));
    }

    if (o.profile_rows)
        for (auto const& run : runs) {
            if (!run.built)
                continue;
            // Parts are shown for the boot alone, since part_of sorts the loader's routines.
            print_profile("boot", run, run.boot, o.profile_rows, true);
            print_profile("bare LzmaDecode", run, run.bare, o.profile_rows, false);
        }
    // Loud, but not a failure: the figures above still stand for what ran.
    if (broken)
        std::printf("\n*** a decode went wrong: its instruction counts measure a broken run\n");
    // A wrong decode or a missed target does not change the exit status, so a script has to read
    // the output to notice either.
    return 0;
}
