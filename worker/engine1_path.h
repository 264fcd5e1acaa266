// The worker's branch for --single --engine1.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline/records.h"
#include "worker/options.h"

namespace nuvra::worker {

Analysis runEngine1(const Options& options);

// Loudness in dBFS of the 16-bit part (mean square over 2^30); -120 when empty.
float engine1Loudness(const std::vector<std::int16_t>& samples);
// Whether a sample of magnitude 128 or more lies among the first 1764.
bool needsOpeningPass(const std::vector<std::int16_t>& samples);

} // namespace nuvra::worker
