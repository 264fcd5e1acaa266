/*
 * Decides whether the selected note list moves by whole octaves, and moves it. voteRegister
 * compares streams 3 and 4 with stream 0 and, when the register estimate is zero, turns the
 * evidence into a vote; only a zero vote lets the head models propose a shift. headShift builds
 * one row per note, has three models score five shifts for each, averages the scores and passes
 * them to one of two decision functions. Row i of the evidence must describe note i throughout.
 */
#include "engine1/convert/register_vote.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>

#include "engine1/acoustic/heads.h"
#include "engine1/convert/features.h"
#include "engine1/convert/pitch_range.h"
#include "engine1/convert/start_index.h"

namespace nuvra::engine1 {

namespace detail {

namespace {

constexpr int kHeads = 3;
constexpr int kShifts = 5;
constexpr double kAttackScale = 0.0625;
constexpr double kMaskedLogit = -10000.0;
constexpr double kExcluded = -1e10;
constexpr double kLiteralMinScore = 0.12;
constexpr double kLiteralSpread = 0.75;
constexpr double kDriftMinShare = 0.8;
constexpr double kDriftMinMargin = 0.65;
constexpr float kDriftClamp = 5.0f;
constexpr double kMinVoteNotes = 4.0;
constexpr double kVoteShare = 0.25;

} // namespace

// A row is five blocks of 12 values, one per shift, and two values about the note itself, 5 * 12 +
// 2 = 62; drift mode appends 12 more. Each evidence row needs at least 25 values: 0..19 are read
// as four per shift, 20..24 as flags for shifts that have evidence.
std::vector<float> headRows(const std::vector<Note>& notes, const std::vector<std::vector<double>>& rows,
                            const std::vector<std::vector<double>>* rawRows) {
    const std::size_t n = notes.size();
    const int width = rawRows ? kDriftRowValues : kLiteralRowValues;
    const auto byPitch = startIndexByPitch(notes);
    const StartIndex all = startIndexOf(notes);

    std::vector<float> out;
    out.reserve(n * static_cast<std::size_t>(width));
    std::vector<double> row(static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < n; ++i) {
        const Note& note = notes[i];
        const std::vector<double>& E = rows[i];
        // The buffer is reused for each note and the branches below may write nothing, so old
        // values must be cleared first.
        std::fill(row.begin(), row.end(), 0.0);
        for (int s = 0; s < kShifts; ++s) {
            double* b = row.data() + 12 * s;
            // Four values, the same four relative to the first shift, then a 1 that tells real
            // evidence from a block left at zero.
            if (E[static_cast<std::size_t>(20 + s)] != 0.0) {
                const std::size_t e = static_cast<std::size_t>(4 * s);
                b[0] = E[e] * kAttackScale;
                b[1] = E[e + 1];
                b[2] = E[e + 2];
                b[3] = E[e + 3] * kAttackScale;
                b[4] = (E[e] - E[0]) * kAttackScale;
                b[5] = E[e + 1] - E[1];
                b[6] = E[e + 2] - E[2];
                b[7] = (E[e + 3] - E[3]) * kAttackScale;
                b[8] = 1.0;
            }
            const auto it = byPitch.find(note.pitch + kShiftTable[static_cast<std::size_t>(s)]);
            if (it != byPitch.end()) {
                b[9] = it->second.near(note.start) > 0 ? 1.0 : 0.0;
                b[10] = it->second.overlaps(note.start, note.end) ? 1.0 : 0.0;
                b[11] = static_cast<double>(it->second.size()) / static_cast<double>(n);
            }
        }
        row[60] = std::min(note.end - note.start, 2.0);
        row[61] = std::log1p(static_cast<double>(all.near(note.start)));
        if (rawRows) {
            const std::vector<double>& raw = (*rawRows)[i];
            // Only the first three shifts, 3 * 4 values, are compared, the same three that
            // driftDecision reads. A difference of 12 in the first value becomes 12 / 2 = 6 and is
            // clamped to 5.
            for (std::size_t j = 0; j < 12; ++j) {
                const float g = (j % 4 == 0 || j % 4 == 3) ? 2.0f : 0.1f;
                // Single precision from the difference on.
                const float v = static_cast<float>(raw[j] - E[j]) / g;
                row[62 + j] = std::clamp(v, -kDriftClamp, kDriftClamp);
            }
        }
        for (double v : row) out.push_back(static_cast<float>(v));
    }
    return out;
}

HeadMeans headMeans(const std::array<std::vector<float>, 3>& outputs, const std::vector<std::vector<double>>& rows) {
    HeadMeans P{};
    const std::size_t n = outputs[0].size() / kShifts;
    for (int h = 0; h < kHeads; ++h) {
        for (std::size_t i = 0; i < n; ++i) {
            std::array<double, kShifts> z{};
            for (int s = 0; s < kShifts; ++s) {
                z[s] = rows[i][static_cast<std::size_t>(20 + s)] == 0.0
                           ? kMaskedLogit
                           : static_cast<double>(outputs[h][i * kShifts + static_cast<std::size_t>(s)]);
            }
            // With the largest logit subtracted the largest exponential is 1, so nothing overflows
            // and sum is never 0. A note with all five shifts masked gets 0.2 for each.
            const double top = *std::max_element(z.begin(), z.end());
            double sum = 0.0;
            for (double& v : z) {
                v = std::exp(v - top);
                sum += v;
            }
            for (int s = 0; s < kShifts; ++s) P[h][s] += z[s] / sum / static_cast<double>(n);
        }
    }
    return P;
}

std::int32_t driftDecision(const HeadMeans& P, const std::vector<Note>& notes) {
    // Each head must pass on its own. Means of 0.82, 0.10 and 0.05 pass; 0.82, 0.18 and 0 fail on
    // a margin of 0.64. The negated test also makes a NaN fail.
    for (const auto& p : P)
        if (!(p[0] >= kDriftMinShare && p[0] - p[1] >= kDriftMinMargin && p[0] - p[2] >= kDriftMinMargin)) return 0;
    return pitchesWithin(notes, 0, 9, 96) ? -12 : 0;
}

// A shift scores its mean gain over the first shift, less 0.75 of the standard deviation between
// heads, so disagreement counts against it. Gains of 0.3, 0.2 and 0.1 score 0.2 - 0.75 * 0.082 =
// 0.139 and reach 0.12; gains of 0.4, 0.2 and 0 have the same mean but score 0.078 and give 0.
std::int32_t literalDecision(const HeadMeans& P, const std::vector<Note>& notes) {
    double best = 0.0;
    int bestS = 0;
    for (int s = 0; s < kShifts; ++s) {
        const std::int32_t d = kShiftTable[static_cast<std::size_t>(s)];
        double score;
        if (d != 0 && !pitchesWithin(notes, d, 21, 108)) {
            score = kExcluded;
        } else {
            std::array<double, kHeads> g{};
            for (int h = 0; h < kHeads; ++h) g[h] = P[h][s] - P[h][0];
            const double mean = (g[0] + g[1] + g[2]) / kHeads;
            double var = 0.0;
            for (double v : g) var += (v - mean) * (v - mean);
            score = mean - kLiteralSpread * std::sqrt(var / kHeads);
        }
        if (s == 0 || score > best) {
            best = score;
            bestS = s;
        }
    }
    return best >= kLiteralMinScore ? kShiftTable[static_cast<std::size_t>(bestS)] : 0;
}

void voteRegister(ConvertState& state) {
    const auto& stream = state.result.stream;
    const std::vector<Note>& decode0 = state.candidates[0];
    state.lowerComparison = compareOctave(stream[0], stream[3], 12);
    // Filled even when the vote below is skipped, because shiftBase reads it later as its second
    // source of evidence.
    state.upEvidence = state.lowerComparison.shifted;
    {
        const OctaveComparison upper = compareOctave(stream[0], stream[4], 12);
        state.upEvidence.insert(upper.shifted.begin(), upper.shifted.end());
    }
    state.result.octaveEvidence = octaveEvidenceRows(mapAt(state.observation.maps, "raw"), decode0);
    state.emaEvidenceRows = octaveEvidenceRows(mapAt(state.observation.maps, "ema"), decode0);

    state.registerVote = 0;
    state.literalHeadShift = 0;
    if (state.registerEstimate == 0) {
        std::set<int> downEvidence = compareOctave(stream[0], stream[3], -12).shifted;
        const std::set<int> downUpper = compareOctave(stream[0], stream[4], -12).shifted;
        downEvidence.insert(downUpper.begin(), downUpper.end());

        const std::size_t m = state.selected.size();
        const double q = std::max(kVoteShare * static_cast<double>(stream[0].size()), kMinVoteNotes);
        // The bounds apply before the move: 9..96 raised by 12 and 33..120 lowered by 12 both end
        // as 21..108, the range used for the head shift.
        const bool up = m >= 4 && pitchesWithin(state.selected, 0, 9, 96) &&
                        static_cast<double>(state.upEvidence.size()) >= q &&
                        flaggedInBothHalves(stream[0], state.upEvidence, false);
        const bool down = m >= 4 && pitchesWithin(state.selected, 0, 33, 120) &&
                          static_cast<double>(downEvidence.size()) >= q &&
                          flaggedInBothHalves(stream[0], downEvidence, false);
        // Evidence in both directions cancels to 0, which then lets the heads decide.
        state.registerVote = 12 * ((up ? 1 : 0) - (down ? 1 : 0));
        if (state.registerVote == 0) {
            // The heads judge candidate decode 0, which the evidence rows belong to, but the shift
            // lands on the selected list, so that list's size and range are checked separately.
            const std::int32_t s = headShift(state.modelDir, decode0, state.emaEvidenceRows, nullptr);
            if (s != 0 && m >= 4 && pitchesWithin(state.selected, s, 21, 108)) state.literalHeadShift = s;
        }
    }
    const std::int32_t r = state.registerVote + state.literalHeadShift;
    for (Note& x : state.selected) x.pitch += r;
    state.totalShift = state.appliedShift + r;
}

} // namespace detail

std::int32_t headShift(const std::filesystem::path& modelDir, const std::vector<Note>& notes,
                       const std::vector<std::vector<double>>& rows,
                       const std::vector<std::vector<double>>* rawRows) {
    if (notes.size() < 4) return 0;
    const std::vector<float> input = detail::headRows(notes, rows, rawRows);
    const std::string stem = rawRows ? "drift-" : "literal-";
    const std::int32_t width = rawRows ? detail::kDriftRowValues : detail::kLiteralRowValues;
    std::array<std::vector<float>, 3> outputs;
    for (int h = 0; h < 3; ++h) outputs[static_cast<std::size_t>(h)] = logits(modelDir, stem + std::to_string(h), input, width, 5);
    const detail::HeadMeans P = detail::headMeans(outputs, rows);
    return rawRows ? detail::driftDecision(P, notes) : detail::literalDecision(P, notes);
}

} // namespace nuvra::engine1
