// Seams of the Engine 1.0 driver for its tests.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "common/maps.h"
#include "common/note.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/convert/convert.h"

namespace nuvra::engine1::detail {

// Rounds to 11 significant bits, with values below 2^-14 on the 2^-24 grid
// (ties to even); a zero of either sign becomes +0.
float halfPrecision(float v);

// Frames of "ema" with attack, held and end on the half-precision grid;
// no samples, offset, logits or evidence.
C11Maps halfPrecisionCopy(const C11Maps& ema);

// Sorted copies of streams 0, 2 and 1, in this order.
std::array<std::vector<Note>, 3> witnesses(const LeaderInput& input);

// A progress function for the sub-range [a, b]: empty when `recording` or
// `progress` is empty; else it checks for cancellation and reports
// a + (b - a) p.
std::function<void(float)> makeStage(float a, float b, bool recording, const std::function<bool()>& cancelled,
                                     const std::function<void(float)>& progress);

// For an observation that deferred its heads: when the home list needs
// them, runs them (`complete`) and fills streams 5, 6, 10 and 11 from
// "focus", "joint", "rl" and "supervised"; else leaves those streams empty.
// Returns whether the heads ran.
bool completeDeferredHeads(Acoustic& acoustic, Observation& observation, std::size_t samples, LeaderInput& input,
                           const std::function<bool()>& cancelled, const std::function<void(float)>& progress);

// Throws nuvra::Error "analysis cancelled" when `cancelled` says so.
void checkCancelled(const std::function<bool()>& cancelled);

} // namespace nuvra::engine1::detail
