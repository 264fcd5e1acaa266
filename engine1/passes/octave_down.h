// The octave-down pass: lowers by 12 the later notes of pitches whose
// spectral templates the interval models judge to sound an octave lower.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

// samples: the 16-bit part at 22 050 Hz. Appends each interval model's raw
// outputs to intervalOutputs. Returns the notes in input order when nothing
// moved, else in note order.
std::vector<Note> octaveDown(const std::vector<std::int16_t>& samples, std::vector<Note> notes,
                             const std::filesystem::path& modelDir, std::vector<float>& intervalOutputs);

} // namespace nuvra::engine1
