// Running another program: no shell, so no file name is ever read as a
// command, and no standard input, so nothing can wait for a terminal.
#pragma once

#include <string>
#include <vector>

namespace host {

struct program_result {
    // The exit status; 128 + the signal for a program killed by one, and
    // 127 with `err` saying why when the program could not be started.
    int status = -1;
    std::string out, err;
};

// Runs argv[0], looked up in PATH, and waits for it, collecting both outputs.
program_result run_program(std::vector<std::string> const& argv);

} // namespace host
