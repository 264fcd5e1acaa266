// Engine 1.0's last decision pass: octave-down moves, echo notes, and the
// merge that checks and combines them into the final notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

struct AloneResult {
    std::vector<Note> down;              // the octave-down pass's result
    std::vector<Note> solo;              // the input plus the echo notes
    std::vector<Note> notes;             // the merge: the pass's result
    std::vector<float> intervalOutputs;  // raw outputs of both interval models
};

// samples: the 16-bit part at 22 050 Hz; modelDir: the Engine 1.0 model
// directory. Throws what the octave-down pass and merge throw.
AloneResult alone(const std::vector<std::int16_t>& samples, const std::vector<Note>& notes,
                  const std::filesystem::path& modelDir);

} // namespace nuvra::engine1
