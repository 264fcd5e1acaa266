// Reads a whole file into memory with plain reads: a stream's idea of the
// size cannot be trusted for everything that opens (a directory does).
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

// Every byte of a file (regular or not); false when it cannot be opened or
// read. A directory opens but fails to read.
inline bool readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::size_t capacity = 65536;
    // One byte beyond the size, so the end shows without growing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) capacity = static_cast<std::size_t>(st.st_size) + 1;
    out.resize(capacity);
    std::size_t used = 0;
    bool ok = true;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return ok;
}

} // namespace nuvra
