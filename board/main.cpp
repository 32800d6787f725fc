// mt7621-board: boots an image on the emulated board, streams the console to
// standard output and says on the last line how the boot ended.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "host/file.h"
#include "memory_map.h"

namespace {

constexpr uint32_t default_args[4] = {0xa0a0a0a0, 0xa1a1a1a1, 0xa2a2a2a2, 0xa3a3a3a3};
// Stops a boot that would otherwise run on without end; --limit replaces it.
constexpr uint64_t default_limit = 4'000'000'000ull;

// Exit codes. A boot that stops itself before the kernel is no success,
// whatever the loader printed.
constexpr int exit_done = 0, exit_fault = 1, exit_limit = 2, exit_usage = 3, exit_halted = 4;

constexpr const char* register_names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                            "t0",   "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                            "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                            "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Joined from the constants that also initialise the options, so the defaults printed for --args,
// --ram, --limit and --link-base follow a change there. The exit status text is plain words and
// must be kept in step with the exit codes by hand.
std::string const usage =
    "usage: mt7621-board [options] IMAGE\n"
    "  --flat ADDRESS        IMAGE is a flat binary: place it and enter at ADDRESS\n"
    "                        (default: IMAGE is an ELF, loaded like the firmware does)\n"
    "  --args A0,A1,A2,A3    registers a0..a3 at entry (default " +
    board::hex(default_args[0]) + ",...," + board::hex(default_args[3]) +
    ")\n"
    "  --ram MIB             RAM size, 1 to " +
    std::to_string(board::ram_max_mib) + " (default " + std::to_string(board::ram_default_mib) +
    ")\n"
    "  --fill PATTERN        fill RAM with this 32-bit word before loading (default 0)\n"
    "  --limit N             stop after N instructions (default " +
    std::to_string(default_limit) +
    ")\n"
    "  --stop-at-kernel      stop when execution comes back to the entry (the kernel hand-off)\n"
    "  --link-base ADDRESS   where the loader copies itself (default " +
    board::hex(LINK_BASE) +
    ")\n"
    "exit status:\n"
    "  0  the kernel was entered: stopped at the hand-off with --stop-at-kernel, else the\n"
    "     kernel ran on and halted\n"
    "  1  fault, before or after the hand-off: an access outside RAM and the UART, a misuse\n"
    "     of the UART, a CPU exception\n"
    "  2  instruction limit reached\n"
    "  3  bad options or image\n"
    "  4  halted before the hand-off (the loader's \"System halted!\" or another stop)\n";

std::string after(uint64_t instructions)
{
    return " after " + std::to_string(instructions) +
           (instructions == 1 ? " instruction" : " instructions");
}

// Carries the message for a bad option or image up to main, which prints it and returns
// exit_usage. It does not derive from std::exception, so main needs a catch clause of its own for
// it.
struct usage_error {
    std::string message;
};

// Tries the text as an integer first, then as a floating-point number, and throws if neither
// reading takes it whole. Base 0 lets the prefix decide: 0x10 is 16 and 010 is octal 8. With 4e9
// the first reading stops at the e, the second gives 4000000000. 1.5 fails the floor test.
uint64_t parse_number(const std::string& option, const std::string& text, uint64_t max)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(begin, &end, 0);
    // strtoull accepts a minus sign and wraps the result, so -1 would come out as the largest
    // value; the test on the first character keeps that out. errno must be zeroed before each
    // attempt, because the library sets it on overflow but does not clear it on success.
    if (!text.empty() && text[0] != '-' && errno == 0 && *end == '\0' && value <= max)
        return value;
    // Counts like 4e9.
    errno = 0;
    double real = std::strtod(begin, &end);
    if (!text.empty() && errno == 0 && *end == '\0' && real >= 0 && real <= double(max) &&
        real == std::floor(real))
        return uint64_t(real);
    throw usage_error{"bad value for " + option + ": '" + text + "'"};
}

struct options {
    std::string image;
    bool flat = false;
    uint32_t flat_address = 0;
    // Copied element by element, since an array member can't be initialised from another array.
    uint32_t args[4] = {default_args[0], default_args[1], default_args[2], default_args[3]};
    uint32_t ram_mib = board::ram_default_mib;
    bool fill = false;
    uint32_t pattern = 0;
    uint64_t limit = default_limit;
    bool stop_at_kernel = false;
    uint32_t link_base = LINK_BASE;
};

options parse(int argc, char** argv)
{
    options o;
    std::vector<std::string> words(argv + 1, argv + argc);
    for (size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i], value;
        bool has_value = false;
        // Splits --ram=64 into the word --ram and the value 64, at the first equals sign. Words
        // without the leading dashes are left whole, so an image path may contain an equals sign.
        if (auto eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = word.substr(eq + 1);
            word = word.substr(0, eq);
            has_value = true;
        }
        // Gives the option's value: the part after the equals sign, or else the following word. It
        // captures i by reference and moves it on, so the loop does not see that word again as an
        // option or image. Call it once per option, or it takes a further word.
        auto next = [&]() {
            if (has_value)
                return value;
            if (i + 1 >= words.size())
                throw usage_error{word + " needs a value"};
            return words[++i];
        };
        if (word == "--help" || word == "-h") {
            std::fputs(usage.c_str(), stdout);
            std::exit(exit_done);
        } else if (word == "--flat") {
            o.flat = true;
            o.flat_address = uint32_t(parse_number(word, next(), 0xFFFFFFFF));
        } else if (word == "--args") {
            std::string list = next();
            // Starts with one empty part, and each comma opens another, so 1,,2,3 yields four
            // parts with the second empty. The count passes then, and parse_number refuses the
            // empty one.
            std::vector<std::string> parts{""};
            for (char c : list)
                c == ',' ? parts.push_back("") : parts.back().push_back(c);
            if (parts.size() != 4)
                throw usage_error{"--args needs four values A0,A1,A2,A3, got '" + list + "'"};
            for (int k = 0; k < 4; ++k)
                o.args[k] = uint32_t(parse_number(word, parts[k], 0xFFFFFFFF));
        } else if (word == "--ram") {
            std::string text = next();
            // Parsed against the full 32-bit range, so that a number such as 0 or one just above
            // the maximum gets the message below, which names the permitted range.
            o.ram_mib = uint32_t(parse_number(word, text, 0xFFFFFFFF));
            if (o.ram_mib == 0 || o.ram_mib > board::ram_max_mib)
                throw usage_error{"bad value for --ram: '" + text + "' (1 to " +
                                  std::to_string(board::ram_max_mib) + " MiB)"};
        } else if (word == "--fill") {
            o.fill = true;
            o.pattern = uint32_t(parse_number(word, next(), 0xFFFFFFFF));
        } else if (word == "--limit") {
            o.limit = parse_number(word, next(), UINT64_MAX / 2);
        } else if (word == "--stop-at-kernel" && !has_value) {
            o.stop_at_kernel = true;
        } else if (word == "--link-base") {
            o.link_base = uint32_t(parse_number(word, next(), 0xFFFFFFFF));
        } else if (word.size() > 1 && word[0] == '-') {
            throw usage_error{"unknown option " + word};
        } else if (o.image.empty()) {
            // A lone dash also ends up here as an image name, because the option test above asks
            // for more than one character.
            o.image = word;
        } else {
            throw usage_error{"more than one image: " + o.image + " and " + word};
        }
    }
    if (o.image.empty())
        throw usage_error{"no image given"};
    return o;
}

// Reads the image, builds the machine, fills and loads RAM, sets up the watches and argument
// registers, then runs and turns the stop reason into an exit code. Problems with the image are
// rethrown as usage_error, so they end in exit_usage and not in exit_fault.
int boot(const options& o)
{
    std::vector<uint8_t> image;
    try {
        // Nothing larger fits, and a device like /dev/zero would never end.
        image = host::read_file(o.image, uint64_t(o.ram_mib) << 20,
                                "the board's RAM (--ram " + std::to_string(o.ram_mib) + ")");
    } catch (const board::error& e) {
        throw usage_error{e.what()};
    }
    board::machine machine(o.ram_mib);
    // The last byte sent to standard output, shared by the console callback and say. Starting it
    // as a newline keeps say from printing an empty line when the console has printed nothing.
    int last_byte = '\n';
    machine.uart().on_byte([&](uint8_t byte) {
        std::fputc(byte, stdout);
        last_byte = byte;
    });
    // Prints a report on a line of its own: if the console stopped in the middle of a line, that
    // line is ended first.
    auto say = [&](const std::string& line) {
        if (last_byte != '\n')
            std::fputc('\n', stdout);
        std::fprintf(stdout, "board: %s\n", line.c_str());
        last_byte = '\n';
    };

    // Has to come before loading, or the pattern would overwrite the image. The length leaves out
    // one page of the RAM size.
    if (o.fill)
        machine.fill(board::ram_base, machine.ram_size() - board::page_size, o.pattern);
    uint32_t entry = o.flat_address;
    std::vector<board::range> code;
    try {
        if (o.flat) {
            machine.load_flat(image, o.flat_address);
            code.push_back({o.flat_address, uint32_t(o.flat_address + image.size())});
        } else {
            entry = machine.load_elf(image);
            code = machine.code_ranges();
        }
    } catch (const board::error& e) {
        throw usage_error{o.image + ": " + e.what()};
    }
    // The loader copies itself from where it was loaded to the link base.
    uint32_t image_start = code.empty() ? entry : code.front().begin;
    // The lowest start among the ranges is taken, since nothing here relies on their order.
    for (const auto& r : code)
        image_start = std::min(image_start, r.begin);
    for (const auto& r : code) {
        // Unsigned arithmetic, so a link base below the image works too: from 0x81001000 to
        // 0x80001000 the offset is 0xff000000, and adding it wraps round to the right address.
        uint32_t offset = o.link_base - image_start;
        try {
            machine.watch_code(r.begin, r.end, offset);
        } catch (const board::error&) {
            try {
                machine.watch_code(r.begin, r.end); // the copy would leave RAM
            } catch (const board::error&) {
                // Sections placed outside RAM: nothing there to watch.
            }
        }
    }
    for (int k = 0; k < 4; ++k)
        machine.set_reg(board::gpr::a0 + k, o.args[k]);

    std::string kernel = "jumped to the kernel at " + board::hex(entry);
    // Set when execution arrives at the entry without --stop-at-kernel. It decides whether a later
    // halt counts as success (0) or as a stop before the kernel (4).
    bool handed_off = false;
    if (o.stop_at_kernel)
        machine.stop_at(entry);
    else
        machine.on_arrival(entry, [&](uint64_t count) {
            // Only the first arrival is the hand-off; if the kernel passes this address again,
            // nothing more is printed.
            if (!handed_off)
                say(kernel + after(count) + ", running on");
            handed_off = true;
        });

    auto result = machine.run(entry, o.limit);
    std::string count = after(result.instructions);
    std::string in_kernel = handed_off ? " (after the hand-off to the kernel)" : "";
    switch (result.kind) {
    case board::stop_kind::reached: say(kernel + count); return exit_done;
    case board::stop_kind::halted:
    case board::stop_kind::returned:
        if (handed_off) {
            say("the kernel halted at " + board::hex(result.pc) + count);
            return exit_done;
        }
        say("halted at " + board::hex(result.pc) + count + ", before the hand-off to the kernel");
        return exit_halted;
    case board::stop_kind::fault:
        for (int line = 0; line < 4; ++line) {
            std::string text;
            for (int k = 8 * line; k < 8 * line + 8; ++k) {
                // The longest field is 13 characters, four for the name, the equals sign and eight
                // hex digits, so it fits with its terminator.
                char field[24];
                // Only "zero" is longer than two letters; it opens the first column.
                std::snprintf(field, sizeof field, "%s%*s=%08x", text.empty() ? "" : " ",
                              k % 8 ? 2 : 4, register_names[k], machine.reg(k));
                text += field;
            }
            say(text);
        }
        say("fault at " + board::hex(result.pc) + ": " + result.fault + count + in_kernel);
        return exit_fault;
    // Returns exit_limit even if the kernel had been entered; only the text tells the two cases
    // apart.
    case board::stop_kind::limit:
        say("instruction limit " + std::to_string(o.limit) + " reached" + in_kernel);
        return exit_limit;
    }
    // Reached only by a stop kind without a case above, which then counts as a fault.
    return exit_fault;
}

} // namespace

int main(int argc, char** argv)
{
    // The console reaches a pipe byte by byte, so a boot stopped from outside
    // leaves everything it printed, even half a line.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        int code = boot(parse(argc, argv));
        std::fflush(stdout);
        return code;
    } catch (const usage_error& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "mt7621-board: %s\n", e.message.c_str());
        return exit_usage;
    } catch (const std::exception& e) {
        // Other exceptions derived from std::exception, such as a failed allocation, share
        // exit_usage with bad options.
        std::fflush(stdout);
        std::fprintf(stderr, "mt7621-board: %s\n", e.what());
        return exit_usage;
    }
}
