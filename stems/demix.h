// Separation of a whole song chunk by chunk: reflection padding, 8-second
// chunks every 4 seconds, and a weighted overlap-add with linear cross-fades.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "stems/chunk_stft.h"

namespace qx::stems::detail {

inline constexpr std::uint64_t kDemixChunk = 352800; // 8 s at 44 100 Hz
inline constexpr std::uint64_t kDemixHop = 176400;   // also the padding at each end
inline constexpr std::uint64_t kDemixRamp = 35280;   // each cross-fade ramp

// [stem][channel]: stems 0 vocals, 1 bass, 2 drums, 3 music; channel 0 left.
using StemAudio = std::array<std::array<std::vector<float>, 2>, 4>;

// Fills all eight outputs (kDemixChunk samples each) for one chunk.
using InferChunk = std::function<void(const ChunkInput&, const ChunkOutput&)>;

// The weights of one chunk: fade-in, plateau of 1, fade-out.
std::vector<float> windowingArray();

// The number of chunks that a song of n samples per channel takes.
std::uint64_t chunkCount(std::uint64_t n);

// Throws Cancelled when the cancel test asks to stop before a chunk; reports
// float(k + 1) / count after chunk k, or 1.0 once for an empty song.
StemAudio demix(const float* left, const float* right, std::uint64_t frames, const InferChunk& infer,
                const std::function<void(float)>& progress, const std::function<bool()>& cancelled);

} // namespace qx::stems::detail
