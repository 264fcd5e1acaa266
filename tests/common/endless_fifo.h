// A FIFO that a thread of the test feeds without end: what a hostile input
// of the readers looks like. Header-only, shared by the tests that need it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::test {

// Creates the FIFO at `path`; once a reader opens it, sends `head` one byte
// per write (so that reads come back short), then blocks of `fill` bytes,
// about 64 MB/s at most, until the reader goes, `fillBytes` are sent or the
// object is destroyed.
class EndlessFifo {
public:
    EndlessFifo(std::filesystem::path path, std::string head, char fill,
                std::size_t fillBytes = std::numeric_limits<std::size_t>::max())
        : path_(std::move(path)) {
        ::signal(SIGPIPE, SIG_IGN); // a reader that goes ends the writes with EPIPE
        std::filesystem::remove(path_);
        ::mkfifo(path_.c_str(), 0600);
        writer_ = std::thread([this, head = std::move(head), fill, fillBytes] {
            const int fd = ::open(path_.c_str(), O_WRONLY);
            if (fd < 0) {
                done_ = true;
                return;
            }
            bool open = true;
            for (char c : head) open = open && ::write(fd, &c, 1) == 1;
            const std::vector<char> block(65536, fill);
            for (std::size_t left = fillBytes; open && !stop_ && left > 0;) {
                const ssize_t put = ::write(fd, block.data(), std::min(left, block.size()));
                open = put > 0;
                if (open) left -= static_cast<std::size_t>(put);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ::close(fd);
            done_ = true;
        });
    }
    EndlessFifo(const EndlessFifo&) = delete;
    EndlessFifo& operator=(const EndlessFifo&) = delete;
    ~EndlessFifo() {
        stop_ = true;
        // A writer still waiting for its reader gets one and goes; one blocked
        // in a write finds no reader once this one is closed again.
        while (!done_) {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        writer_.join();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread writer_;
};

} // namespace nuvra::test
