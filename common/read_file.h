// Reads a whole file into memory with plain reads: a stream's idea of the
// size cannot be trusted for everything that opens (a directory does).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

// What a reader accepts from a file that is not a regular file (a pipe, a
// device): its size is unknown and its bytes may never end.
struct StreamBounds {
    // The first `headBytes` bytes are read first; when `headFits` rejects them
    // nothing more is read and the caller parses only those. It sees exactly
    // `headBytes` bytes.
    std::size_t headBytes = 0;
    bool (*headFits)(std::span<const std::uint8_t> head) = nullptr;
    // Reading stops here; what was read is parsed.
    std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
};

namespace detail {

// Reads until `out` holds `want` bytes or the file ends; false on an error.
inline bool readUpTo(int fd, std::vector<std::uint8_t>& out, std::size_t& used, std::uint64_t want) {
    while (used < want) {
        if (used == out.size())
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, std::max<std::size_t>(out.size() * 2, 65536))));
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        used += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace detail

// Every byte of a regular file; of any other file, what `bounds` allow.
// False when it cannot be opened or read. A directory opens but fails to read.
inline bool readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                          const StreamBounds& bounds = {}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::size_t used = 0;
    bool ok = true;
    out.clear();
    if (regular) {
        // One byte beyond the size, so the end shows without growing; a file
        // that grows meanwhile is still read to its end.
        out.resize(static_cast<std::size_t>(st.st_size) + 1);
        ok = detail::readUpTo(fd, out, used, std::numeric_limits<std::uint64_t>::max());
    } else {
        ok = detail::readUpTo(fd, out, used, std::min<std::uint64_t>(bounds.headBytes, bounds.maxBytes));
        // A shorter head is all there is (or all that may be read).
        const bool fits = !bounds.headFits || used < bounds.headBytes || bounds.headFits({out.data(), used});
        if (ok && fits) ok = detail::readUpTo(fd, out, used, bounds.maxBytes);
    }
    ::close(fd);
    out.resize(used);
    return ok;
}

} // namespace nuvra
