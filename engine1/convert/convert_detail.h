// Conversion's working state and its phases, one function each, run in
// order by convert(); tests build a state and run one phase.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/acoustic.h"
#include "engine1/acoustic/forest.h"
#include "engine1/convert/convert.h"
#include "engine1/convert/features.h"

namespace nuvra::engine1::detail {

// Onset cut-offs of candidate decodes 0..3 (held cut-off 0.5, note order).
inline constexpr std::array<double, 4> kCandidateOnsets = {0.6, 0.2, 0.9, 0.99};
inline constexpr double kCandidateHeld = 0.5;

struct ConvertState {
    ConvertState(const std::vector<short>& samples_, const Observation& observation_,
                 std::filesystem::path modelDir_, Acoustic* acoustic_ = nullptr, CancelTest cancelled_ = {})
        : samples(samples_), observation(observation_), modelDir(std::move(modelDir_)), acoustic(acoustic_),
          cancelled(std::move(cancelled_)) {}

    // Inputs, fixed for the call.
    const std::vector<short>& samples;    // the mono 22 050 Hz part
    const Observation& observation;       // the driver's observation, read only
    std::filesystem::path modelDir;       // the Engine 1.0 model directory
    Acoustic* acoustic = nullptr;         // for the re-analyses; null where a test needs none
    CancelTest cancelled;                 // handed to the re-analyses

    LeaderInput result;                   // the leader input being built

    std::array<std::vector<Note>, 4> candidates;  // candidate decodes 0..3 (kCandidateOnsets)
    std::vector<double> features;         // note-set features of candidate decode 0, 252 values
    int noteSetClass = 0;                 // first largest output of "frozen-cls.tree"
    std::int32_t registerEstimate = 0;    // 0, +12, -12, +24 or -24
    std::optional<Forest> registerForest; // "frozen-reg.tree", loaded once for the whole call
    int chosenCandidate = 0;              // index of the candidate decode chosen
    std::int32_t appliedShift = 0;        // the register estimate where the chosen decode takes it, else 0
    std::vector<Note> selected;           // chosen decode + applied shift, later cleaned and shifted
    std::vector<std::vector<double>> pulseRows;  // 40 values per note of the chosen decode; empty unless the pulse clean-up ran
    OctaveComparison lowerComparison;     // compareOctave(stream 0, stream 3, +12)
    std::set<int> upEvidence;             // stream 0 indices that "lower"/"upper" explain an octave up
    std::vector<std::vector<double>> emaEvidenceRows;  // octaveEvidenceRows of "ema" for candidate decode 0
    std::int32_t registerVote = 0;        // +12, -12 or 0
    std::int32_t literalHeadShift = 0;    // applied literal-head shift, or 0
    std::int32_t totalShift = 0;          // appliedShift + registerVote + literalHeadShift
    std::vector<Note> restoreList;        // deleted notes given back by the chord restore, shifted
    std::int32_t extraShift = 0;          // +12 from the rebalance vote or the drift result (0 / -12)
    std::vector<Note> trimmedLink;        // link without its trim set
    std::vector<Note> baseList;           // raw with the octave-up addition of the base shift
    std::vector<Note> denseDecode;        // "ema" decoded at 0.02 / 0.5, note order
};

// Candidate c * 5 + k: candidate decode c with kShiftTable[k] on every pitch.
inline constexpr std::size_t kCandidateCount = 20;
using CandidateScores = std::array<double, kCandidateCount>;

// Phases in the order they run.
void decodeStreams(ConvertState& state);   // streams, fronts, candidate decodes
void classifyOctave(ConvertState& state);  // features, class, register estimate
void chooseCandidate(ConvertState& state); // chosen candidate, applied shift, selected list

// Steps of the octave and candidate phases, for tests.
// The register estimate from the register forest's scores (0, +12, -12, +24, -24) for decode 0.
std::int32_t registerEstimateFromScores(std::vector<double> scores, const std::vector<Note>& decode0);
// Priors of the twenty candidates: 0, -1, -2, -3, or -1e8 for a repeat or an excluded list.
CandidateScores candidatePriors(const std::array<std::vector<Note>, 4>& candidates);
// The candidate heads' probabilities with the priors, averaged over env-351..353.
CandidateScores candidateProbabilities(const std::filesystem::path& modelDir, const std::vector<double>& features,
                                       const CandidateScores& prior);

} // namespace nuvra::engine1::detail
