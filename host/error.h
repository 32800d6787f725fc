// What the host library's readers, writers and runners throw: one line that
// names the file or program and the fault, for the tool to print after its
// own name.
#pragma once

#include <stdexcept>

namespace host {

struct error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace host
