// Masking and cadence: the chord-cluster edits of the lead pass.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine1/acoustic/chords.h"
#include "engine1/passes/lead_detail.h"

namespace nuvra::engine1::lead_detail {

namespace {

constexpr double kMaskMinDuration = 0.13;
constexpr double kRemovalWindow = 0.05;
// Compared with the length of a vote list, which counts the source groups behind a pitch.
constexpr int kRemovalMaxGroups = 2;
constexpr double kRemovalBelow = 0.07;
constexpr double kAdditionTail = 0.12;
constexpr double kAdditionMinLength = 0.12;
constexpr double kAdditionGap = 0.12;
constexpr double kAdditionFrom = 0.8;
constexpr double kAdditionPerVote = 0.025;
constexpr std::size_t kAdditionMaxVotes = 4;

constexpr double kCadenceMinDuration = 0.12;
constexpr double kCadenceEarliest = 0.1;
constexpr double kCadenceMinSpan = 0.24;
constexpr double kPrevBefore = 0.13;
constexpr double kNearWindow = 0.13;
// The negative bound lets two notes that overlap slightly still be tied.
constexpr double kTieGapLow = -0.05;
constexpr double kTieGapHigh = 0.28;
constexpr double kSplitAfter = 0.14;
constexpr double kCadenceTail = 0.12;
constexpr double kCadenceMinLength = 0.12;
constexpr double kCadenceGap = 0.12;
constexpr double kCadenceFrom = 0.9;
constexpr std::size_t kTieMaxVotes = 6;

std::set<std::int32_t> distinctPitches(const std::vector<Note>& notes) {
    std::set<std::int32_t> out;
    for (const Note& n : notes) out.insert(n.pitch);
    return out;
}

// The sign of the remainder does not matter when testing for zero: 48 and 72 give -24 % 12 == 0.
// The 64-bit arguments keep the subtraction from overflowing.
bool samePitchClass(std::int64_t a, std::int64_t b) { return (a - b) % 12 == 0; }

// Notes of a list by pitch, each in list order.
std::unordered_map<std::int32_t, std::vector<Note>> byPitch(const std::vector<Note>& notes) {
    std::unordered_map<std::int32_t, std::vector<Note>> out;
    for (const Note& n : notes) out[n.pitch].push_back(n);
    return out;
}

// The notes a pitch maps to; none when it is absent (never map::at).
template <class Map>
const std::vector<Note>& notesAt(const Map& byKey, std::int32_t pitch) {
    // The empty list is static so that the returned reference stays valid. A hit refers into the
    // map itself, so a caller passing a temporary map must copy the result.
    static const std::vector<Note> kNone;
    const auto it = byKey.find(pitch);
    return it == byKey.end() ? kNone : it->second;
}

// The conflict tests of the additions, with the gap rule as given.
bool nearOrOver(const Note& x, double s, double e, double gap, bool inclusive) {
    // The first test looks at the starts alone, with the gap itself counted only when inclusive.
    // The second is a strict overlap, so notes that merely touch pass it unless their starts are
    // too close.
    const double d = std::fabs(x.start - s);
    return (inclusive ? d <= gap : d < gap) || (e > x.start && x.end > s);
}

// The key is a probability for removals, where the least wins, and a score for additions, where
// the greatest wins.
struct Candidate {
    double key;
    Note note;
};

} // namespace

double medianWithout(const std::vector<double>& sorted, double own) {
    // The vector index error, as medianOf words it.
    if (sorted.size() < 2) throw std::out_of_range("vector");
    // Without one copy of `own`, the sorted list is itself with that copy skipped.
    const std::size_t n = sorted.size() - 1;
    // The first copy of `own` is stepped over by index instead of building a new list. For {2, 3,
    // 4, 5} without 3, n is 3 and skip is 1, so both middle reads give sorted[2] and the median is
    // 4. For {2, 3, 4} without 4 the reads give 3 and 2, hence 2.5. `own` must be one of the
    // values.
    const auto skip = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), own) - sorted.begin());
    const auto at = [&](std::size_t k) { return sorted[k < skip ? k : k + 1]; };
    return (at(n / 2) + at((n - 1) / 2)) * 0.5;
}

// Judges each chord cluster by its number of distinct pitches against the median of the other
// clusters. A fuller one may lose one note and a thinner one may gain one, never both. All
// decisions read the unchanged home list and the edits are applied together at the end, so a
// removal in one cluster does not influence the features of the next.
void maskPhase(LeadState& state) {
    const std::vector<Note>& home = state.input.home;
    const std::vector<std::vector<Note>> clusters = chordClusters(home, true);
    // Removal goes by value, so every home note equal to a chosen one disappears with it.
    std::set<Note> removed;
    std::vector<Note> additions;
    const auto homeByPitch = byPitch(home);

    std::vector<double> counts;
    // A pitch struck twice in a cluster counts once.
    for (const auto& cluster : clusters) counts.push_back(static_cast<double>(distinctPitches(cluster).size()));
    std::vector<double> sortedCounts = counts;
    std::sort(sortedCounts.begin(), sortedCounts.end());

    for (std::size_t i = 0; i < clusters.size(); ++i) {
        const std::vector<Note>& L = clusters[i];
        const std::set<std::int32_t> P = distinctPitches(L);
        const std::size_t n = P.size();
        const double m0 = medianOf(L, kNoteStart);
        const double m1 = medianOf(L, kNoteEnd);
        const std::map<int, std::vector<Note>> votes = state.votes.votes(m0, kMaskMinDuration);
        // The cluster's own count is left out so that it does not pull the median towards itself.
        // With a single cluster nothing remains to compare, and medianWithout throws.
        const double med = medianWithout(sortedCounts, counts[i]);
        const double count = static_cast<double>(n);

        if (n >= 4 && count > med) {
            std::optional<Candidate> best;
            for (const Note& h : home) {
                // The scan covers the whole home list, so a note outside this cluster qualifies
                // too if its pitch is in the cluster and it starts within 50 ms of the median
                // onset.
                if (!(std::fabs(h.start - m0) <= kRemovalWindow) || !P.count(h.pitch)) continue;
                if (notesAt(votes, h.pitch).size() > static_cast<std::size_t>(kRemovalMaxGroups)) continue;
                // Every call to the head appends a logit to the result, so the cheaper tests
                // before it also decide what the log holds. Moving the call would change the log
                // even where the chosen notes stay the same.
                const double p = state.maskedProbability(headFeatures(clusters, static_cast<int>(i), h.pitch, true));
                // The negated form also rejects a NaN probability.
                if (!(p < kRemovalBelow)) continue;
                // Least by (p, start, end, pitch); the earlier one on a full tie.
                if (!best || p < best->key ||
                    (!(best->key < p) && detail::notePrecedes(h, best->note))) {
                    best = Candidate{p, h};
                }
            }
            if (best) removed.insert(best->note);
        }

        // A cluster exactly at the median is left alone.
        if (count < med) {
            const double limit = m1 + kAdditionTail;
            std::optional<Candidate> best;
            for (const auto& entry : votes) {
                const int q = entry.first;  // named, so lambdas may capture it
                const std::vector<Note>& V = entry.second;
                // One group alone is not enough evidence for a new note.
                if (V.size() < 2) continue;
                // Blocks every octave of a pitch already in the cluster, so an addition always
                // brings a new pitch class.
                if (std::any_of(P.begin(), P.end(), [&](std::int32_t r) { return samePitchClass(r, q); })) continue;
                const double s = medianOf(V, kNoteStart);
                // The end is the median of the votes, but at most 0.12 s past the cluster's own
                // median end. With m1 = 2.0 and a voted end of 2.5 the note ends at 2.12; starting
                // at 1.95 it lasts 0.17 s and passes the length test.
                const double e = std::min(limit, medianOf(V, kNoteEnd));
                if (e - s < kAdditionMinLength) continue;
                // Taken from the original home list, so a note already marked for removal still
                // blocks an addition near it.
                const std::vector<Note>& same = notesAt(homeByPitch, q);
                if (std::any_of(same.begin(), same.end(),
                                [&](const Note& x) { return nearOrOver(x, s, e, kAdditionGap, false); })) {
                    continue;
                }
                const double p = state.maskedProbability(headFeatures(clusters, static_cast<int>(i), q, true));
                if (p < kAdditionFrom) continue;
                // The bonus for votes stops at four groups, or 0.1: p = 0.85 scores 0.925 with
                // three votes and 0.95 with four or more.
                const double score = p + kAdditionPerVote * static_cast<double>(std::min(V.size(), kAdditionMaxVotes));
                const Note note{s, e, q};
                // Greatest by (score, start, end, pitch); the earlier one on a full tie.
                if (!best || best->key < score ||
                    (!(score < best->key) && detail::notePrecedes(best->note, note))) {
                    best = Candidate{score, note};
                }
            }
            if (best) {
                const Note& a = best->note;
                // Compared with the additions of earlier clusters only. If the best candidate
                // clashes, the cluster gains nothing; the runner-up is not tried.
                const bool clash = std::any_of(additions.begin(), additions.end(), [&](const Note& b) {
                    return b.pitch == a.pitch && nearOrOver(b, a.start, a.end, kAdditionGap, false);
                });
                if (!clash) additions.push_back(a);
            }
        }
    }

    // Without edits the home list is passed on in its own order, not sorted.
    if (removed.empty() && additions.empty()) {
        state.result.masked = home;
        return;
    }
    std::vector<Note> masked = additions;
    for (const Note& h : home) {
        // Equal, not merely equivalent: a NaN time is equal to nothing.
        const auto it = removed.find(h);
        if (it == removed.end() || !(*it == h)) masked.push_back(h);
    }
    state.result.masked = sortedNotes(std::move(masked));
}

namespace {

// The first note of `list` equal to `n` that is not taken yet.
std::optional<std::size_t> firstFree(const std::vector<Note>& list, const std::vector<std::size_t>& taken,
                                     const Note& n) {
    for (std::size_t k = 0; k < list.size(); ++k) {
        // Skipping taken positions lets a proposal that removes two equal notes claim two separate
        // entries.
        if (list[k] == n && std::find(taken.begin(), taken.end(), k) == taken.end()) return k;
    }
    return std::nullopt;
}

} // namespace

// Applies proposals greedily: each accepted one changes the list against which the later ones are
// tested, so the given order decides who wins.
std::vector<Note> applyProposals(std::vector<Note> current, const std::vector<CadenceProposal>& proposals) {
    // Proposals are tested in place; the list is rebuilt only on acceptance.
    std::set<int> usedClusters;
    std::set<int> usedPitches;
    std::vector<std::size_t> taken;
    for (const CadenceProposal& proposal : proposals) {
        // At most one accepted edit per cluster and per pitch in the whole part, even when a later
        // one would touch other notes.
        if (usedClusters.count(proposal.cluster) || usedPitches.count(proposal.pitch)) continue;
        taken.clear();
        bool found = true;
        for (const Note& r : proposal.removes) {
            const std::optional<std::size_t> k = firstFree(current, taken, r);
            if (!k) {
                // An earlier accepted proposal may already have used up the note; the whole
                // proposal is then dropped, never half applied.
                found = false;
                break;
            }
            taken.push_back(*k);
        }
        if (!found) continue;
        bool overlaps = false;
        for (std::size_t k = 0; k < current.size() && !overlaps; ++k) {
            // The notes about to be removed are left out, since a tie or split always overlaps the
            // notes it replaces. The proposal's own additions are not tested against each other.
            if (std::find(taken.begin(), taken.end(), k) != taken.end()) continue;
            const Note& t = current[k];
            overlaps = std::any_of(proposal.adds.begin(), proposal.adds.end(), [&](const Note& a) {
                return a.pitch == t.pitch && a.start < t.end && t.start < a.end;
            });
        }
        if (overlaps) continue;
        std::vector<Note> next;
        next.reserve(current.size() - taken.size() + proposal.adds.size());
        for (std::size_t k = 0; k < current.size(); ++k) {
            if (std::find(taken.begin(), taken.end(), k) == taken.end()) next.push_back(current[k]);
        }
        next.insert(next.end(), proposal.adds.begin(), proposal.adds.end());
        current = std::move(next);
        // Marked only on acceptance, so a refused proposal leaves its cluster and pitch open to
        // later ones.
        usedClusters.insert(proposal.cluster);
        usedPitches.insert(proposal.pitch);
    }
    return current;
}

// Looks at each cluster for pitches heard in its neighbours and proposes one of three edits: tying
// a repeated note to the one before, splitting a held note, or adding one that is lacking. Each
// edit must pass timing rules before the head scores it. Proposals are only collected here, all
// against the same masked list, and conflicts between them are settled in applyProposals.
void cadencePhase(LeadState& state) {
    const std::vector<Note>& masked = state.result.masked;
    const std::vector<std::vector<Note>> clusters = chordClusters(masked, false);
    const std::size_t N = clusters.size();
    const auto maskedByPitch = byPitch(masked);
    std::vector<CadenceProposal> proposals;

    for (std::size_t i = 0; i < N; ++i) {
        const std::vector<Note>& L = clusters[i];
        std::set<std::int32_t> Q;
        // Covers two clusters on each side. The test for i < 2 keeps the unsigned subtraction from
        // wrapping: i = 1 of 6 clusters visits 0, 2 and 3.
        for (std::size_t j = i < 2 ? 0 : i - 2; j < std::min(N, i + 3); ++j) {
            if (j == i) continue;
            for (const Note& n : clusters[j]) Q.insert(n.pitch);
        }
        for (const std::int32_t q : Q) {
            std::optional<Note> target;
            std::vector<Note> others;
            for (const Note& n : L) {
                if (n.pitch == q) {
                    // If the cluster holds the pitch more than once, the last one becomes the
                    // target and the earlier ones go into neither place.
                    target = n;
                } else {
                    others.push_back(n);
                }
            }
            if (others.size() < 2) continue;
            // The medians leave out the pitch in question, so its own timing cannot shift the
            // onset it is judged by.
            const double m0 = medianOf(others, kNoteStart);
            const double m1 = medianOf(others, kNoteEnd);
            if (m0 < kCadenceEarliest || m1 - m0 < kCadenceMinSpan) continue;
            // Copied on purpose: the vote map is a temporary, and a reference into it would dangle
            // after this line.
            const std::vector<Note> V = notesAt(state.votes.votes(m0, kCadenceMinDuration), q);

            const std::vector<Note>& same = notesAt(maskedByPitch, q);
            std::optional<Note> prev;
            bool near = false;
            // Finds the latest earlier note of this pitch, the longer one winning among equal
            // starts, and notes whether the pitch is struck close to this onset at all.
            for (const Note& x : same) {
                if (x.start < m0 - kPrevBefore &&
                    (!prev || prev->start < x.start || (!(x.start < prev->start) && prev->end < x.end))) {
                    prev = x;
                }
                if (std::fabs(x.start - m0) <= kNearWindow) near = true;
            }
            const bool classInCluster =
                std::any_of(L.begin(), L.end(), [&](const Note& n) { return samePitchClass(n.pitch, q); });

            enum class Kind { tie, split, add };
            Kind kind = Kind::add;
            CadenceProposal proposal{0.0, static_cast<std::int32_t>(i), q, {}, {}};
            if (target) {
                if (!prev || !(prev->start >= kCadenceEarliest)) continue;
                const double gap = target->start - prev->end;
                // Ties only across a short gap, and only when the target ends later, so that the
                // joined note is longer than the first. A note from 1.0 to 1.5 and one from 1.6 to
                // 2.0 have a gap of 0.1 and become one from 1.0 to 2.0.
                if (!(gap >= kTieGapLow && gap <= kTieGapHigh && prev->end < target->end)) continue;
                kind = Kind::tie;
                proposal.removes = {*prev, *target};
                proposal.adds = {{prev->start, target->end, q}};
            } else if (near) {
                // The pitch is struck here but by a note outside this cluster, so neither a split
                // nor an addition is proposed.
                continue;
            } else if (prev && prev->end >= m0 + kSplitAfter) {
                if (!(prev->start >= kCadenceEarliest)) continue;
                kind = Kind::split;
                proposal.removes = {*prev};
                // Cuts the held note at the cluster's onset: 1.0 to 3.0 with m0 = 2.0 becomes 1.0
                // to 2.0 and 2.0 to 3.0. The earlier tests leave more than 0.13 s before the cut
                // and at least about 0.14 s after it.
                proposal.adds = {{prev->start, m0, q}, {m0, prev->end, q}};
            } else {
                if (V.empty() || classInCluster) continue;
                const double s = medianOf(V, kNoteStart);
                if (s < kCadenceEarliest) continue;
                const double e = std::min(m1 + kCadenceTail, medianOf(V, kNoteEnd));
                if (e - s < kCadenceMinLength) continue;
                // Unlike masking, a start exactly at the gap limit also blocks the note.
                if (std::any_of(same.begin(), same.end(),
                                [&](const Note& x) { return nearOrOver(x, s, e, kCadenceGap, true); })) {
                    continue;
                }
                proposal.adds = {{s, e, q}};
            }

            const double p = state.cadenceProbability(headFeatures(clusters, static_cast<int>(i), q, false));
            // A low probability speaks for a tie and a high one for a new onset, so a tie scores 1
            // - p and all kinds rank on one scale. A tie also needs fewer than six votes for the
            // onset it erases, while a split or addition needs at least one.
            if (kind == Kind::tie) {
                if (!(1.0 - p >= kCadenceFrom) || V.size() >= kTieMaxVotes) continue;
                proposal.score = 1.0 - p;
            } else {
                if (!(p >= kCadenceFrom) || V.empty()) continue;
                proposal.score = p;
            }
            proposals.push_back(std::move(proposal));
        }
    }

    // Stable, so equal scores keep the order of discovery: by cluster, then by rising pitch.
    std::stable_sort(proposals.begin(), proposals.end(),
                     [](const CadenceProposal& a, const CadenceProposal& b) { return a.score > b.score; });

    state.result.cadence = sortedNotes(applyProposals(masked, proposals));
}

} // namespace nuvra::engine1::lead_detail
