// The echo pass: notes that similar-sounding onsets elsewhere in the part
// carry, proposed at strong onsets that lack them.
#pragma once

#include <cstdint>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

// samples: the 16-bit part at 22 050 Hz. The input notes in input order,
// followed by the echo notes; sorted by the note order when any was added.
std::vector<Note> echoPass(const std::vector<std::int16_t>& samples, const std::vector<Note>& notes);

} // namespace nuvra::engine1
