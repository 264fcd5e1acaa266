// Seam for tests: the spectrum calculator with its lane width chosen, so that
// the two-lane form is checked on machines that would take four lanes.
#pragma once

#include "engine1/acoustic/spectrum.h"

namespace nuvra::engine1::detail {

enum class Lanes { two, four };

// Whether this machine can run the four-lane form (AVX on x86-64).
bool fourLanes();

// `magnitudes` with the given lanes; four lanes must be available.
std::vector<double> magnitudesWith(Lanes lanes, FftPlan& plan, const std::vector<std::int16_t>& samples,
                                   std::int32_t centre, std::int32_t firstBin, std::int32_t endBin);

} // namespace nuvra::engine1::detail
