// Shared pieces of the end-to-end tests: a scratch folder per test, input
// files, and the worker's path.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/worker/process.h"

namespace nuvra::test {

inline const std::string kWorker = NUVRA_WORKER;
inline const std::filesystem::path kKit = NUVRA_KIT_DIR;

// A fresh, empty folder named after the running test; removed by nobody
// (the build tree holds it for inspection after a failure).
std::filesystem::path scratch();

// A 32-bit float WAV of the given channels.
void writeWav(const std::filesystem::path& path, int rate, const std::vector<std::vector<float>>& channels);

// A harmonic tone (fundamental plus decaying partials) at the MIDI pitch.
std::vector<float> tone(int pitch, double seconds, int rate, float level);

Result runWorker(const std::vector<std::string>& args, const RunOptions& options = {});

bool contains(const std::vector<std::string>& lines, const std::string& line);

} // namespace nuvra::test
