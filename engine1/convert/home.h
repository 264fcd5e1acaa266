// The leader input's "home" list: the base list plus the notes of candidate
// decode 0 and of a dense decode that other decodes vote for and that fit a
// recurring onset pattern of the base list, moved by the home shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine1/convert/convert_detail.h"

namespace nuvra::engine1::detail {

// Reads baseList, baseShift, homeShift, candidate decode 0, streams 1, 2, 3,
// 4, 7 and the "ema" maps; writes denseDecode and home.
void buildHome(ConvertState& state);

// The base-list notes within 1.25 s of an onset (and more than 50 ms from
// it), in base-list order: (offset in s, 0.0, pitch - reference pitch).
std::vector<Note> onsetContext(const std::vector<Note>& base, double start, std::int32_t pitch);

// Context of every base note, with what the fast matching needs: its pitch
// differences counted, its entries as (pitch difference, offset in ms)
// ascending, and an id shared by base notes whose contexts are equal entry
// for entry.
struct BaseContexts {
    std::vector<std::vector<Note>> entries;
    std::vector<std::vector<std::pair<std::int32_t, int>>> differences;  // (pitch difference, count), ascending
    std::int32_t lowestDifference = INT32_MAX, highestDifference = INT32_MIN;  // over every context
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> sorted;
    std::vector<int> group;
    int groups = 0;
};
BaseContexts baseContexts(const std::vector<Note>& base);

// The number of pairs pairNotes(a, b, 0) makes: per pitch, the most onset
// pairs within 50 ms, counted greedily over onsets sorted in whole ms.
std::size_t pairCount(const std::vector<Note>& a, const std::vector<Note>& b);

// Base notes whose context matches the context of a pool note (start s,
// shifted pitch q). With skipHopeless, pairings whose pitch-difference bound
// or pair count cannot reach the limits are left out and equal base contexts
// are paired once; the count is the same.
int contextMatches(const std::vector<Note>& base, const BaseContexts& contexts, double s, std::int32_t q,
                   const std::vector<Note>& context, bool skipHopeless);

// A candidate for home and the order of acceptance.
struct HomeCandidate {
    std::int32_t voteKey;    // -votes
    std::int32_t sourceKey;  // -1 candidate decode 0, 0 dense decode
    std::int32_t matchKey;   // -context matches
    Note note;               // pitch with the base shift
};
bool operator<(const HomeCandidate& x, const HomeCandidate& y);

// The base list with the candidates accepted in their order (same pitch
// within 50 ms or overlapping an accepted note: rejected), moved by
// homeShift and kept within 21..108.
std::vector<Note> acceptHome(const std::vector<Note>& base, std::vector<HomeCandidate> candidates,
                             std::int32_t homeShift);

} // namespace nuvra::engine1::detail
