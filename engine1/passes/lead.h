// The lead pass, Engine 1.0's first decision pass: chord-cluster masking and
// cadence edits, then octave decisions (retrace, ascend, direction, leader).
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "common/maps.h"
#include "common/note.h"
#include "engine1/convert/convert.h"

namespace nuvra::engine1 {

// Harmonic re-analysis n (0..3) of the part; an empty function makes the
// pass read the leader input's `front` lists instead.
using FrontProvider = std::function<std::vector<Note>(unsigned long)>;

struct LeadResult {
    std::vector<Note> masked;
    std::vector<Note> cadence;
    std::vector<Note> retrace;
    std::vector<Note> ascend;
    std::vector<Note> direction;
    std::vector<Note> leader;                // the pass's output
    std::vector<double> maskedPhraseLogits;  // every head and forest output, in call order
    std::vector<double> cadenceLocalLogits;
    std::vector<double> addScores;
    std::vector<double> tiedScores;
};

// Runs the six phases on one part. `maps`: the half-precision "ema" maps
// (frames, attack, held, end). Model errors (Ort::Exception, "wrong head
// shape", "bad head output", "invalid tree table", "tree input width") and
// the front provider's errors pass through. A hand-built input whose
// octave evidence has fewer rows than stream 0 has notes, or rows under 25
// values, or whose notes read a key off the keyboard, throws
// std::out_of_range "vector".
LeadResult lead(const LeaderInput& input, const C11Maps& maps, const std::filesystem::path& modelDir,
                const FrontProvider& frontProvider);

} // namespace nuvra::engine1
