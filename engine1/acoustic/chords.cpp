/*
 * Decides whether a note list reads as a run of chords and returns those chords. Notes are sorted,
 * cut into clusters of near-simultaneous starts, and filtered by rules that depend on the strict
 * flag. The surviving clusters count only as a whole: too few, too small a share of the notes or
 * too tight a spacing gives an empty result.
 */
#include "engine1/acoustic/chords.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace nuvra::engine1 {

namespace {

constexpr double kClusterWindow = 0.095;
constexpr std::size_t kMinPitches = 2;
constexpr std::size_t kStrictMaxPitches = 7;
constexpr double kStrictMinDuration = 0.2;
constexpr std::size_t kLooseMaxPitches = 8;
constexpr std::size_t kMinClusters = 3;
constexpr double kMinNoteShare = 0.5;
constexpr double kStrictMinGap = 0.46;
constexpr double kLooseMinGap = 0.42;

double medianOfValues(std::vector<double> v) {
    // The vector index error, worded as the system reports it on every library.
    if (v.empty()) throw std::out_of_range("vector");
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // Both indices meet for odd n; for n = 4 this averages v[2] and v[1].
    return (v[n / 2] + v[(n - 1) / 2]) * 0.5;
}

std::size_t distinctPitches(const std::vector<Note>& cluster) {
    std::set<std::int32_t> pitches;
    for (const Note& n : cluster) pitches.insert(n.pitch);
    return pitches.size();
}

} // namespace

double medianOf(std::vector<Note>::const_iterator first, std::vector<Note>::const_iterator last,
                unsigned field) {
    std::vector<double> v;
    for (auto it = first; it != last; ++it) v.push_back(field == kNoteStart ? it->start : it->end);
    return medianOfValues(std::move(v));
}

std::vector<std::vector<Note>> chordClusters(const std::vector<Note>& notes, bool strict) {
    std::vector<Note> sorted = notes;
    sortNotes(sorted);

    // Clusters are anchored at their first note, not chained note to note.
    std::vector<std::vector<Note>> clusters;
    for (const Note& n : sorted) {
        // Starts 0, 0.06 and 0.12 give two clusters: the third is 0.12 from the anchor, over
        // 0.095.
        if (clusters.empty() || n.start - clusters.back().front().start > kClusterWindow) {
            clusters.push_back({n});
        } else {
            clusters.back().push_back(n);
        }
    }

    std::vector<std::vector<Note>> kept;
    std::vector<double> gaps;
    double previousStart = 0.0;
    std::size_t pitchSum = 0;
    for (auto& cluster : clusters) {
        const std::size_t k = distinctPitches(cluster);
        if (k < kMinPitches) continue;
        bool keep = false;
        if (strict) {
            keep = k <= kStrictMaxPitches &&
                   !(medianOf(cluster, kNoteEnd) - medianOf(cluster, kNoteStart) < kStrictMinDuration);
        } else {
            // A repeated pitch rejects the cluster here, while strict mode tolerates it.
            keep = k <= kLooseMaxPitches && k == cluster.size();
        }
        if (!keep) continue;
        const double start = medianOf(cluster, kNoteStart);
        // Gaps run between kept clusters, so a rejected one in between widens the gap.
        if (!kept.empty()) gaps.push_back(start - previousStart);
        previousStart = start;
        pitchSum += k;
        kept.push_back(std::move(cluster));
    }

    // Must precede the gap test: three kept clusters guarantee two gaps, and an empty list would
    // throw.
    if (kept.size() < kMinClusters) return {};
    // Rejected clusters' notes still count in the total: 10 notes need a pitch sum of 5.
    if (static_cast<double>(pitchSum) < kMinNoteShare * static_cast<double>(notes.size())) return {};
    if (medianOfValues(gaps) < (strict ? kStrictMinGap : kLooseMinGap)) return {};
    return kept;
}

bool needsHeads(const std::vector<Note>& notes) {
    if (!chordClusters(notes, true).empty()) return true;
    // Not redundant: loose mode admits eight pitches and short chords.
    return !chordClusters(notes, false).empty();
}

} // namespace nuvra::engine1
