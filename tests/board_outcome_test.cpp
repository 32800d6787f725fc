// mt7621-board as a script sees it: the exit status and the last line for
// each way a boot can end, and a console that reaches a pipe while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <string>

#include "boot_support.h"
#include "memory_map.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::image;

std::string const board_path = MT7621_BOARD_PATH;

bytes words(std::vector<uint32_t> const& code)
{
    bytes out;
    for (uint32_t word : code)
        for (int k = 0; k < 4; ++k)
            out.push_back(uint8_t(word >> (8 * k)));
    return out;
}

std::string last_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    size_t const end = text.find_last_of('\n');
    return end == std::string::npos ? text : text.substr(end + 1);
}

struct outcome_case {
    char const* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> seen; // in standard output, before the last line
    // The last line of standard output (of standard error for status 3), as
    // a regular expression.
    std::string last;
};

TEST(board_outcome, exit_status_and_last_line_tell_the_boots_apart)
{
    std::string const sample = test::build_path("loader.elf").string();

    // The header's kernel size, damaged after the build, claims 100 times
    // what the stream holds: a data error for the loader.
    image damaged(test::pack(test::some_code(5000)));
    damaged.patch_payload(5, {0x20, 0xa1, 0x07, 0, 0, 0, 0, 0});
    // A null-pointer load as the kernel's first instruction: the loader has
    // cleared ERL, so kuseg goes through the TLB.
    image null_kernel(
        test::pack(words({0x8c090000 /* lw t1,0(zero) */, 0, 0x1000ffff /* b . */, 0})));
    test::temp_dir dir;
    fs::path const flat = dir.path() / "flat.bin";
    test::write_file(flat, words({0x3c089f00 /* lui t0,0x9f00 */, 0x8d090000 /* lw t1,0(t0) */,
                                  0x1000ffff /* b . */, 0}));

    std::string const n = R"(\d+ instructions?)";
    std::vector<outcome_case> const cases = {
        {"the sample kernel runs on and halts",
         {sample},
         0,
         {"Sample kernel started: a0=a0a0a0a0 a1=a1a1a1a1 a2=a2a2a2a2 a3=a3a3a3a3\n"},
         "board: the kernel halted at 0x8000[0-9a-f]{4} after " + n},
        {"stopped at the hand-off",
         {"--stop-at-kernel", sample},
         0,
         {"Starting kernel at 80001000...\n"},
         "board: jumped to the kernel at 0x80001000 after " + n},
        {"damaged payload",
         {damaged.elf().string()},
         4,
         {"Decompressing kernel... failed, data error!\n", "System halted!\n"},
         "board: halted at 0x820[0-9a-f]{5} after " + n + ", before the hand-off to the kernel"},
        {"load outside RAM",
         {"--ram", "16", "--flat", "0x80001000", flat.string()},
         1,
         {"board:   t0=9f000000 t1=00000000 "},
         R"(board: fault at 0x80001004: bus error on load \(DBE\) from 0x9f000000 after 1 )"
         "instruction"},
        {"RAM too small for the loader's copy",
         {"--ram", "16", sample},
         1,
         {},
         R"(board: fault at 0x8000[0-9a-f]{4}: bus error on store \(DBE\) to 0x82000000 after )" +
             n},
        {"the kernel loads through a null pointer",
         {null_kernel.elf().string()},
         1,
         {"Starting kernel at 80001000...\n"},
         R"(board: fault at 0x80001000: TLB refill on load \(TLBL\) from 0x00000000 after )" + n +
             R"( \(after the hand-off to the kernel\))"},
        {"instruction limit",
         {"--limit", "1000", sample},
         2,
         {},
         "board: instruction limit 1000 reached"},
        {"bad option",
         {"--frobnicate", sample},
         3,
         {},
         "mt7621-board: unknown option --frobnicate"},
        {"image larger than RAM",
         {"--ram", "1", "/dev/zero"},
         3,
         {},
         "mt7621-board: /dev/zero: longer than 1048576 bytes, the board's RAM \\(--ram 1\\)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {board_path};
        command.insert(command.end(), c.args.begin(), c.args.end());
        auto const result = test::run(command);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        std::string const last = last_line(c.status == 3 ? result.err : result.out);
        EXPECT_TRUE(std::regex_match(last, std::regex(c.last))) << last;
        size_t const verdict = result.out.rfind(last);
        for (auto const& text : c.seen)
            EXPECT_LT(result.out.find(text), verdict) << text << " in\n" << result.out;
    }
}

// mt7621-board with its standard output on a pipe, killed at the end.
class piped_board {
public:
    explicit piped_board(std::vector<std::string> const& argv)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        std::vector<char*> args;
        for (auto const& word : argv)
            args.push_back(const_cast<char*>(word.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        int const spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        out_ = ends[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error(argv[0] + ": cannot start");
        }
    }
    ~piped_board()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    piped_board(piped_board const&) = delete;
    piped_board& operator=(piped_board const&) = delete;

    // What has come when `text` has, or all there is once the output ends.
    std::string read_until(std::string const& text)
    {
        std::string out;
        char buffer[4096];
        while (out.find(text) == std::string::npos) {
            ssize_t const got = read(out_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            out.append(buffer, size_t(got));
        }
        return out;
    }

    bool running()
    {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(board_outcome, console_reaches_a_pipe_while_the_board_runs)
{
    // A kernel that never ends and is no halt: the board only stops at the
    // limit, some seconds later.
    image forever(
        test::pack(words({0x25080001 /* 1: addiu t0,t0,1 */, 0x1000fffe /* b 1b */, 0 /* nop */})));
    piped_board board({board_path, "--limit", "100000000", forever.elf().string()});
    std::string const line = "Starting kernel at 80001000...";
    std::string const out = board.read_until(line);
    ASSERT_NE(out.find(line), std::string::npos) << out;
    // Held back until the end, it would come with the board's last line.
    EXPECT_EQ(out.find("instruction limit"), std::string::npos) << out;
    EXPECT_TRUE(board.running());
}

} // namespace
