// Writing files that are later renamed into place: a fresh file that no link
// planted at its name can redirect, all bytes written, synced to disk.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

// Removes the entry at `path` unless it is a directory; a symbolic link is
// removed itself, never followed. True when nothing but a directory (or
// nothing at all) is left there.
inline bool unlinkUnlessDirectory(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) return true;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A new, empty file at `path` open for writing, or -1 (errno set). Whatever
// was there before is removed first, except a directory, which makes the
// creation fail: the file is created exclusively and never through a link.
inline int createFreshFile(const std::filesystem::path& path) {
    if (!unlinkUnlessDirectory(path)) return -1;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// How a writer opens its file.
enum class WriteMode {
    inPlace, // created or truncated where it is, following links (a device works)
    staged,  // a temporary file to be renamed into place: created fresh and
             // synced to disk before it is closed
};

inline int openForWriting(const std::filesystem::path& path, WriteMode mode) {
    if (mode == WriteMode::staged) return createFreshFile(path);
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Writes every byte, retrying interrupted and short writes.
inline bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Flushes the file to stable storage. EINVAL: the file cannot be synced at
// all (a pipe, a device); its bytes went where they go.
inline bool syncFile(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

// A rename is only durable once the directory entry is on disk. Failures are
// not reported: the file is already in place under its name.
inline void syncDirectoryOf(const std::filesystem::path& file) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace nuvra
