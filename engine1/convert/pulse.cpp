/*
 * Scores the notes of the chosen decode as pulses and removes the ones that the forests vote out.
 * cleanPulses builds one row of values per chosen note, keeps the rows in the state and thins the
 * selected list. deletePulses later scores those same rows with two other models, so it has to run
 * after cleanPulses. Each row joins values read from the maps at the note's site, neighbour values
 * from a sweep over starts, and the rhythm values of the note's onset group. Row i, site i and
 * note i belong together throughout, so none of these lists may be reordered or filtered alone.
 */
#include "engine1/convert/pulse.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <stdexcept>

#include "engine1/convert/chord_restore.h"
#include "engine1/convert/features.h"
#include "engine1/convert/pitch_range.h"

namespace nuvra::engine1::detail {

namespace {

// Measured from the first note of a group, whereas the equal window below reaches both ways from
// the note being described.
constexpr double kGroupWindow = 0.045000001;
constexpr double kSimultaneous = 0.045000001;
constexpr double kStillSounding = 0.025;
constexpr double kNeighbourGap = 0.045;
// Stands in for a time gap when there is no such neighbour or earlier note of the pitch.
constexpr double kNone = 10.0;
constexpr int kPhaseSteps = 160;
constexpr std::array<std::array<double, 2>, 3> kPeriodBands = {{{0.095, 0.24}, {0.24, 0.56}, {0.56, 1.8}}};

constexpr int kFrozenPulseFraction = 4;
constexpr double kFrozenPulseThreshold = 0.45;
constexpr int kPulseAllFraction = 3;
constexpr double kPulseAllThreshold = 0.35;
constexpr double kGuardThreshold = -0.3;
constexpr double kRestoreThreshold = 0.6;

// Takes a copy because the callers still need their values in note order. For 4 values the indices
// are 2 and 1, for 5 values both are 2.
double medianOfValues(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size();
    return (v[m / 2] + v[(m - 1) / 2]) * 0.5;
}

std::int64_t rowsOf(const std::vector<float>& map) { return static_cast<std::int64_t>(map.size() / kKeys); }

// Mean of map at key over frames [lo, hi) clipped to the map, through single precision.
double windowMean(const std::vector<float>& map, std::int64_t key, std::int64_t lo, std::int64_t hi) {
    // A window that reaches before frame 0 is shortened, not padded: frames -7..3 become 0..3 and
    // the mean is over 3 frames.
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min(hi, rowsOf(map));
    if (lo >= hi) return 0.0;
    double sum = 0.0;
    for (std::int64_t f = lo; f < hi; ++f) sum += map[static_cast<std::size_t>(f * kKeys + key)];
    return static_cast<float>(sum / static_cast<double>(hi - lo));
}

double windowMax(const std::vector<float>& map, std::int64_t key, std::int64_t lo, std::int64_t hi) {
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min(hi, rowsOf(map));
    if (lo >= hi) return 0.0;
    // Starts from the first frame rather than 0, so a window of only negative values keeps its
    // true maximum.
    double best = map[static_cast<std::size_t>(lo * kKeys + key)];
    for (std::int64_t f = lo + 1; f < hi; ++f) best = std::max<double>(best, map[static_cast<std::size_t>(f * kKeys + key)]);
    return best;
}

// The remainder of a negative difference is also 0 at whole octaves, so the order of the pitches
// does not matter. Equal pitches are not partners.
bool octavePartners(std::int32_t a, std::int32_t b) { return a != b && (a - b) % 12 == 0; }

} // namespace

OnsetGroups onsetGroups(const std::vector<Note>& notes) {
    OnsetGroups g;
    g.groupOf.reserve(notes.size());
    std::vector<double> members;
    double first = 0.0;
    auto close = [&] {
        if (!members.empty()) g.times.push_back(medianOfValues(members));
        members.clear();
    };
    for (const Note& n : notes) {
        // The window does not slide with the members. Starts 0.00, 0.04 and 0.08 give two groups
        // with times 0.02 and 0.08, although the last note is only 0.04 after the one before it.
        if (members.empty() || n.start > first + kGroupWindow) {
            close();
            first = n.start;
        }
        members.push_back(n.start);
        // The open group has no time yet, so the present size of times is the index it will get
        // when it closes.
        g.groupOf.push_back(static_cast<int>(g.times.size()));
    }
    // The last group is still open here; without this its notes would point past the end of times.
    close();
    return g;
}

std::vector<std::array<double, kPhaseValues>> phaseValues(const std::vector<double>& t) {
    const std::size_t G = t.size();
    std::vector<std::array<double, kPhaseValues>> out(G, std::array<double, kPhaseValues>{});
    if (G <= 4) return out;
    const double twoPi = 2.0 * std::numbers::pi;
    std::vector<double> zx(G), zy(G), best(G);
    for (std::size_t b = 0; b < kPeriodBands.size(); ++b) {
        const double lo = kPeriodBands[b][0], hi = kPeriodBands[b][1];
        // R is never below 0, so the first period tried always replaces this and sets the six
        // values.
        std::fill(best.begin(), best.end(), -1.0);
        for (int j = 0; j <= kPhaseSteps; ++j) {
            // From the longest period to the shortest; this grouping of the step is the trained one.
            const double f = 1.0 / hi + static_cast<double>(j) * (1.0 / lo - 1.0 / hi) / kPhaseSteps;
            double sx = 0.0, sy = 0.0;
            for (std::size_t k = 0; k < G; ++k) {
                const double theta = (t[k] * twoPi) * f;
                zx[k] = std::cos(theta);
                zy[k] = std::sin(theta);
                sx += zx[k];
                sy += zy[k];
            }
            for (std::size_t k = 0; k < G; ++k) {
                // The group's own unit vector is taken out, so R tells how well the other groups
                // agree on this period, from 0 to 1, and d how far this group lies from their
                // common phase.
                const double lx = sx - zx[k], ly = sy - zy[k];
                const double R = std::hypot(lx, ly) / static_cast<double>(G - 1);
                // Strictly greater, so on a tie the longer period, tried first, stays.
                if (!(R > best[k])) continue;
                best[k] = R;
                // z * conj(L): the phase of this group against the others, in cycles.
                const double d = std::atan2(zy[k] * lx - zx[k] * ly, zx[k] * lx + zy[k] * ly) / twoPi;
                const double ad = std::abs(d);
                double* v = out[k].data() + 6 * b;
                v[0] = R;
                v[1] = 1.0 / f;
                v[2] = ad;
                v[3] = ad / f;
                // Seconds to the nearer of the beat and the half beat. With d = 0.4 and a period
                // of 0.5 s this is min(0.1, 0.4) * 0.5 = 0.05.
                v[4] = std::min(0.5 - ad, ad) / f;
                // Seconds to the nearest third of the period. With d = 0.3 and a period of 0.5 s,
                // the nearest third is 0.333 and the value about 0.017.
                v[5] = std::abs(d - std::rint(3.0 * d) / 3.0) / f;
            }
        }
    }
    return out;
}

std::vector<std::vector<double>> pulseRows(const C11Maps& ema, const std::vector<Note>& notes,
                                           const std::vector<C11Site>& sites) {
    const std::size_t n = notes.size();
    // The vector index error, worded as the system reports it.
    if (sites.size() < n) throw std::out_of_range("vector");

    std::vector<double> durations, logits;
    durations.reserve(sites.size());
    logits.reserve(sites.size());
    double durationSum = 0.0;
    for (const C11Site& s : sites) {
        durations.push_back(s.end - s.start);
        durationSum += s.end - s.start;
        const std::size_t at = static_cast<std::size_t>(s.onsetFrame) * kKeys + static_cast<std::size_t>(s.keyIndex);
        if (at >= ema.attackLogit.size()) throw std::out_of_range("vector");
        logits.push_back(ema.attackLogit[at]);
    }
    const double medianDuration = medianOfValues(durations);
    const double medianLogit = medianOfValues(logits);
    // The lower bound on the divisor keeps a map of zero frames from dividing by zero. Overlapping
    // notes count in full, so coverage can pass 1.
    const double coverage = durationSum / std::max(ema.frames * 256.0 / 22050.0, 0.1);

    const OnsetGroups groups = onsetGroups(notes);
    const auto phases = phaseValues(groups.times);

    // Pitch counts and the last earlier note of each pitch, by pitch offset.
    std::int32_t pMin = 0, pMax = -1;
    if (n > 0) {
        const auto [a, b] = std::minmax_element(notes.begin(), notes.end(),
                                                [](const Note& x, const Note& y) { return x.pitch < y.pitch; });
        pMin = a->pitch;
        pMax = b->pitch;
    }
    // Without notes the limits stay 0 and -1, which makes the span 0 and the tables empty.
    const std::size_t span = static_cast<std::size_t>(pMax - pMin + 1);
    std::vector<int> pitchCount(span, 0), lastEarlier(span, -1);
    for (const Note& x : notes) ++pitchCount[static_cast<std::size_t>(x.pitch - pMin)];

    // The notes are in the note order, so every window below is a sweep over starts.
    std::vector<std::vector<double>> rows(n, std::vector<double>(kPulseRowValues, 0.0));
    std::vector<std::size_t> sounding;  // earlier notes whose end may still pass s - 0.025
    std::size_t committed = 0, lo = 0, hi = 0, before = 0, after = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Note& note = notes[i];
        const double s = note.start;
        const double l = logits[i];
        // Only strictly earlier starts are entered, so notes struck together are not each other's
        // predecessor. Later entries overwrite earlier ones, which leaves the latest note of each
        // pitch.
        while (committed < n && notes[committed].start < s) {
            lastEarlier[static_cast<std::size_t>(notes[committed].pitch - pMin)] = static_cast<int>(committed);
            sounding.push_back(committed);
            ++committed;
        }
        while (lo < n && !(std::abs(notes[lo].start - s) <= kSimultaneous) && notes[lo].start < s) ++lo;
        // lo may have moved past hi, and the window must not begin after its end.
        hi = std::max(hi, lo);
        while (hi < n && std::abs(notes[hi].start - s) <= kSimultaneous) ++hi;
        while (before < n && notes[before].start < s - kNeighbourGap) ++before;
        after = std::max(after, i);
        while (after < n && !(notes[after].start > s + kNeighbourGap)) ++after;

        std::vector<double>& r = rows[i];
        const C11Site& site = sites[i];
        const std::int64_t F = site.onsetFrame, K = site.keyIndex;
        r[0] = durations[i];
        r[1] = l;
        r[2] = windowMean(ema.held, K, F, F + 10);
        r[3] = windowMean(ema.held, K, F - 10, F);
        r[4] = windowMax(ema.end, K, F - 6, F + 1);
        const int previous = lastEarlier[static_cast<std::size_t>(note.pitch - pMin)];
        // Negative when the earlier note of this pitch is still sounding. For one lasting 1.0 to
        // 1.5 and s = 1.4, this is -0.1 and the next value 0.4.
        r[5] = previous < 0 ? kNone : s - notes[static_cast<std::size_t>(previous)].end;
        r[6] = previous < 0 ? kNone : s - notes[static_cast<std::size_t>(previous)].start;

        double simultaneous = 0, higher = 0, partners = 0;
        double maxLogit = l, earliest = s;
        std::int32_t top = note.pitch, bottom = note.pitch;
        for (std::size_t j = lo; j < hi; ++j) {
            const Note& x = notes[j];
            // The window includes the note itself, so this count is at least 1.
            simultaneous += 1;
            maxLogit = std::max(maxLogit, logits[j]);
            earliest = std::min(earliest, x.start);
            top = std::max(top, x.pitch);
            bottom = std::min(bottom, x.pitch);
            if (x.pitch > note.pitch) higher += 1;
            if (octavePartners(x.pitch, note.pitch)) partners += 1;
        }
        // Drop the notes that ended for good: the bound only rises along the sweep.
        const double stillFrom = s - kStillSounding;
        std::erase_if(sounding, [&](std::size_t j) { return !(notes[j].end > stillFrom); });
        double still = 0, stillPartners = 0;
        for (std::size_t j : sounding) {
            // Already counted as simultaneous. It stays in sounding, since it may still sound
            // under a later note.
            if (std::abs(notes[j].start - s) <= kSimultaneous) continue;
            still += 1;
            if (octavePartners(notes[j].pitch, note.pitch)) stillPartners += 1;
        }
        r[7] = simultaneous;
        r[8] = maxLogit - l;
        r[9] = l - medianLogit;
        r[10] = s - earliest;
        r[11] = static_cast<double>(top - bottom);
        r[12] = still;
        r[13] = higher;
        r[14] = partners;
        r[15] = stillPartners;
        r[16] = pitchCount[static_cast<std::size_t>(note.pitch - pMin)];
        r[17] = medianDuration;
        r[18] = medianLogit;
        r[19] = coverage;
        // before is the number of notes that start more than the gap earlier, so the nearest of
        // them is at before - 1.
        r[20] = before > 0 ? s - notes[before - 1].start : kNone;
        r[21] = after < n ? notes[after].start - s : kNone;
        const auto& phase = phases[static_cast<std::size_t>(groups.groupOf[i])];
        // The 18 phase values fill places 22 to 39, the end of the row; notes of one group share
        // them.
        std::copy(phase.begin(), phase.end(), r.begin() + 22);
    }
    return rows;
}

void cleanPulses(ConvertState& state) {
    const std::vector<Note>& chosen = state.candidates[static_cast<std::size_t>(state.chosenCandidate)];
    const C11Maps& ema = mapAt(state.observation.maps, "ema");
    // Uses the onset setting of the chosen candidate, so that the sites line up with its notes.
    const auto sites = c11Sites(ema, kCandidateOnsets[static_cast<std::size_t>(state.chosenCandidate)], kCandidateHeld);
    state.pulseRows = pulseRows(ema, chosen, sites);

    const std::set<int> removed =
        selectTopFraction(scoreRows(state.modelDir, "frozen-pulse", state.pulseRows), kFrozenPulseFraction,
                          kFrozenPulseThreshold);
    std::vector<Note> kept;
    kept.reserve(state.selected.size());
    // The removed indices are row numbers of the chosen decode, so selected must still hold the
    // same notes in the same order here.
    for (std::size_t i = 0; i < state.selected.size(); ++i)
        if (!removed.contains(static_cast<int>(i))) kept.push_back(state.selected[i]);
    state.selected = std::move(kept);
}

void deletePulses(ConvertState& state) {
    const std::vector<Note>& chosen = state.candidates[static_cast<std::size_t>(state.chosenCandidate)];
    const std::vector<double> P = scoreRows(state.modelDir, "pulseall", state.pulseRows);
    const std::vector<double> Gd = scoreRows(state.modelDir, "guard", state.pulseRows);
    // A note is deleted only when it is among the top "pulseall" scores and its "guard" score also
    // reaches the limit.
    std::set<int> deleted;
    for (int i : selectTopFraction(P, kPulseAllFraction, kPulseAllThreshold))
        if (Gd[static_cast<std::size_t>(i)] >= kGuardThreshold) deleted.insert(i);

    std::vector<Note> kept;  // unshifted, for the chord restore
    for (std::size_t i = 0; i < chosen.size(); ++i)
        if (!deleted.contains(static_cast<int>(i))) kept.push_back(chosen[i]);

    const std::int32_t r = state.registerVote + state.literalHeadShift;
    // A shift that leaves too few notes or takes one off the keyboard abandons the whole step:
    // selected stays as it was and nothing is restored. With r = 0 the range is not tested.
    if (r != 0 && (kept.size() < 4 || !pitchesWithin(kept, state.appliedShift + r, 21, 108))) return;
    // Rebuilt from the chosen decode, so a note that cleanPulses removed comes back unless it is
    // deleted here.
    state.selected = kept;
    // The chosen notes are unshifted, so the shift applied earlier has to be added again along
    // with r.
    for (Note& x : state.selected) x.pitch += state.appliedShift + r;

    if (deleted.empty()) return;
    const ChordRestore restore(state.modelDir);
    // Built from the unshifted kept notes, to agree with the unshifted pitch of d.
    RestoreRows keptRows(kept);
    for (int k : deleted) {
        const Note& d = chosen[static_cast<std::size_t>(k)];
        const double score =
            restore.score(d, P[static_cast<std::size_t>(k)], Gd[static_cast<std::size_t>(k)], keptRows);
        const std::int32_t q = d.pitch + state.totalShift;
        // Restored notes go to their own list with the shift already in the pitch. A pitch of 100
        // with a total shift of 12 gives 112 and is dropped.
        if (score >= kRestoreThreshold && q >= 21 && q <= 108) state.restoreList.push_back({d.start, d.end, q});
    }
}

} // namespace nuvra::engine1::detail
