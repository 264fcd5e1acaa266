// Octave class, register estimate and the choice among the candidate decodes.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>

#include "engine1/acoustic/forest.h"
#include "engine1/acoustic/heads.h"
#include "engine1/acoustic/selectors.h"
#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1::detail {

namespace {

constexpr std::size_t kFeatureCount = 252;
constexpr std::size_t kRegisterFirst = 32;  // the register forest reads values 32..251
constexpr std::uint32_t kRegisterOutputs = 5;
constexpr int kHeadCount = 3;
constexpr int kFirstHead = 351;
// Low enough that the softmax weight vanishes beside candidate 0 unshifted, whose prior is always
// 0.
constexpr double kExcludedPrior = -1e8;
constexpr double kRegisterRatio = 1.25;
constexpr double kChoiceFloor = 0.75;
constexpr float kFeatureClamp = 5.0f;
constexpr int kMinShifted = 4;  // fewest notes a shifted list may have

// Normalisation slices of env-351..353 (entries 0..2 only; entry 3 is no head).
constexpr BankSlices kCandidateSlices = bankSlices(47049451, 1008);

// The sum is taken in 64 bits so that an extreme pitch cannot overflow. 21..108 is the MIDI range
// of a piano; an empty list fits, so callers test the note count separately.
bool fitsKeyboard(const std::vector<Note>& notes, std::int32_t shift) {
    return std::all_of(notes.begin(), notes.end(), [shift](const Note& n) {
        const std::int64_t p = std::int64_t{n.pitch} + shift;
        return p >= 21 && p <= 108;
    });
}

// Works on its own copy, so the caller's list keeps its pitches.
std::vector<Note> shifted(std::vector<Note> notes, std::int32_t shift) {
    for (Note& n : notes) n.pitch += shift;
    return notes;
}

// Ties go to the lowest index, and an empty vector gives 0.
std::size_t firstLargest(const std::vector<double>& v) {
    return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

std::vector<float> normalised(const std::vector<double>& features, const std::vector<float>& means,
                              const std::vector<float>& scales) {
    // Longer tables are accepted and their surplus ignored; shorter ones would be read past the
    // end.
    if (means.size() < features.size() || scales.size() < features.size()) throw std::out_of_range("vector");
    std::vector<float> x(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) {
        const float v = (static_cast<float>(features[i]) - means[i]) / scales[i];
        // A NaN skips the clamp, which needs ordered values, and passes on unchanged.
        x[i] = std::isnan(v) ? v : std::clamp(v, -kFeatureClamp, kFeatureClamp);
    }
    return x;
}

} // namespace

std::int32_t registerEstimateFromScores(std::vector<double> s, const std::vector<Note>& decode0) {
    // Surplus forest outputs are dropped here, so they cannot win the maximum.
    s.resize(kRegisterOutputs);
    // Entry 0 is never ruled out, which leaves a fallback when decode 0 is too short or no shift
    // fits.
    for (std::size_t k = 1; k < kShiftTable.size(); ++k)
        if (decode0.size() < kMinShifted || !fitsKeyboard(decode0, kShiftTable[k])) s[k] = -1.0;
    // The best score must beat entry 0 by a quarter after both gain 0.01. With s[0] = 0.40, a best
    // of 0.50 gives 0.51 / 0.41 = 1.24 and no shift, while 0.52 gives 1.29 and its shift. If entry
    // 0 is itself the best, the ratio is 1 and the result 0.
    const std::size_t best = firstLargest(s);
    // Also 0 when the ratio is not a number.
    return (s[best] + 0.01) / (s[0] + 0.01) >= kRegisterRatio ? kShiftTable[best] : 0;
}

// Needs the candidate decodes in place, and must run before chooseCandidate, which reads the
// features and register estimate stored here.
void classifyOctave(ConvertState& state) {
    const std::vector<Note>& decode0 = state.candidates[0];
    state.features = noteSetFeatures(state.observation, decode0, state.candidates.data());
    {
        const Forest classes(state.modelDir / "frozen-cls.tree");
        const std::vector<double> out = classes.predict(state.features);
        state.noteSetClass = static_cast<int>(firstLargest(out));
    }
    // Unlike the class forest, which is released at the end of its block, this one stays in the
    // state for later use.
    state.registerForest.emplace(state.modelDir / "frozen-reg.tree");
    // Fewer outputs would be read past the end below and in the home shift.
    if (state.registerForest->outputs < kRegisterOutputs) throw std::out_of_range("vector");
    const std::vector<double> tail(state.features.begin() + kRegisterFirst, state.features.end());
    state.registerEstimate = registerEstimateFromScores(state.registerForest->predict(tail), decode0);
}

// Entries run decode by decode, with the shifts of one decode side by side; chooseCandidate
// divides by the shift count to get the decode back.
CandidateScores candidatePriors(const std::array<std::vector<Note>, 4>& candidates) {
    CandidateScores prior{};
    std::set<std::vector<Note>> seen;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        for (std::size_t k = 0; k < kShiftTable.size(); ++k) {
            std::vector<Note> list = shifted(candidates[c], kShiftTable[k]);
            double& p = prior[c * kShiftTable.size() + k];
            // The set spans all decodes, so the earliest entry keeps a repeated list. If decode 1
            // equals decode 0, its unshifted entry is excluded.
            if (seen.count(list)) {
                p = kExcludedPrior;
                continue;
            }
            // An excluded list still enters the seen set.
            const bool excluded = k != 0 && (list.size() < kMinShifted || !fitsKeyboard(list, 0));
            // The list is moved from here, so the exclusion test has to come before.
            seen.insert(std::move(list));
            // Leaving decode 0 costs 1 and shifting costs 2: decode 2 with a shift starts at -3.
            p = excluded ? kExcludedPrior : -(c != 0 ? 1.0 : 0.0) - 2.0 * (k != 0 ? 1.0 : 0.0);
        }
    }
    return prior;
}

// Each head's logits are added to the prior and turned into a softmax; the result is the mean of
// the three distributions.
CandidateScores candidateProbabilities(const std::filesystem::path& modelDir, const std::vector<double>& features,
                                       const CandidateScores& prior) {
    CandidateScores average{};
    for (int h = 0; h < kHeadCount; ++h) {
        const auto hs = static_cast<std::size_t>(h);
        const SelectorSlice m = kCandidateSlices.means[hs], sc = kCandidateSlices.scales[hs];
        const std::vector<float> x = normalised(features, readSelectorFloats(modelDir, m.offset, m.length),
                                                readSelectorFloats(modelDir, sc.offset, sc.length));
        const std::vector<float> y = logits(modelDir, "env-" + std::to_string(kFirstHead + h), x,
                                            static_cast<std::int32_t>(kFeatureCount),
                                            static_cast<std::int32_t>(kCandidateCount));
        CandidateScores z{};
        for (std::size_t j = 0; j < kCandidateCount; ++j) z[j] = prior[j] + static_cast<double>(y[j]);
        const double top = *std::max_element(z.begin(), z.end());
        double sum = 0.0;
        // Subtracting the top makes the largest term exp(0) = 1, so large logits cannot overflow
        // and the sum is at least 1 for finite values. Scores 1000 and 998 become 1 and about
        // 0.135.
        for (std::size_t j = 0; j < kCandidateCount; ++j) sum += std::exp(z[j] - top);
        for (std::size_t j = 0; j < kCandidateCount; ++j) average[j] += std::exp(z[j] - top) / sum / 3.0;
    }
    return average;
}

void chooseCandidate(ConvertState& state) {
    const CandidateScores average =
        candidateProbabilities(state.modelDir, state.features, candidatePriors(state.candidates));
    // The floor applies to a single entry; shifts of one decode are not added up. If decode 2
    // holds 0.5 and 0.4 at two shifts, the result is still decode 0.
    const std::size_t best =
        static_cast<std::size_t>(std::max_element(average.begin(), average.end()) - average.begin());
    // Only the decode index of the best candidate counts, not its shift.
    state.chosenCandidate = average[best] >= kChoiceFloor ? static_cast<int>(best / kShiftTable.size()) : 0;

    const std::vector<Note>& chosen = state.candidates[static_cast<std::size_t>(state.chosenCandidate)];
    const std::int32_t estimate = state.registerEstimate;
    // The estimate was checked against decode 0 only, so the note count and range are tested again
    // on the chosen list.
    state.appliedShift =
        estimate != 0 && chosen.size() >= kMinShifted && fitsKeyboard(chosen, estimate) ? estimate : 0;
    state.selected = shifted(chosen, state.appliedShift);
}

} // namespace nuvra::engine1::detail
