// Engine 1.0's single entry: observes one part, converts the observation and
// runs the decision passes to the final notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/maps.h"
#include "common/note.h"
#include "engine1/acoustic/acoustic.h"

namespace nuvra::engine1 {

struct Transcription {
    std::vector<Note> notes;
    C11Maps maps; // the main observation's "ema" maps
    std::int32_t registerShift = 0;
};

// Receives each named intermediate note list; a non-empty recorder runs the
// diagnostic variant of the job (full observation, every evidence pass).
using Recorder = std::function<void(const std::string& label, const std::vector<Note>& notes)>;

// Throws nuvra::Error "analysis cancelled" when `cancelled` turns true at a
// check; every other error of the observer, conversion and passes passes on.
Transcription analyse(Acoustic& acoustic, const std::vector<short>& samples,
                      const std::filesystem::path& modelDir, const Recorder& record,
                      const std::function<bool()>& cancelled, const std::function<void(float)>& progress);

} // namespace nuvra::engine1
