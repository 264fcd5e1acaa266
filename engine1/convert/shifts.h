// The leader input's two late octave corrections: the base shift (octave-up
// evidence in the "wide" decode or in the audio's spectrum) and the home
// shift (the register forest on parts of the decode and on pitch-raised
// re-analyses of the audio).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine1/acoustic/forest.h"
#include "engine1/acoustic/spectrum.h"
#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1::detail {

// Reads linkShift, raw, trimmedLink, streams 0 and 7, upEvidence, samples;
// writes baseShift and baseList.
void shiftBase(ConvertState& state);

// Reads appliedShift, baseShift, baseList, candidate decode 0, the register
// forest (loaded from modelDir when phase 2 left none); may re-analyse
// raised copies of samples with acoustic and cancelled; writes homeShift.
void shiftHome(ConvertState& state);

// The two analysis windows of a note in the spectral test (sample indices).
struct SpectralWindows {
    std::int32_t a, b, half, win, d, early, late;
};
// Empty when the clipped note is shorter than 1024 samples.
std::optional<SpectralWindows> spectralWindows(const Note& note, std::size_t sampleCount);

// One plan per window length; the tables depend on nothing else.
using PlanCache = std::map<std::int32_t, FftPlan>;

// Late minus early level (dB of harmonics 1 and 3) of stream-0 note i, or
// nothing when the note is unusable.
std::optional<double> levelDifference(const std::vector<Note>& stream0, int i, const std::vector<short>& samples,
                                      PlanCache& plans);

// 12 when at least four differences have a median of 3 dB or more, else 0.
std::int32_t medianAddition(std::vector<double> differences);

// 12 or 0: the spectral test over the up-evidence notes of stream 0.
std::int32_t spectralAddition(const std::vector<Note>& stream0, const std::set<int>& upEvidence,
                              const std::vector<short>& samples);

// Whether the register forest's +12 output beats its 0 output by 25 %
// on the notes' 220 note-set features.
bool registerTestPasses(const Forest& forest, const Observation& observation, const std::vector<Note>& notes);

} // namespace nuvra::engine1::detail
