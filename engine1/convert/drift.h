// Drift check after an octave-up move: the drift heads may take the +12
// back; when the register vote made the move, the prototype vote (acoustic
// block features of candidate decode 0 against labelled prototypes in
// "selectors.bin") must agree first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/selectors.h"
#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1::detail {

inline constexpr std::size_t kPrototypes = 1457;
inline constexpr std::size_t kProjectedValues = 48;
inline constexpr std::size_t kBlockRowValues = 288;
inline constexpr std::size_t kBlockFeatureValues = 1152;
inline constexpr std::size_t kGuideFeatureValues = 256;
inline constexpr SelectorSlice kPrototypeFlags = {46989824, 4371};     // u8, 3 per prototype
inline constexpr SelectorSlice kPrototypeTargets = {46994195, 34968};  // f64, 3 per prototype

// Means, scales, prototype rows, projection and projected rows of prototype model 0..3.
struct PrototypeSlices {
    SelectorSlice means, scales, rows, projection, projected;
};
PrototypeSlices prototypeSlices(int model);

// Block row (288 values) of a note starting at `start` at key 0..87 of block
// vector B (one of the observation's block2/6/10); frames: the "ema" frame
// count. Throws std::out_of_range "map::at:  key not found" for a position
// missing from compact rows and "vector" past the end of B.
std::vector<double> blockRow(const Observation& observation, const std::vector<float>& B, std::int32_t frames,
                             double start, int key);

// The four feature sets of the prototype models (1152, 1152, 1152, 256 values).
std::array<std::vector<double>, 4> prototypeFeatures(const Observation& observation, const std::vector<Note>& notes);

// Whether one pass (feature space, or projected) accepts; class 2 is examined
// only when classTwo. Throws std::out_of_range "vector" for fewer than 10
// flagged prototypes in an examined class.
bool prototypePass(const std::filesystem::path& modelDir, const std::array<std::vector<double>, 4>& features,
                   const std::vector<std::uint8_t>& flags, const std::vector<double>& targets, bool projected,
                   bool classTwo);

// The whole vote on candidate decode 0: both passes must accept.
bool prototypeVote(const std::filesystem::path& modelDir, const Observation& observation,
                   const std::vector<Note>& decode0);

// Extra shift 0 or -12; runs when the total shift is +12.
void checkDrift(ConvertState& state);

} // namespace nuvra::engine1::detail
