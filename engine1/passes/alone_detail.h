// Note tests shared by the octave-down pass, the echo pass and merge.
#pragma once

#include <algorithm>
#include <cmath>

#include "common/note.h"

namespace nuvra::engine1::detail {

// Two onsets this close (seconds) count as the same attack.
inline constexpr double kNearSeconds = 0.100000001;

inline bool overlapping(const Note& a, const Note& b) {
    return std::min(a.end, b.end) > std::max(a.start, b.start);
}

// The same pitch starting within 0.1 s of it or overlapping it.
inline bool nearSamePitch(const Note& a, const Note& b) {
    return a.pitch == b.pitch && (std::fabs(a.start - b.start) <= kNearSeconds || overlapping(a, b));
}

} // namespace nuvra::engine1::detail
