// The 120 ms conflict rule that the decision passes share: a candidate
// clashes with a list that holds the same pitch near its onset or over it.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

inline constexpr std::int64_t kConflictMs = 120;
inline constexpr double kConflictSlack = 0.035;

// Onset in whole milliseconds (ties to even); none for an onset that has no
// such integer (NaN, infinite, out of range), which is never near another.
inline std::optional<std::int64_t> onsetMilliseconds(const Note& n) {
    const double ms = std::rint(1000.0 * n.start);
    if (!(ms >= -9.0e15 && ms <= 9.0e15)) return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

inline bool withinConflictMs(const Note& a, const Note& b) {
    const auto ma = onsetMilliseconds(a);
    const auto mb = onsetMilliseconds(b);
    if (!ma || !mb) return false;
    const std::int64_t d = *ma - *mb;
    return d <= kConflictMs && d >= -kConflictMs;
}

// True when `list` holds a note of the candidate's pitch whose onset lies
// within 120 ms of the candidate's, or which overlaps it with 35 ms of slack.
inline bool conflicts(const Note& candidate, const std::vector<Note>& list) {
    for (const Note& o : list) {
        if (o.pitch != candidate.pitch) continue;
        if (withinConflictMs(candidate, o)) return true;
        if (candidate.start < o.end + kConflictSlack && o.start < candidate.end + kConflictSlack) return true;
    }
    return false;
}

} // namespace nuvra::engine1
