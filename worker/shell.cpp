/*
 * Keeps the worker's process-wide state and decides whether a run ends as committed or as
 * cancelled. Detached watcher threads, or a direct call to requestCancel, set one cancel flag that
 * is not cleared again, and the first request starts a one-second grace thread. That thread and
 * commit meet at commitMutex: whichever takes it first settles the outcome. commit writes to
 * partPath and renames that file, so setPartPath has to come before it.
 */
#include "worker/shell.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "common/write_file.h"
#include "pipeline/analysis_file.h"
#include "worker/progress.h"

namespace nuvra::worker {

namespace {

// Never destroyed: the process ends by _Exit while watcher threads run.
std::mutex& outputMutex = *new std::mutex;
// Recursive because commit calls cancelAndExit while already holding it; a plain mutex would
// deadlock there.
std::recursive_mutex& commitMutex = *new std::recursive_mutex;
std::atomic<bool> cancelRequested{false};
// Read and written only under commitMutex.
bool committed = false;
std::filesystem::path& partPath = *new std::filesystem::path;
std::mutex& stemPartMutex = *new std::mutex;
std::set<std::filesystem::path>& stemParts = *new std::set<std::filesystem::path>;
Watch& watched = *new Watch;

StageFilter stageFilter;
FindingNotesFilter findingNotesFilter;

bool parentGone(std::int32_t pid) {
    // Signal 0 delivers nothing and only probes the pid. EPERM means the process exists, so ESRCH
    // alone counts as gone.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool exists(const std::string& path) {
    // The error_code overload does not throw on a failed lookup; an exception escaping a watcher
    // thread would terminate the process.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

void graceExit() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cancelAndExit();
}

void watchCancelFile(std::string path) {
    while (!cancelRequested.load()) {
        if (exists(path)) requestCancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void watchParent(std::int32_t pid) {
    while (!cancelRequested.load()) {
        if (parentGone(pid)) requestCancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void watchStdin() {
    char buffer[256];
    // The bytes read are discarded; end of input (0) or a read error (-1) ends the loop and
    // cancels.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    requestCancel();
}

} // namespace

void printLine(const std::string& text) {
    // Held across text, newline and flush so that lines from different threads cannot interleave.
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string errorLine(const std::string& message) {
    std::string_view text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Example: "a\r\nb\n" loses its last break, then the inner CRLF gives one blank: "error a b".
    std::string line = "error ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // CRLF is one break
        line += c == '\n' || c == '\r' ? ' ' : c;
    }
    return line;
}

void printError(const std::string& message) { printLine(errorLine(message)); }

void exitNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips static destructors and does not promise to flush stdio, hence the explicit
    // flushes.
    std::_Exit(code);
}

void printStage(Stage stage, float fraction) {
    if (auto line = stageFilter.line(stage, fraction)) printLine(*line);
}

void resetFindingNotes() { findingNotesFilter.reset(); }

void reportFindingNotes(float value) {
    if (auto line = findingNotesFilter.line(value)) printLine(*line);
}

bool isCancelled() { return cancelRequested.load(); }

void requestCancel() {
    // exchange returns the previous value, so repeated or simultaneous requests start only one
    // grace thread.
    if (cancelRequested.exchange(true)) return;
    std::thread(graceExit).detach();
}

void cancelAndExit() {
    std::lock_guard<std::recursive_mutex> lock(commitMutex);
    // The lock makes a late cancel wait for a running commit; once that has succeeded, this
    // returns to the caller and the output stays.
    if (committed) return;
    removePartFile();
    printError("cancelled");
    exitNow(4);
}

// A directory at one of these names is not ours: it stays.
void removePartFile() {
    if (!partPath.empty()) unlinkUnlessDirectory(partPath);
    std::lock_guard<std::mutex> lock(stemPartMutex);
    for (const auto& part : stemParts) unlinkUnlessDirectory(part);
}

void setPartPath(const std::filesystem::path& path) { partPath = path; }

void holdStemPart(const std::filesystem::path& part, bool held) {
    std::lock_guard<std::mutex> lock(stemPartMutex);
    if (held) stemParts.insert(part);
    else stemParts.erase(part);
}

bool shouldCancel() {
    // The parent and the cancel file are probed directly, so a cancel is noticed without waiting
    // for a watcher's next poll.
    if (cancelRequested.load()) return true;
    if (watched.hasParentPid && parentGone(watched.parentPid)) return true;
    return !watched.cancelFile.empty() && exists(watched.cancelFile);
}

void startWatchers(const Watch& watch) {
    // Stored before any thread starts, since shouldCancel reads it.
    watched = watch;
    if (!watch.cancelFile.empty()) std::thread(watchCancelFile, watch.cancelFile).detach();
    if (watch.hasParentPid) std::thread(watchParent, watch.parentPid).detach();
    if (watch.stdinWatch) std::thread(watchStdin).detach();
}

void commit(const Analysis& analysis, const std::filesystem::path& out) {
    std::lock_guard<std::recursive_mutex> lock(commitMutex);
    if (shouldCancel()) cancelAndExit();
    // Staged: a link planted at the ".part" name is replaced, not written through.
    saveAnalysis(partPath, analysis, WriteMode::staged);
    // Saving may take a while, so this is the last check before the rename makes the output
    // visible.
    if (shouldCancel()) cancelAndExit();
    std::filesystem::rename(partPath, out);
    syncDirectoryOf(out);
    committed = true;
}

Memory peakMemory() {
    Memory m;
    rusage usage{};
    // If the call fails, peakResident stays 0. Example: ru_maxrss 2048 gives 2097152 bytes.
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        m.peakResident = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024u; // Linux reports KiB
    return m;
}

} // namespace nuvra::worker
