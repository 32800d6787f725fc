/*
 * Starts a child with its input from /dev/null and its two outputs on pipes, gathers both until
 * they close, and only then waits for the exit status. That order matters: a child blocked on a
 * full pipe would never exit. A failure to start it comes back as status 127 rather than as an
 * exception.
 */
#include "host/program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace host {

// argv must not be empty, since its first word is both the program to run and the name in the
// messages.
program_result run_program(std::vector<std::string> const& argv)
{
    program_result result;
    std::vector<char*> args;
    for (auto const& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {127, "", argv[0] + ": " + std::strerror(errno)};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {127, "", argv[0] + ": " + std::strerror(errno)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates lose close-on-exec, while the pipes' original descriptors close by themselves
    // when the program starts.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t child = -1;
    int const spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write ends still open, the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);

    // Both pipes at once, so a program that fills one cannot stall.
    pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    for (int open_ends = 2; open_ends > 0;) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t const n = read(ends[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(ends[i].fd);
                // poll skips a negative descriptor and clears its revents, so a finished end drops
                // out of later rounds.
                ends[i].fd = -1;
                --open_ends;
            }
        }
    }
    for (auto const& end : ends)
        if (end.fd >= 0)
            close(end.fd);

    if (spawned != 0) {
        result.status = 127;
        result.err = argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace host
