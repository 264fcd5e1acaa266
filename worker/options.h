// The worker's command line: reading left to right and validation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nuvra::worker {

inline constexpr const char* kVersion = "0.5.0";
inline constexpr std::int32_t kMaxThreads = 1024;

struct Options {
    std::string in;
    std::string out;
    std::string stemModel;
    std::string noteModel;
    std::string stemsDir;
    std::string cancelFile;
    bool watchStdin = false;
    bool hasParentPid = false;
    std::int32_t parentPid = 0;
    std::int32_t threads = 0;
    bool single = false;
    bool engine1 = false;
    std::string coremlCache;
    bool engine1Provider = false;
    // Set when --version was read; later arguments were not looked at.
    bool version = false;
};

// Reads and validates the arguments (argv[1..]); throws std::exception with
// the message the worker prints after "error ".
Options parseOptions(const std::vector<std::string>& args);

// Refuses an output path, or a stem file of a song-mode job, that names the
// input file (by device and inode, links followed): the job would replace
// the user's audio with its own output. Throws std::runtime_error.
void checkOutputPaths(const Options& options);

} // namespace nuvra::worker
