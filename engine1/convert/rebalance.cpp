/*
 * Decides whether the result should move up an octave. Stream 0 is compared with the lower decode:
 * the share of notes flagged as shifted, their spread over pitches and time, and map readings at
 * each note's key and an octave above. These become one feature row for a forest. A positive vote
 * sets the extra shift in the state and then prunes the restore list, which depends on that shift;
 * the selected notes themselves are not moved here.
 */
#include "engine1/convert/rebalance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>

#include "engine1/acoustic/forest.h"
#include "engine1/convert/features.h"
#include "engine1/convert/pitch_range.h"
#include "engine1/convert/start_index.h"

namespace nuvra::engine1::detail {

namespace {

constexpr double kMinShare = 0.1;
constexpr double kMinShifted = 2.0;
constexpr double kRatioHigh = 0.5;
constexpr double kRatioMeanHigh = 0.25;
constexpr double kHeldHigh = 0.5;
constexpr double kVoteThreshold = 0.1;
constexpr std::int32_t kRebalanceShift = 12;

// Per-note readings of "ema" (E) and "lower" (L) at the note's key and an octave up.
std::vector<double> noteRow(const std::vector<double>& Er, const std::vector<double>& Lr, const Note& note,
                            double count, bool octaveNeighbour, double othersNear) {
    // Slots 0 to 20 hold seven readings for three quantities, and 21 to 28 hold flags and context.
    // In both inputs, indices from 4 on belong to the key an octave up.
    std::vector<double> row(kRebalanceNoteValues, 0.0);
    for (std::size_t q = 0; q < 3; ++q) {
        // Single precision throughout, as the forest was trained.
        const float e0 = static_cast<float>(Er[q]), e4 = static_cast<float>(Er[4 + q]);
        const float l0 = static_cast<float>(Lr[q]), l4 = static_cast<float>(Lr[4 + q]);
        // The last entry is how much more the lower map gains from the octave step than ema does:
        // gains of 0.5 and 0.2 give 0.3.
        const float slots[7] = {e0, e4, e4 - e0, l0 - e0, l4 - e4, l4 - l0, (l4 - l0) - (e4 - e0)};
        for (std::size_t k = 0; k < 7; ++k) row[3 * k + q] = slots[k];
    }
    row[21] = Er[0] < Er[4] ? 1.0 : 0.0;
    row[22] = Lr[0] < Lr[4] ? 1.0 : 0.0;
    row[23] = Lr[1] > kHeldHigh && Lr[5] > kHeldHigh ? 1.0 : 0.0;
    row[24] = count >= 2 ? 1.0 : 0.0;
    // The count includes the note itself, so it is at least 1.
    row[25] = 1.0 / count;
    row[26] = octaveNeighbour ? 1.0 : 0.0;
    row[27] = othersNear;
    row[28] = note.end - note.start;
    return row;
}

} // namespace

// Builds 135 values in the fixed order the forest expects: 15 summary values, 4 for the pairs, and
// 58 each for flagged and unflagged notes. It divides by the number of notes and of flagged notes;
// the checks in voteRebalance keep both above zero.
std::vector<double> rebalanceFeatures(const std::vector<Note>& s0, const std::vector<Note>& stream3,
                                      const OctaveComparison& lower, const C11Maps& ema, const C11Maps& lowerMaps) {
    const auto Er = octaveEvidenceRows(ema, s0);
    const auto Lr = octaveEvidenceRows(lowerMaps, s0);
    const std::set<int>& S = lower.shifted;
    const double N = static_cast<double>(s0.size());

    std::map<std::int32_t, double> cnt, flg;
    double first = s0.empty() ? 0.0 : s0[0].start, last = first;
    for (std::size_t i = 0; i < s0.size(); ++i) {
        cnt[s0[i].pitch] += 1;
        if (S.contains(static_cast<int>(i))) flg[s0[i].pitch] += 1;
        first = std::min(first, s0[i].start);
        last = std::max(last, s0[i].start);
    }
    std::vector<double> ratios;
    std::vector<std::vector<double>> ratioRows;
    for (const auto& [p, c] : cnt) {
        // Indexing flg creates a 0 for a pitch without flagged notes, so its ratio is 0. Three
        // flagged of four give 0.75.
        ratios.push_back(flg[p] / c);
        ratioRows.push_back({ratios.back()});
    }
    const double npitch = static_cast<double>(ratios.size());
    std::vector<double> ratioStats;  // mean, population standard deviation
    appendColumnStats(ratioStats, ratioRows, 1);
    const double ratioMean = ratioStats[0];
    // The midpoint in time between the first and last onset, not the middle of the list.
    const double mid = (first + last) / 2;

    std::vector<double> out;
    out.reserve(kRebalanceValues);
    out.push_back(static_cast<double>(S.size()) / N);
    out.push_back(static_cast<double>(lower.shiftedOnly.size()) / static_cast<double>(S.size()));
    out.push_back(static_cast<double>(lower.pairs.size()) / N);
    out.push_back(static_cast<double>(stream3.size()) / N);
    out.push_back(static_cast<double>(lower.missing.size()) / N);
    out.push_back(ratioMean);
    out.push_back(ratioStats[1]);
    out.push_back(static_cast<double>(std::count_if(ratios.begin(), ratios.end(), [](double r) { return r > 0; })) / npitch);
    out.push_back(static_cast<double>(std::count_if(ratios.begin(), ratios.end(),
                                                    [](double r) { return r >= kRatioHigh; })) / npitch);
    out.push_back(npitch / N);
    out.push_back(flaggedInBothHalves(s0, S, false) ? 1.0 : 0.0);
    out.push_back(flaggedInBothHalves(s0, S, true) ? 1.0 : 0.0);
    out.push_back(ratioMean >= kRatioMeanHigh ? 1.0 : 0.0);
    double early = 0, earlyIn = 0, late = 0, lateIn = 0;
    for (std::size_t i = 0; i < s0.size(); ++i) {
        const double in = S.contains(static_cast<int>(i)) ? 1.0 : 0.0;
        // A note exactly at mid counts as late, so when the notes all start together the early
        // share is 0.
        if (s0[i].start < mid) {
            early += 1;
            earlyIn += in;
        } else {
            late += 1;
            lateIn += in;
        }
    }
    out.push_back(early > 0 ? earlyIn / early : 0.0);
    out.push_back(late > 0 ? lateIn / late : 0.0);

    std::vector<std::vector<double>> pairRows;
    for (const auto& [a, m] : lower.shiftedPairs) {
        const Note& A = s0[static_cast<std::size_t>(a)];
        const Note& M = lower.missing[static_cast<std::size_t>(m)];
        // The absolute logarithm treats twice as long and half as long alike, both about 0.69.
        pairRows.push_back({std::abs(M.start - A.start), std::abs(std::log((M.end - M.start) / (A.end - A.start)))});
    }
    appendColumnStats(out, pairRows, 2);

    const auto byPitch = startIndexByPitch(s0);
    const StartIndex all = startIndexOf(s0);
    std::vector<std::vector<double>> inS, outS;
    for (std::size_t i = 0; i < s0.size(); ++i) {
        const Note& note = s0[i];
        bool octave = false;
        for (std::int32_t d : {-12, 12}) {
            const auto it = byPitch.find(note.pitch + d);
            if (it != byPitch.end() && (it->second.near(note.start) > 0 || it->second.overlaps(note.start, note.end)))
                octave = true;
        }
        // Subtracting the count for the same pitch leaves the nearby onsets of other pitches. The
        // lookup succeeds because the index was built from these notes.
        const double others = static_cast<double>(all.near(note.start) - byPitch.find(note.pitch)->second.near(note.start));
        auto row = noteRow(Er[i], Lr[i], note, cnt[note.pitch], octave, others);
        (S.contains(static_cast<int>(i)) ? inS : outS).push_back(std::move(row));
    }
    appendColumnStats(out, inS, kRebalanceNoteValues);
    appendColumnStats(out, outS, kRebalanceNoteValues);
    return out;
}

void keepRestoresOnKeyboard(ConvertState& state) {
    // Tests the shifted pitch but leaves the stored one unchanged, since buildLinkRaw adds the
    // extra shift later. With a shift of 12, pitch 96 stays and 97 goes.
    std::erase_if(state.restoreList, [&](const Note& n) {
        const std::int32_t q = n.pitch + state.extraShift;
        return q < 21 || q > 108;
    });
}

void voteRebalance(ConvertState& state) {
    const std::vector<Note>& s0 = state.result.stream[0];
    // The range 9..96 becomes 21..108 after adding 12, so an accepted vote cannot push these notes
    // off the keyboard.
    if (s0.size() < 4 || !pitchesWithin(s0, 0, 9, 96)) return;
    if (state.selected.size() < 4 || !pitchesWithin(state.selected, 0, 9, 96)) return;
    const C11Maps& ema = mapAt(state.observation.maps, "ema");
    const C11Maps& lowerMaps = mapAt(state.observation.maps, "lower");
    const double N = static_cast<double>(s0.size());
    // At least a tenth of the notes and no fewer than two must be flagged: 50 notes need 5, 10
    // notes need 2.
    if (static_cast<double>(state.lowerComparison.shifted.size()) < std::max(kMinShare * N, kMinShifted)) return;

    const auto features = rebalanceFeatures(s0, state.result.stream[3], state.lowerComparison, ema, lowerMaps);
    const Forest forest(state.modelDir / "rebal.tree");
    if (forest.predict(features)[0] >= kVoteThreshold) {
        // Must be set before the pruning, which reads it.
        state.extraShift = kRebalanceShift;
        keepRestoresOnKeyboard(state);
    }
}

} // namespace nuvra::engine1::detail
