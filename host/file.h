// Whole files in and out: a file is read only if it is a file, and written
// so that it appears whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "host/error.h"

namespace host {

using bytes = std::vector<uint8_t>;

// The whole file.  Refuses a directory ("not a file") and anything longer
// than `max_size` bytes, which also stops a device such as /dev/zero; the
// error then names `limit`, what sets that size.
bytes read_file(std::filesystem::path const& path,
                uint64_t max_size = std::numeric_limits<uint64_t>::max(),
                std::string const& limit = {});

// Writes beside `path` and renames over it, so a reader never sees part of
// the file; on failure nothing of the new file is left.
void write_file(std::filesystem::path const& path, bytes const& data);
void write_file(std::filesystem::path const& path, std::string const& text);

} // namespace host
