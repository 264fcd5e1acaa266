// Runs a program the way a host runs the worker: arguments, a pipe on its
// standard input, its standard output and error read line by line.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace nuvra::test {

struct Line {
    std::string text;
    double seconds; // since the start of the process
};

struct Result {
    int exitCode = -1; // -1 when killed by a signal or timed out
    std::vector<Line> out;
    std::vector<Line> err;
    bool timedOut = false;
    std::vector<std::string> outTexts() const;
};

class Running {
public:
    void closeStdin();
    int pid() const { return pid_; }
    double seconds() const;

private:
    friend Result run(const std::string&, const std::vector<std::string>&, const struct RunOptions&);
    int pid_ = -1;
    int stdinFd_ = -1;
    std::chrono::steady_clock::time_point start_;
};

struct RunOptions {
    // Called for each standard-output line as it arrives.
    std::function<void(const Line&, Running&)> onLine;
    // Called about every 20 ms while the process runs.
    std::function<void(Running&)> onTick;
    bool closeStdinAtStart = false;
    double timeoutSeconds = 120.0;
    std::vector<std::string> env; // extra NAME=value entries
};

Result run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

} // namespace nuvra::test
