// Register vote: whether the octave-shifted decodes explain stream 0 an
// octave away broadly enough to move the selected list, and the head models
// that propose a shift otherwise (literal mode) or take a +12 back (drift mode).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/note.h"
#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1 {

// Semitones by which the heads move notes: literal mode (rawRows null) gives
// 0, +12, -12, +24 or -24 from "literal-0..2"; drift mode gives 0 or -12 from
// "drift-0..2" with rawRows the "raw" evidence rows of notes. rows: the "ema"
// evidence rows of notes. Fewer than 4 notes give 0 without loading a model.
std::int32_t headShift(const std::filesystem::path& modelDir, const std::vector<Note>& notes,
                       const std::vector<std::vector<double>>& rows,
                       const std::vector<std::vector<double>>* rawRows);

namespace detail {

inline constexpr int kLiteralRowValues = 62;
inline constexpr int kDriftRowValues = 74;

// The head rows of headShift, one per note, concatenated in note order.
std::vector<float> headRows(const std::vector<Note>& notes, const std::vector<std::vector<double>>& rows,
                            const std::vector<std::vector<double>>* rawRows);

// Mean probabilities P_h[s] of the three heads from their outputs (5 per note).
using HeadMeans = std::array<std::array<double, 5>, 3>;
HeadMeans headMeans(const std::array<std::vector<float>, 3>& outputs, const std::vector<std::vector<double>>& rows);

// The two decisions on the mean probabilities.
std::int32_t driftDecision(const HeadMeans& P, const std::vector<Note>& notes);
std::int32_t literalDecision(const HeadMeans& P, const std::vector<Note>& notes);

// octaveEvidence, lower comparison, up evidence, ema evidence rows, register
// vote, literal head shift and total shift; the selected list shifted by them.
void voteRegister(ConvertState& state);

} // namespace detail

} // namespace nuvra::engine1
