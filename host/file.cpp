/*
 * Reads and writes whole files through POSIX calls, turning system errors into a host::error that
 * starts with the path. Both directions loop over partial transfers and retry when a signal
 * interrupts. Writing goes to a neighbouring .part file that takes the real name only after
 * everything, closing included, has succeeded.
 */
#include "host/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace host {

namespace {

std::string fault(std::filesystem::path const& path, int number)
{
    return path.string() + ": " + std::strerror(number);
}

// Closes on every way out, so a thrown error leaks no descriptor.
struct descriptor {
    int fd;
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

bytes read_file(std::filesystem::path const& path, uint64_t max_size, std::string const& limit)
{
    descriptor in{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        throw error(fault(path, errno));
    struct stat status;
    if (fstat(in.fd, &status) != 0)
        throw error(fault(path, errno));
    if (S_ISDIR(status.st_mode))
        throw error(path.string() + ": not a file (a directory)");

    bytes data;
    // The reported size only saves reallocations; the loop reads to the end whatever it says, as a
    // pipe or a growing file may hold a different amount.
    if (S_ISREG(status.st_mode) && uint64_t(status.st_size) <= max_size)
        data.reserve(size_t(status.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t const n = read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw error(fault(path, errno));
        if (n == 0)
            return data;
        // Tested before the append, so data never exceeds the limit: with max_size 10 and 8 bytes
        // held, 2 more pass and 3 are refused.
        if (data.size() + uint64_t(n) > max_size)
            throw error(path.string() + ": longer than " + std::to_string(max_size) + " bytes" +
                        (limit.empty() ? "" : ", " + limit));
        data.insert(data.end(), buffer, buffer + n);
    }
}

void write_file(std::filesystem::path const& path, bytes const& data)
{
    std::string const part = path.string() + ".part";
    descriptor out{open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0)
        throw error(fault(path, errno));
    auto give_up = [&](int number) {
        unlink(part.c_str());
        throw error(fault(path, number));
    };
    for (size_t done = 0; done < data.size();) {
        ssize_t const n = write(out.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            give_up(n < 0 ? errno : EIO);
        done += size_t(n);
    }
    // Closing can report a write error, so it comes before the rename. Setting fd to -1 stops the
    // destructor from closing the same number again.
    int const closed = close(out.fd);
    out.fd = -1;
    if (closed != 0 || rename(part.c_str(), path.c_str()) != 0)
        give_up(errno);
}

void write_file(std::filesystem::path const& path, std::string const& text)
{
    write_file(path, bytes(text.begin(), text.end()));
}

} // namespace host
