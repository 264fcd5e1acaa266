// One-to-one pairing of two note lists: notes of equal shifted pitch whose
// onsets lie within 50 ms, as many pairs as possible, then the least total
// onset difference in whole milliseconds.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

inline constexpr std::int32_t kPairWindowMs = 50;

// Index in a -> index in b, for b's notes of pitch a.pitch + offset.
std::map<int, int> pairNotes(const std::vector<Note>& a, const std::vector<Note>& b,
                             std::int32_t offset);

} // namespace nuvra::engine1
