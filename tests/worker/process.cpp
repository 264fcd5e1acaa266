/*
 * Starts a child program with pipes on its three standard streams, then loops over its output and
 * error until both end or the time limit kills it. Bytes read collect in one buffer per stream,
 * and split turns them into timed lines for the Result. Callbacks receive the Running object in
 * between, so a test can close the child's input or use its pid while the loop is still going.
 */
#include "tests/worker/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nuvra::test {

std::vector<std::string> Result::outTexts() const {
    std::vector<std::string> texts;
    for (const auto& l : out) texts.push_back(l.text);
    return texts;
}

void Running::closeStdin() {
    // A callback may already have closed the pipe when run closes it again at the end. The -1 set
    // below makes the second call do nothing, instead of closing a descriptor number that has
    // since been reused.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

double Running::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

namespace {

// Moves complete lines out of the buffer and leaves the unfinished rest for the next read:
// "ab\ncd" yields "ab" and keeps "cd".
void split(std::string& buffer, std::vector<Line>& lines, double at, const std::function<void(const Line&)>& each) {
    std::size_t pos;
    while ((pos = buffer.find('\n')) != std::string::npos) {
        lines.push_back({buffer.substr(0, pos), at});
        buffer.erase(0, pos + 1);
        if (each) each(lines.back());
    }
}

} // namespace

Result run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& e : options.env) envStrings.push_back(e);
    std::vector<char*> envp, argv;
    // Pointers are taken only once the strings are all in place, as a growing vector would move
    // them.
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    Running running;
    running.start_ = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve failed; _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    running.pid_ = pid;
    running.stdinFd_ = in[1];
    if (options.closeStdinAtStart) running.closeStdin();

    Result result;
    std::string outBuffer, errBuffer;
    int fds[2] = {out[0], err[0]};
    bool open[2] = {true, true};
    // End of file arrives only because the parent closed its own copies of the write ends above.
    while (open[0] || open[1]) {
        pollfd p[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                p[count] = {fds[i], POLLIN, 0};
                // Maps a poll slot back to its stream: once output has ended, slot 0 holds error
                // and which[0] is 1.
                which[count++] = i;
            }
        ::poll(p, count, 20);
        for (int k = 0; k < count; ++k) {
            // A closed pipe with nothing left may report POLLHUP alone, and the read that returns
            // 0 is what marks it ended.
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            const ssize_t got = ::read(p[k].fd, chunk, sizeof chunk);
            const int i = which[k];
            if (got <= 0) {
                open[i] = false;
                continue;
            }
            const double at = running.seconds();
            if (i == 0) {
                outBuffer.append(chunk, static_cast<std::size_t>(got));
                split(outBuffer, result.out, at, [&](const Line& l) {
                    if (options.onLine) options.onLine(l, running);
                });
            } else {
                errBuffer.append(chunk, static_cast<std::size_t>(got));
                split(errBuffer, result.err, at, nullptr);
            }
        }
        if (options.onTick) options.onTick(running);
        if (running.seconds() > options.timeoutSeconds) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    // Comes before waitpid, so that a child still waiting for the end of its input can finish.
    running.closeStdin();
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Text after the last newline is kept as a line too, but onLine is not called for it.
    if (!outBuffer.empty()) result.out.push_back({outBuffer, running.seconds()});
    if (!errBuffer.empty()) result.err.push_back({errBuffer, running.seconds()});
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace nuvra::test
