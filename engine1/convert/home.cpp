/*
 * Builds the home note list by adding to the base list those pool notes that the other streams and
 * the surrounding music support. buildHome pools candidate decode 0 with the unpaired notes of a
 * denser decode, counts stream votes, and drops notes that clash with the base list. A survivor
 * must then find a base note elsewhere whose neighbourhood, taken relative to its own onset and
 * pitch, resembles the survivor's. acceptHome admits the rest best first and applies the home
 * shift last. The base list, streams, candidate decode 0 and both shifts in the state must be
 * ready beforehand.
 */
#include "engine1/convert/home.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "engine1/acoustic/decode.h"
#include "engine1/acoustic/pairing.h"
#include "engine1/convert/lists.h"

namespace nuvra::engine1::detail {

namespace {

constexpr double kDenseOnset = 0.02;
constexpr double kDenseHeld = 0.5;
// Inclusive, and compared in whole milliseconds after rounding.
constexpr std::int32_t kNearMs = 50;
constexpr double kContextSeconds = 1.25;
constexpr double kReferenceDistance = 1.5;  // seconds between a pool note and a base note it is compared to
// Used twice: as the smallest context worth comparing and as the fewest pairs that make a match.
constexpr std::size_t kMinContext = 4;
constexpr std::int32_t kLowest = 21, kHighest = 108;
constexpr std::array<int, 5> kVotingStreams{3, 4, 1, 2, 7};

// The difference is taken in 64 bits, so distant onsets cannot overflow it.
bool withinWindow(double a, double b) { return std::abs(static_cast<std::int64_t>(roundMs(a)) - roundMs(b)) <= kNearMs; }
// Strict on both sides, so a note ending exactly where the next one starts does not overlap it.
bool overlaps(const Note& x, const Note& y) { return x.end > y.start && y.end > x.start; }

// Expects context entries, whose pitch field holds a difference in semitones. The map yields the
// pairs in ascending order with no difference repeated.
std::vector<std::pair<std::int32_t, int>> countDifferences(const std::vector<Note>& context) {
    std::map<std::int32_t, int> counts;
    for (const Note& entry : context) ++counts[entry.pitch];
    return {counts.begin(), counts.end()};
}

// An upper bound on the pairs of a context and base contexts: pairs need
// equal differences. The context's counts sit in a flat table over the base
// contexts' range of differences.
class PairBound {
public:
    // Differences outside the range are dropped, since no base context could pair with them. An
    // inverted range, highest below lowest, gives an empty table.
    PairBound(const std::vector<std::pair<std::int32_t, int>>& differences, std::int32_t lowest, std::int32_t highest)
        : lowest_(lowest), counts_(static_cast<std::size_t>(std::max<std::int64_t>(std::int64_t{highest} - lowest + 1, 0)), 0) {
        for (const auto& [difference, count] : differences)
            if (difference >= lowest && difference <= highest) counts_[slot(difference)] = count;
    }
    // Sums the smaller count for each shared difference, ignoring onsets, so it can overstate the
    // pairs but not understate them. There is no range check: the argument's differences must lie
    // within the constructor's range.
    int operator()(const std::vector<std::pair<std::int32_t, int>>& other) const {
        int bound = 0;
        for (const auto& [difference, count] : other) bound += std::min(counts_[slot(difference)], count);
        return bound;
    }

private:
    std::size_t slot(std::int32_t difference) const { return static_cast<std::size_t>(std::int64_t{difference} - lowest_); }
    std::int32_t lowest_;
    std::vector<int> counts_;
};

using PitchOnsets = std::vector<std::pair<std::int32_t, std::int32_t>>;

// (pitch, onset in ms) of every note, ascending; the ms as pairNotes rounds them.
PitchOnsets pitchOnsets(const std::vector<Note>& notes) {
    PitchOnsets keys;
    keys.reserve(notes.size());
    for (const Note& n : notes) keys.emplace_back(n.pitch, roundMs(n.start));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Within one pitch the greedy choice over sorted onsets (pair the earliest
// two that lie within 50 ms, else drop the earlier) makes the most pairs.
std::size_t greedyPairs(const PitchOnsets& x, const PitchOnsets& y) {
    // Both lists must be sorted by pitch, then onset. With one pitch and onsets 0, 40 against 45,
    // 90, the walk pairs 0 with 45 and 40 with 90, giving two; taking the closest pair first (40
    // with 45) would leave 0 and 90 unpaired.
    std::size_t pairs = 0;
    for (auto i = x.begin(), j = y.begin(); i != x.end() && j != y.end();) {
        if (i->first != j->first) {
            (i->first < j->first ? i : j)++;
        } else if (std::abs(static_cast<std::int64_t>(i->second) - j->second) <= kNearMs) {
            ++pairs;
            ++i;
            ++j;
        } else {
            (i->second < j->second ? i : j)++;
        }
    }
    return pairs;
}

// Integer form of matched >= 35% of the combined sizes, free of rounding. Two contexts of 10
// entries need 7 pairs (140 >= 140); two of 4 need all 4, because 3 passes the ratio (60 >= 56)
// but not the minimum.
bool enough(std::size_t matched, std::size_t a, std::size_t b) {
    return matched >= kMinContext && 20 * matched >= 7 * (a + b);
}

// Notes by pitch, for the same-pitch and octave tests.
using ByPitch = std::map<std::int32_t, std::vector<Note>>;

} // namespace

// Describes the surroundings of an onset relative to it, so the same pattern at another time or
// transposition gives equal entries. For start 2.0 and pitch 60, a base note at 2.1 with pitch 64
// becomes offset 0.1 and difference 4.
std::vector<Note> onsetContext(const std::vector<Note>& base, double start, std::int32_t pitch) {
    std::vector<Note> context;
    const std::int64_t r = roundMs(start);
    for (const Note& c : base) {
        // The negated test also skips a note whose start is NaN.
        if (!(std::abs(c.start - start) <= kContextSeconds)) continue;
        const std::int64_t d = roundMs(c.start) - r;
        // Leaves out the note itself and whatever sounds with it, so no entry has offset 0.
        if (d >= -kNearMs && d <= kNearMs) continue;
        // The end is fixed at 0, so comparing whole contexts depends on offsets and differences
        // alone.
        context.push_back({static_cast<double>(d) / 1000.0, 0.0, c.pitch - pitch});
    }
    return context;
}

// Fills vectors parallel to base, index for index, so contextMatches can reuse them for all pool
// notes. The work is quadratic in the base size, hence done once.
BaseContexts baseContexts(const std::vector<Note>& base) {
    BaseContexts contexts;
    contexts.entries.reserve(base.size());
    contexts.differences.reserve(base.size());
    contexts.sorted.reserve(base.size());
    contexts.group.reserve(base.size());
    std::map<std::vector<Note>, int> ids;
    for (const Note& b : base) {
        contexts.entries.push_back(onsetContext(base, b.start, b.pitch));
        contexts.differences.push_back(countDifferences(contexts.entries.back()));
        for (const auto& [difference, count] : contexts.differences.back()) {
            contexts.lowestDifference = std::min(contexts.lowestDifference, difference);
            contexts.highestDifference = std::max(contexts.highestDifference, difference);
        }
        contexts.sorted.push_back(pitchOnsets(contexts.entries.back()));
        // A context not seen before takes the current group count as its id; an equal one gets the
        // id already stored.
        const auto [it, added] = ids.try_emplace(contexts.entries.back(), contexts.groups);
        contexts.groups += added ? 1 : 0;
        contexts.group.push_back(it->second);
    }
    return contexts;
}

std::size_t pairCount(const std::vector<Note>& a, const std::vector<Note>& b) {
    return greedyPairs(pitchOnsets(a), pitchOnsets(b));
}

namespace {

// Whether M = matchedIndices(context, other) passes the limits and holds
// entries on both sides of the onset.
bool contextsMatch(const std::vector<Note>& context, const std::vector<Note>& other) {
    const std::set<int> m = matchedIndices(context, other, 0);
    if (!enough(m.size(), other.size(), context.size())) return false;
    bool negative = false, positive = false;
    for (int i : m) {
        const double offset = context[static_cast<std::size_t>(i)].start;
        negative |= offset < 0;
        positive |= offset > 0;
    }
    return negative && positive;
}

// The distance exceeds the context radius of 1.25 s, so a reference note is never itself an entry
// of the context being compared.
bool isReference(const Note& b, const std::vector<Note>& other, double s, std::int32_t q) {
    return std::abs(b.start - s) >= kReferenceDistance && std::abs(b.pitch - q) <= 12 && other.size() >= kMinContext;
}

} // namespace

// Counts the base notes whose context matches. With skipHopeless the cheap tests run first and
// verdicts are shared within a group; the plain loop runs the full test on each reference.
int contextMatches(const std::vector<Note>& base, const BaseContexts& contexts, double s, std::int32_t q,
                   const std::vector<Note>& context, bool skipHopeless) {
    int count = 0;
    if (!skipHopeless) {
        for (std::size_t b = 0; b < base.size(); ++b)
            if (isReference(base[b], contexts.entries[b], s, q) && contextsMatch(context, contexts.entries[b])) ++count;
        return count;
    }
    // M is a subset of the context's entries.
    const bool before = std::any_of(context.begin(), context.end(), [](const Note& e) { return e.start < 0; });
    const bool after = std::any_of(context.begin(), context.end(), [](const Note& e) { return e.start > 0; });
    if (!(before && after)) return 0;
    // Cheapest first: pairs need equal pitch differences; pairNotes takes as
    // many pairs as it can, so |M| is the greedy count; equal base contexts
    // give equal M.
    const PairBound pairBound(countDifferences(context), contexts.lowestDifference, contexts.highestDifference);
    const PitchOnsets keys = pitchOnsets(context);
    enum : std::int8_t { kUnknown, kNo, kYes };
    std::vector<std::int8_t> verdict(static_cast<std::size_t>(contexts.groups), kUnknown);
    for (std::size_t b = 0; b < base.size(); ++b) {
        const std::vector<Note>& other = contexts.entries[b];
        // Tested per base note, before the shared verdict, because time and pitch distance differ
        // between members of one group.
        if (!isReference(base[b], other, s, q)) continue;
        std::int8_t& v = verdict[static_cast<std::size_t>(contexts.group[b])];
        if (v == kUnknown) {
            // The order is by cost. The last test is still needed, since the two counts say
            // nothing about pairs lying on both sides of the onset.
            const bool pass = enough(static_cast<std::size_t>(pairBound(contexts.differences[b])), other.size(), context.size()) &&
                              enough(greedyPairs(keys, contexts.sorted[b]), other.size(), context.size()) &&
                              contextsMatch(context, other);
            v = pass ? kYes : kNo;
        }
        count += v == kYes ? 1 : 0;
    }
    return count;
}

// Ascending order is best first because the keys are negated: 3 votes give -3, which sorts before
// -1. The note itself breaks remaining ties.
bool operator<(const HomeCandidate& x, const HomeCandidate& y) {
    if (x.voteKey != y.voteKey) return x.voteKey < y.voteKey;
    if (x.sourceKey != y.sourceKey) return x.sourceKey < y.sourceKey;
    if (x.matchKey != y.matchKey) return x.matchKey < y.matchKey;
    return x.note < y.note;
}

std::vector<Note> acceptHome(const std::vector<Note>& base, std::vector<HomeCandidate> candidates,
                             std::int32_t homeShift) {
    std::sort(candidates.begin(), candidates.end());
    std::vector<Note> accepted = base;
    ByPitch byPitch;
    for (const Note& n : base) byPitch[n.pitch].push_back(n);
    // Greedy, so order decides: an accepted note joins its pitch's list and can block later,
    // weaker candidates.
    for (const HomeCandidate& c : candidates) {
        std::vector<Note>& same = byPitch[c.note.pitch];
        const bool blocked = std::any_of(same.begin(), same.end(), [&](const Note& a) {
            return withinWindow(a.start, c.note.start) || overlaps(a, c.note);
        });
        if (blocked) continue;
        accepted.push_back(c.note);
        same.push_back(c.note);
    }
    if (accepted.size() > base.size())
        sortNotes(accepted);
    else
        accepted = base;
    std::vector<Note> home;
    for (Note n : accepted) {
        // The shift comes after the clash tests, which work on base pitches. Base notes pushed off
        // the 21..108 range are dropped too.
        n.pitch += homeShift;
        if (n.pitch >= kLowest && n.pitch <= kHighest) home.push_back(n);
    }
    return home;
}

void buildHome(ConvertState& state) {
    LeaderInput& r = state.result;
    const std::vector<Note>& base = state.baseList;
    const std::vector<Note>& cand0 = state.candidates[0];
    state.denseDecode = decode(mapAt(state.observation.maps, "ema"), kDenseOnset, kDenseHeld, false);

    // Candidate decode 0 stays at the front of the pool, so an index below its size later
    // identifies a note's source.
    std::vector<Note> pool = cand0;
    std::set<int> paired;
    for (const auto& [i, j] : pairNotes(cand0, state.denseDecode, 0)) paired.insert(j);
    for (std::size_t j = 0; j < state.denseDecode.size(); ++j)
        if (!paired.count(static_cast<int>(j))) pool.push_back(state.denseDecode[j]);

    std::vector<int> votes(pool.size(), 0);
    // Votes compare unshifted pool pitches with the streams, one vote at most per stream;
    // baseShift enters afterwards.
    for (int k : kVotingStreams)
        for (int i : matchedIndices(pool, r.stream[static_cast<std::size_t>(k)], 0)) ++votes[static_cast<std::size_t>(i)];

    std::vector<HomeCandidate> candidates;
    // With an empty base there is nothing to compare with, so no candidate arises and home ends up
    // empty.
    if (!base.empty()) {
        const BaseContexts contexts = baseContexts(base);
        ByPitch byPitch;
        for (const Note& n : base) byPitch[n.pitch].push_back(n);
        for (std::size_t i = 0; i < pool.size(); ++i) {
            const Note& note = pool[i];
            const std::int32_t q = note.pitch + r.baseShift;
            if (votes[i] < 1 || q < kLowest || q > kHighest) continue;
            const Note shifted{note.start, note.end, q};
            bool blocked = false;
            for (const auto& [pitch, notes] : byPitch) {
                // A negative remainder is harmless here because it is compared with zero alone.
                if ((pitch - q) % 12 != 0) continue;
                const bool samePitch = pitch == q;
                // For q = 60, a base note at 72 starting 30 ms away blocks, but one that began 200
                // ms earlier and still sounds does not; at pitch 60 itself it would.
                blocked = std::any_of(notes.begin(), notes.end(), [&](const Note& b) {
                    return withinWindow(b.start, note.start) || (samePitch && overlaps(b, shifted));
                });
                if (blocked) break;
            }
            if (blocked) continue;
            const std::vector<Note> context = onsetContext(base, note.start, q);
            if (context.size() < kMinContext) continue;
            const int matches = contextMatches(base, contexts, note.start, q, context, true);
            if (matches >= 1)
                candidates.push_back({-votes[i], i < cand0.size() ? -1 : 0, -matches, shifted});
        }
    }
    r.home = acceptHome(base, std::move(candidates), r.homeShift);
}

} // namespace nuvra::engine1::detail
