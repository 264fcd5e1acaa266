// The worker's process-level state: protocol output, cancellation (watchers,
// grace period) and the atomic commit of the analysis file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "pipeline/records.h"

namespace nuvra::worker {

// One complete, flushed line on standard output.
void printLine(const std::string& text);
// "error " and the message as one line: trailing line breaks dropped, inner
// ones turned into blanks (a runtime's message may end with a newline).
std::string errorLine(const std::string& message);
void printError(const std::string& message);
// Flushes both streams and ends the process at once.
[[noreturn]] void exitNow(int code);

void printStage(Stage stage, float fraction);
void resetFindingNotes();
void reportFindingNotes(float value);

bool isCancelled();
void requestCancel();
// Ends the job as cancelled unless the output has been committed.
void cancelAndExit();
void removePartFile();
void setPartPath(const std::filesystem::path& path);
// Told of each stem ".part" file before the job creates it (true) and once
// the job no longer holds it (false): an ending job removes only its own.
void holdStemPart(const std::filesystem::path& part, bool held);
bool shouldCancel();

struct Watch {
    std::string cancelFile;
    bool hasParentPid = false;
    std::int32_t parentPid = 0;
    bool stdinWatch = false;
};
// Starts the watchers the options ask for, as detached threads.
void startWatchers(const Watch& watch);

// Writes the ".part" file, renames it into place and marks the job committed.
void commit(const Analysis& analysis, const std::filesystem::path& out);

struct Memory {
    std::uint64_t peakResident = 0;
    std::uint64_t commit = 0;
};
Memory peakMemory();

} // namespace nuvra::worker
