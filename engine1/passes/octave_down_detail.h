// The phases of the octave-down pass, open to tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/spectrum.h"

namespace nuvra::engine1::detail {

inline constexpr std::size_t kFeatureBlocks = 6;
inline constexpr std::size_t kBlockLength = 208;
inline constexpr std::size_t kFeatureLength = kFeatureBlocks * kBlockLength;  // 1248
inline constexpr std::size_t kIntervalColumns = 44;
inline constexpr std::size_t kRowsPerPair = 3;  // hypotheses -12, 0, +12

// Six blocks of 208, each clamped at 0 from below and scaled to unit length
// (norm floored at 1e-8).
std::vector<double> splitFeatureBlocks(std::vector<double> v);

// The 1248 onset features of the part at time t (before, after and late
// spectra on a half-semitone grid), before splitting into blocks. `plan`
// is a 3072/16384 plan.
std::vector<double> onsetFeatures(FftPlan& plan, const std::vector<std::int16_t>& samples, double t);

// Per distinct pitch (ascending): counts, co-occurrence A (n x n, row-major)
// and the two template families TB and TX (n x 1248 each, split into blocks).
struct PitchTemplates {
    std::vector<std::int32_t> pitches;
    std::vector<std::int32_t> counts;
    std::vector<double> cooccurrence;
    std::vector<double> plain;      // TB
    std::vector<double> separated;  // TX: after the ridge solve
};

// Counts and pitches only (no audio).
PitchTemplates pitchCounts(const std::vector<Note>& notes);

// Fills A, TB and TX from the notes' onset groups and the audio.
void buildTemplates(PitchTemplates& t, const std::vector<std::int16_t>& samples, const std::vector<Note>& notes);

// X = (A + 0.25 I)^-1 B by Gauss-Jordan without row exchanges; n rows of
// `width` values in B.
std::vector<double> ridgeSolve(std::vector<double> a, std::vector<double> b, std::size_t n, std::size_t width);

// Pitch indices into PitchTemplates::pitches.
struct IntervalPair {
    std::size_t owner;
    std::size_t partner;
};

// For each pitch ascending, its nearest partner of every other pitch class
// within 36 semitones (nearer first, then more notes, then lower pitch).
std::vector<IntervalPair> intervalPairs(const PitchTemplates& t);

// Three rows of 44 values per pair, hypotheses -12, 0, +12 in that order.
std::vector<float> pairRows(const PitchTemplates& t, const std::vector<IntervalPair>& pairs);

struct IntervalNorm {
    std::array<float, kIntervalColumns> means;
    std::array<float, kIntervalColumns> scales;
};

// The first 352 bytes of the file, little-endian; later bytes are not read.
IntervalNorm readIntervalNorm(const std::filesystem::path& file);

// (x - mean) / scale clamped to +-6, column by column.
void normaliseRows(std::vector<float>& rows, const IntervalNorm& norm);

// P(-12), P(0), P(+12) per pair: each model's softmax weighted by 0.5.
// Appends every model's raw outputs to intervalOutputs.
std::vector<float> intervalProbabilities(const std::filesystem::path& modelDir, std::vector<float> rows,
                                         std::vector<float>& intervalOutputs);

// Candidate pitches, mean P(-12) descending, then pitch ascending.
std::vector<std::int32_t> octaveCandidates(const PitchTemplates& t, const std::vector<IntervalPair>& pairs,
                                           const std::vector<float>& probabilities);

// Lowers each candidate's notes after tFirst unless a copy clashes; every
// note moves at most once. Sorted when any note moved.
std::vector<Note> moveDown(const std::vector<Note>& notes, const std::vector<std::int32_t>& candidates,
                           double tFirst);

} // namespace nuvra::engine1::detail
