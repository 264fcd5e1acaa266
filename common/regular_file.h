// Model and table files opened without waiting: a pipe without a writer in
// place of one must not hang a job, so only a regular file is ever read.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

// What a path is when opened without waiting.
enum class OpenedAs { nothing, regularFile, otherFile };

inline OpenedAs openedAs(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return OpenedAs::nothing;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? OpenedAs::regularFile : OpenedAs::otherFile;
}

// An open regular file, read in order through a small buffer.
class RegularFile {
public:
    // Empty when the path does not open or is not a regular file (a pipe, a
    // device, a directory). Links are followed.
    static std::optional<RegularFile> open(const std::filesystem::path& path) {
        // Without O_NONBLOCK, opening a pipe waits for a writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
    }

    RegularFile(RegularFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), size_(other.size_), buffer_(std::move(other.buffer_)),
          begin_(other.begin_), end_(other.end_), position_(other.position_) {}
    RegularFile& operator=(RegularFile&&) = delete;
    RegularFile(const RegularFile&) = delete;
    ~RegularFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The size when it was opened.
    std::uint64_t size() const { return size_; }
    // Where the next read starts.
    std::uint64_t position() const { return position_; }

    // Exactly `n` bytes from the position on; false on a short read or an error.
    bool read(void* to, std::size_t n) {
        auto* out = static_cast<std::uint8_t*>(to);
        while (n > 0) {
            if (begin_ == end_ && n >= kBufferBytes) {
                // Large reads skip the buffer.
                const ssize_t got = ::read(fd_, out, n);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                position_ += static_cast<std::uint64_t>(got);
                out += got;
                n -= static_cast<std::size_t>(got);
                continue;
            }
            if (begin_ == end_ && !fill()) return false;
            const std::size_t take = std::min(n, end_ - begin_);
            std::memcpy(out, buffer_.get() + begin_, take);
            begin_ += take;
            position_ += take;
            out += take;
            n -= take;
        }
        return true;
    }

    // Appends everything from the position to the end, which may lie past
    // the size if the file grew; false on an error.
    bool readRest(std::string& out) {
        for (;;) {
            if (begin_ == end_ && !fill()) return ended_;
            out.append(reinterpret_cast<const char*>(buffer_.get()) + begin_, end_ - begin_);
            position_ += end_ - begin_;
            begin_ = end_;
        }
    }

    bool seek(std::uint64_t offset) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
            ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
            return false;
        begin_ = end_ = 0;
        position_ = offset;
        return true;
    }

    // Nothing is left to read (an error counts as something left).
    bool atEnd() { return begin_ == end_ && !fill() && ended_; }

private:
    static constexpr std::size_t kBufferBytes = 65536;

    RegularFile(int fd, std::uint64_t size)
        : fd_(fd), size_(size), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes)) {}

    bool fill() {
        ended_ = false;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.get(), kBufferBytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended_ = n == 0;
                return false;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
    }

    int fd_;
    std::uint64_t size_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t position_ = 0;
    bool ended_ = false;
};

// Every byte of a regular file; empty when it is not one or cannot be read.
inline std::optional<std::string> readRegularFile(const std::filesystem::path& path) {
    std::optional<RegularFile> file = RegularFile::open(path);
    std::string text;
    if (!file || !file->readRest(text)) return std::nullopt;
    return text;
}

} // namespace nuvra
