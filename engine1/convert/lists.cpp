/*
 * Merges the restored notes into the selected list, moves a copy by the extra shift to form link,
 * and derives two thinner lists from it. Stream 0 exempts a note from trimming. Without an extra
 * shift, raw is what streams 1 to 4 confirm of the trimmed list; with one, raw is link minus its
 * rejected notes. The restore list and both shifts must be final before this runs.
 */
#include "engine1/convert/lists.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace nuvra::engine1::detail {

namespace {

constexpr std::int32_t kTrimAbove = 83;  // pitches above need stream 0's word
constexpr std::int32_t kPartnerWindowMs = 50;

std::vector<Note> without(const std::vector<Note>& notes, const std::set<int>& drop) {
    std::vector<Note> kept;
    kept.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i)
        if (!drop.count(static_cast<int>(i))) kept.push_back(notes[i]);
    return kept;
}

// The notes of T that streams 1..4 confirm, in T's order.
std::vector<Note> confirmed(const std::vector<Note>& t, const LeaderInput& r) {
    // A match in stream 1 is enough to keep a note; otherwise it needs two of the four streams or
    // a strong octave partner.
    const std::set<int> s = matchedIndices(t, r.stream[1], 0);
    std::vector<int> c(t.size(), 0);
    for (int k : {3, 4, 2, 1})
        for (int i : matchedIndices(t, r.stream[static_cast<std::size_t>(k)], 0)) ++c[static_cast<std::size_t>(i)];

    // Onsets (ms) of the notes with c >= 3, per pitch, ascending.
    std::map<std::int32_t, std::vector<std::int64_t>> strong;
    for (std::size_t j = 0; j < t.size(); ++j)
        if (c[j] >= 3) strong[t[j].pitch].push_back(roundMs(t[j].start));
    // The binary search in octavePartner needs ascending onsets.
    for (auto& [pitch, onsets] : strong) std::sort(onsets.begin(), onsets.end());
    auto octavePartner = [&](const Note& note) {
        const std::int64_t r = roundMs(note.start);
        for (std::int32_t pitch : {note.pitch - 12, note.pitch + 12}) {
            auto it = strong.find(pitch);
            if (it == strong.end()) continue;
            // r_i + 50 - r_j in 0..100, i.e. r_j in r_i - 50 .. r_i + 50.
            auto first = std::lower_bound(it->second.begin(), it->second.end(), r - kPartnerWindowMs);
            // For r = 1000 the search lands on the first onset at or after 950, so 1050 still
            // counts and 1051 does not.
            if (first != it->second.end() && *first <= r + kPartnerWindowMs) return true;
        }
        return false;
    };

    std::vector<Note> raw;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (s.count(static_cast<int>(i)) || c[i] >= 2 || octavePartner(t[i])) raw.push_back(t[i]);
    return raw;
}

} // namespace

void buildLinkRaw(ConvertState& state) {
    LeaderInput& r = state.result;
    std::vector<Note>& list = state.selected;
    if (!state.restoreList.empty()) {
        list.insert(list.end(), state.restoreList.begin(), state.restoreList.end());
        sortNotes(list);
    }
    r.link = list;
    // The shift goes on the copy, so selected keeps its pitches.
    for (Note& n : r.link) n.pitch += state.extraShift;
    r.linkShift = state.totalShift + state.extraShift;

    const std::set<int> streamMatch = matchedIndices(r.link, r.stream[0], 0);
    const std::set<int> doubles = r.linkShift == 12 ? matchedIndices(r.link, r.link, -12) : std::set<int>{};
    std::set<int> lowerUpper = matchedIndices(r.link, r.stream[3], 0);
    for (int i : matchedIndices(r.link, r.stream[4], 0)) lowerUpper.insert(i);

    std::set<int> trim, reject;
    for (std::size_t i = 0; i < r.link.size(); ++i) {
        const int index = static_cast<int>(i);
        if (streamMatch.count(index)) continue;
        const bool high = r.link[i].pitch > kTrimAbove, isDouble = doubles.count(index) > 0;
        if (high || isDouble) trim.insert(index);
        // Rejection is the milder test: a double that stream 3 or 4 matches is trimmed but not
        // rejected, so reject is a subset of trim.
        if (high || (isDouble && !lowerUpper.count(index))) reject.insert(index);
    }

    state.trimmedLink = without(r.link, trim);
    if (!trim.empty()) sortNotes(state.trimmedLink);

    if (state.extraShift != 0) {
        r.raw = without(r.link, reject);
        if (!reject.empty()) sortNotes(r.raw);
    } else {
        r.raw = confirmed(state.trimmedLink, r);
    }
}

} // namespace nuvra::engine1::detail
