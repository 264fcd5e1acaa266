// Whether a separated part is present at all: frame powers, the part's level
// against the mix over 20-frame windows, the absence rule, loudness in dBFS.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nuvra {

// Samples per power frame: 0.1 s at 44 100 Hz.
inline constexpr std::size_t kPowerFrame = 4410;
// Frames per presence window.
inline constexpr std::size_t kPresenceWindow = 20;

struct Presence {
    float db = -200.0f; // largest part-minus-reference level over qualifying windows
};

// Mean power of each 4410-sample frame (the last may be shorter); right may be
// null for mono. Non-finite samples count as 0.
std::vector<double> framePowers(const float* left, const float* right, std::size_t n);

Presence measurePresence(std::span<const double> part, std::span<const double> reference);

// True when the part is more than 24 dB below its reference.
bool partAbsent(const Presence& presence);

// Loudness in dBFS; -200 for no samples, silence or a NaN sample.
float rmsDbfs(const float* samples, std::size_t n);
inline float rmsDbfs(std::span<const float> samples) { return rmsDbfs(samples.data(), samples.size()); }

} // namespace nuvra
