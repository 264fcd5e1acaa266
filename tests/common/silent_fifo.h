// A FIFO that nobody writes to, in place of a file a reader should refuse:
// a reader that opens it as a plain file waits for ever. So that a test
// reports such a reader instead of hanging, a thread opens the FIFO for
// writing now and then, which frees a waiting reader (it then sees an empty
// file), and remembers that it did. Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra::test {

class SilentFifo {
public:
    explicit SilentFifo(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::remove(path_);
        ::mkfifo(path_.c_str(), 0600);
        rescuer_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                if (wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; })) break;
                // Opening for writing without waiting works only while a reader has it open.
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    freed_ = true;
                    ::close(fd);
                }
            }
        });
    }
    SilentFifo(const SilentFifo&) = delete;
    SilentFifo& operator=(const SilentFifo&) = delete;
    ~SilentFifo() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        rescuer_.join();
        std::filesystem::remove(path_);
    }

    const std::filesystem::path& path() const { return path_; }
    // A reader had opened the FIFO and waited on it.
    bool freedAReader() const { return freed_; }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> freed_{false};
    std::thread rescuer_;
};

} // namespace nuvra::test
