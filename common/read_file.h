// Reads a whole file into memory with plain reads: a stream's idea of the
// size cannot be trusted for everything that opens (a directory does).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra {

// The bytes of a stream read so far, kept in blocks of a fixed size: growing
// never moves them, so a stream near its cap never holds two copies at once.
class StreamBytes {
public:
    explicit StreamBytes(std::size_t blockBytes) : blockBytes_(std::max<std::size_t>(blockBytes, 1)) {}

    std::uint64_t size() const { return used_; }

    // Copies `n` bytes from `offset`; false when they have not all been read.
    bool copy(std::uint64_t offset, void* to, std::size_t n) const {
        if (offset > used_ || n > used_ - offset) return false;
        auto* out = static_cast<std::uint8_t*>(to);
        while (n > 0) {
            const std::size_t in = static_cast<std::size_t>(offset % blockBytes_);
            const std::size_t take = std::min(n, blockBytes_ - in);
            std::memcpy(out, blocks_[static_cast<std::size_t>(offset / blockBytes_)].get() + in, take);
            out += take;
            offset += take;
            n -= take;
        }
        return true;
    }

    // Reads until `want` bytes are held or the stream ends; false on an error.
    bool readUpTo(int fd, std::uint64_t want) {
        while (used_ < want) {
            const std::size_t in = static_cast<std::size_t>(used_ % blockBytes_);
            if (in == 0 && used_ / blockBytes_ == blocks_.size())
                blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(blockBytes_));
            const std::size_t room =
                static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes_ - in, want - used_));
            const ssize_t n = ::read(fd, blocks_.back().get() + in, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            used_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    // Moves every byte into `out`, sized exactly; each block is freed once
    // copied, so the peak is the bytes and one block.
    void moveTo(std::vector<std::uint8_t>& out) {
        out.clear();
        out.shrink_to_fit();
        out.reserve(static_cast<std::size_t>(used_));
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            const std::uint64_t start = std::uint64_t{b} * blockBytes_;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes_, used_ - start));
            out.insert(out.end(), blocks_[b].get(), blocks_[b].get() + take);
            blocks_[b].reset();
        }
        blocks_.clear();
        used_ = 0;
    }

private:
    std::size_t blockBytes_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint64_t used_ = 0;
};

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
    // For a format that declares its own length: how many bytes the stream
    // must hold before it is asked again, judged from what it holds. Reading
    // stops once it asks for no more than that.
    std::uint64_t (*wanted)(const StreamBytes& read) = nullptr;
    // A regular file whose head `headFits` rejects is read no further either.
    bool headFirstInFiles = false;
};

namespace detail {

constexpr std::size_t kStreamBlockBytes = std::size_t{1} << 20;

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

inline bool headRejected(const StreamBounds& bounds, std::span<const std::uint8_t> head) {
    // A shorter head is all there is (or all that may be read).
    return bounds.headFits && head.size() == bounds.headBytes && !bounds.headFits(head);
}

// What `bounds` allow of a stream, into `out` (sized exactly).
inline bool readStream(int fd, std::vector<std::uint8_t>& out, const StreamBounds& bounds,
                       std::size_t blockBytes = kStreamBlockBytes) {
    StreamBytes bytes(blockBytes);
    bool ok = bytes.readUpTo(fd, std::min<std::uint64_t>(bounds.headBytes, bounds.maxBytes));
    std::vector<std::uint8_t> head(static_cast<std::size_t>(bytes.size()));
    bytes.copy(0, head.data(), head.size());
    if (ok && !headRejected(bounds, head)) {
        if (!bounds.wanted) {
            ok = bytes.readUpTo(fd, bounds.maxBytes);
        } else {
            for (;;) {
                const std::uint64_t want = std::min(bounds.wanted(bytes), bounds.maxBytes);
                if (want <= bytes.size()) break;
                ok = bytes.readUpTo(fd, want);
                if (!ok || bytes.size() < want) break;  // an error, or the stream ended
            }
        }
    }
    bytes.moveTo(out);
    return ok;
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
    bool ok = true;
    out.clear();
    if (regular) {
        std::size_t used = 0;
        bool rejected = false;
        if (bounds.headFirstInFiles && bounds.headFits) {
            ok = detail::readUpTo(fd, out, used, bounds.headBytes);
            rejected = ok && detail::headRejected(bounds, {out.data(), used});
        }
        if (ok && !rejected) {
            // One byte beyond the size, so the end shows without growing; a
            // file that grows meanwhile is still read to its end.
            out.resize(std::max(static_cast<std::size_t>(st.st_size) + 1, used));
            ok = detail::readUpTo(fd, out, used, std::numeric_limits<std::uint64_t>::max());
        }
        out.resize(used);
    } else {
        ok = detail::readStream(fd, out, bounds);
    }
    ::close(fd);
    return ok;
}

} // namespace nuvra
