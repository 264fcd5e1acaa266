// The pitch-range test that the shift decisions of conversion repeat.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1::detail {

// Whether every pitch of notes plus shift lies in lo..hi (true for no notes).
inline bool pitchesWithin(const std::vector<Note>& notes, std::int32_t shift, std::int32_t lo, std::int32_t hi) {
    return std::all_of(notes.begin(), notes.end(),
                       [&](const Note& n) { return n.pitch + shift >= lo && n.pitch + shift <= hi; });
}

} // namespace nuvra::engine1::detail
