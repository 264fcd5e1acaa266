// The majority pass's feature rows and votes, for tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/forest.h"

namespace nuvra::engine1 {
namespace detail {

// The shift table of the octave decisions, in its fixed order.
inline constexpr std::array<std::int32_t, 5> kOctaveShifts{0, 12, -12, 24, -24};

inline constexpr std::size_t kShuffleWidth = 189;
inline constexpr std::size_t kGuardWidth = 93;
inline constexpr std::size_t kNoisyWidth = 41;
inline constexpr std::size_t kEvidenceWidth = 25;

// Row i of the octave evidence, bounds-checked.
const std::vector<double>& evidenceRow(const std::vector<std::vector<double>>& evidence, std::size_t i);

// The shuffle heads' row from witness 0 (sorted, at least one note), the
// other two witnesses and the evidence rows.
std::vector<double> shuffleRow(const std::array<std::vector<Note>, 3>& witnesses,
                               const std::vector<std::vector<double>>& evidence);

// The guard heads' rows, one per witness-0 note.
std::vector<std::vector<double>> guardRows(const std::vector<Note>& witness0,
                                           const std::vector<std::vector<double>>& evidence);

// The noisy forests' features of a list (any order).
std::vector<double> noisyFeatures(const std::vector<Note>& sample);

// The shuffle shift chosen by the bank's outputs (10 per head) for a
// witness 0 whose pitches are given.
std::int32_t shuffleChoice(const std::vector<float>& logits, const std::vector<Note>& witness0);

} // namespace detail

// The forests' octave vote on `sample`, gated by `gate`: +12, -12 or 0.
// Appends the eight forest outputs to `scores`.
int noisyVote(const std::vector<Forest>& forests, std::vector<double>& scores, const std::vector<Note>& gate,
              const std::vector<Note>& sample);

} // namespace nuvra::engine1
