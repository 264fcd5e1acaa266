/*
 * Maps notes found in reversed or resampled copies of a part back to its own time and pitch, and
 * judges from them which notes to add and whether a further analysis is worth running. Two restore
 * functions do the mapping, and speedPair joins their results into a base list.
 * replacementEvidence guards that work, running the costly speed callback only after cheaper tests
 * on the existing lists have passed. needsReverse first finds the register of the decodes through
 * octaveOffset, then looks for a confirmed note that is lacking. Nothing is kept between calls,
 * and an index from a lookup is valid just for the list that lookup was built from.
 */
#include "engine1/passes/evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "engine1/passes/conflict.h"
#include "engine1/passes/note_index.h"

namespace nuvra::engine1 {
namespace {

constexpr std::array<int, 5> kShifts{0, 12, -12, 24, -24};
constexpr double kOpening = 0.1;        // no decision touches a note before this
constexpr std::int64_t kPairMs = 50;    // onset agreement on the millisecond grid
constexpr double kPairWindow = 0.052;   // seconds that can hold 50 ms on the grid

double micro(double t) { return std::rint(t * 1000000.0) / 1000000.0; }

// A note whose onset has no millisecond value agrees with nothing, so the answer is false rather
// than an error.
bool withinMs(const Note& a, const Note& b, std::int64_t ms) {
    const auto ma = onsetMilliseconds(a);
    const auto mb = onsetMilliseconds(b);
    if (!ma || !mb) return false;
    return std::llabs(*ma - *mb) <= ms;
}

bool overlaps(const Note& a, const Note& b) { return a.start < b.end && b.start < a.end; }

// The 120 ms rule against a list that grows: notes kept per pitch.
class GrowingConflicts {
public:
    explicit GrowingConflicts(const std::vector<Note>& list) {
        for (const Note& n : list) byPitch_[n.pitch].push_back(n);
    }
    bool conflict(const Note& c) const {
        // Only notes of the candidate's own pitch are handed to the conflict rule, so a clash
        // between different pitches is never reported.
        auto it = byPitch_.find(c.pitch);
        return it != byPitch_.end() && conflicts(c, it->second);
    }
    void add(const Note& n) { byPitch_[n.pitch].push_back(n); }

private:
    std::unordered_map<std::int32_t, std::vector<Note>> byPitch_;
};

// The octave-below search over the given indices of `list`, in list order
// (the order decides which match is "first").
template <class Indices>
std::optional<std::size_t> octaveBelowAmong(const Note& c, const std::vector<Note>& list,
                                            const Indices& indices) {
    std::optional<std::size_t> found;
    for (std::size_t i : indices) {
        if (list[i].pitch != c.pitch - 12) continue;
        const Note& x = list[i];
        if (!withinMs(x, c, kPairMs) || !overlaps(x, c)) continue;
        if (found) return std::nullopt;
        if (x.start < kOpening) return std::nullopt;
        found = i;
    }
    return found;
}

// Every index of a list, in order (a plain counting range).
struct AllIndices {
    std::size_t count;
    struct Iterator {
        std::size_t i;
        std::size_t operator*() const { return i; }
        Iterator& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return i != other.i; }
    };
    Iterator begin() const { return {0}; }
    Iterator end() const { return {count}; }
};

std::optional<std::size_t> octaveBelowIndexed(const Note& c, const detail::PitchLookup& index) {
    return octaveBelowAmong(c, index.list(), index.inOrder(c.pitch - 12));
}

} // namespace

std::vector<Note> restoreReverse(const std::vector<Note>& notes, unsigned long sampleCount) {
    const double total = static_cast<double>(sampleCount) / kPartRate;
    std::vector<Note> out;
    out.reserve(notes.size());
    for (const Note& n : notes) {
        // Reversal swaps the roles of start and end: in a part of 2 s, a note from 0.5 to 1.25
        // comes back as 0.75 to 1.5. The clamp keeps a note that runs past the end of the reversed
        // part from starting below zero.
        const Note r{micro(std::max(total - n.end, 0.0)), micro(total - n.start), n.pitch};
        if (r.start < r.end) out.push_back(r);
    }
    sortNotes(out);
    return out;
}

std::vector<Note> restoreSpeed(const Note* first, const Note* last, int a, int b, int shift,
                               unsigned long sampleCount) {
    const double limit = static_cast<double>(sampleCount) / kPartRate + 0.025;
    std::vector<Note> out;
    for (const Note* n = first; n != last; ++n) {
        // Multiply, then divide: the order fixes the rounding.
        const Note r{micro(n->start * b / a), micro(n->end * b / a), n->pitch + shift};
        if (r.pitch >= 60 && r.pitch <= 108 && r.end <= limit) out.push_back(r);
    }
    sortNotes(out);
    return out;
}

std::vector<Note> speedPair(const std::vector<Note>& base, const std::vector<Note>& half,
                            const std::vector<Note>& twoThirds, unsigned long sampleCount) {
    std::vector<Note> out = base;
    // The shifts undo the pitch drop of each slowed copy: a factor of 3/2 is about 7 semitones and
    // a factor of 2 is 12. A true pitch 72 is thus found as 65 in one list and as 60 in the other,
    // and both restore to 72.
    const std::vector<Note> a =
        restoreSpeed(twoThirds.data(), twoThirds.data() + twoThirds.size(), 3, 2, 7, sampleCount);
    const std::vector<Note> b = restoreSpeed(half.data(), half.data() + half.size(), 2, 1, 12, sampleCount);
    const detail::PitchLookup aIndex(a);
    // Starts with the base notes and takes in each accepted note, so of two restored notes that
    // conflict with each other only the earlier in sorted order gets in.
    GrowingConflicts clashes(out);
    for (const Note& h : b) {
        bool partner = false;
        aIndex.pitch(h.pitch).near(h.start, kPairWindow, [&](std::size_t i) {
            // The lookup only narrows the search in seconds; agreement itself is decided on the
            // millisecond grid.
            partner = partner || withinMs(h, a[i], kPairMs);
        });
        if (!partner) continue;
        if (h.pitch >= 60 && h.start >= kOpening && !clashes.conflict(h)) {
            out.push_back(h);
            clashes.add(h);
        }
    }
    sortNotes(out);
    return out;
}

std::vector<Note> replacementEvidence(const std::vector<Note>& notes, const std::vector<Note>& other,
                                      unsigned long sampleCount,
                                      const std::function<std::vector<Note>(int, int)>& speed) {
    if (notes.empty()) return {};
    std::vector<Note> sortedOther = other;
    sortNotes(sortedOther);
    // The range 48..96 is the restored range 60..108 moved down an octave, because such a note can
    // only serve as the lower octave of a restored one. The negated start test also turns away a
    // NaN start.
    const bool trigger = std::any_of(notes.begin(), notes.end(), [&](const Note& n) {
        if (n.pitch < 48 || n.pitch > 96 || !(n.start >= kOpening)) return false;
        // The bisection needs the sorted copy and yields notes equivalent in order; the find then
        // asks for real equality.
        const auto [first, last] = std::equal_range(sortedOther.begin(), sortedOther.end(), n);
        return std::find(first, last, n) != last;
    });
    if (!trigger) return notes;

    const std::vector<Note> rawHalf = speed(2, 1);
    const std::vector<Note> half =
        restoreSpeed(rawHalf.data(), rawHalf.data() + rawHalf.size(), 2, 1, 12, sampleCount);
    if (half.empty()) return notes;

    const detail::PitchLookup notesIndex(notes);
    const detail::PitchLookup otherIndex(other);
    GrowingConflicts clashes(notes);
    for (const Note& h : half) {
        const auto x = octaveBelowIndexed(h, notesIndex);
        if (!x) continue;
        const auto y = octaveBelowIndexed(h, otherIndex);
        // The lower octave must be the very same note in both lists, not merely a match in each.
        if (!y || !(notes[*x] == other[*y])) continue;
        if (h.pitch < 60 || h.start < kOpening || clashes.conflict(h)) continue;
        // The first note to pass is enough to pay for the second speed run. speedPair then starts
        // again from all the raw half-speed notes, so others may be added without having passed
        // the octave test here.
        const std::vector<Note> twoThirds = speed(3, 2);
        return speedPair(notes, rawHalf, twoThirds, sampleCount);
    }
    return notes;
}

bool needsReverse(const std::vector<Note>& notes, const Modes& modes) {
    // Without one clear register between the two lists their pitches cannot be compared, so no
    // reverse pass is asked for.
    const std::optional<int> s = octaveOffset(notes, modes.native, 0.050000001);
    if (!s) return false;
    const detail::PitchLookup notesIndex(notes);
    const detail::PitchLookup riskIndex(modes.risk4096);
    for (const std::vector<Note>* list : {&modes.native, &modes.soft, &modes.floor}) {
        for (const Note& m : *list) {
            const std::int32_t p = m.pitch + *s;
            // Written as negations so that a NaN time is skipped too.
            if (!(m.start >= kOpening) || !(m.end - m.start >= 0.099999999) || p < 21 || p > 108) continue;
            bool known = false;
            notesIndex.pitch(p).nearOrOverlapping(m.start, 0.100000001, m.start, m.end, [&](std::size_t i) {
                const Note& x = notes[i];
                known = known || std::fabs(x.start - m.start) <= 0.100000001 || overlaps(x, m);
            });
            if (known) continue;
            bool confirmed = false;
            // The lookup uses m.pitch rather than p, since the risk list is compared in the
            // decodes' own register.
            riskIndex.pitch(m.pitch).near(m.start, 0.050000001, [&](std::size_t i) {
                confirmed = confirmed || std::fabs(m.start - modes.risk4096[i].start) <= 0.050000001;
            });
            if (confirmed) return true;
        }
    }
    return false;
}

std::optional<int> octaveOffset(const Note* aFirst, const Note* aLast, const Note* bFirst,
                                const Note* bLast, double tolerance) {
    const std::size_t n = static_cast<std::size_t>(aLast - aFirst);
    if (n < 4 || bFirst == bLast) return std::nullopt;
    const std::vector<Note> b(bFirst, bLast);
    const detail::PitchLookup index(b);
    std::optional<int> result;
    int passing = 0;
    for (int d : kShifts) {
        std::size_t count = 0;
        for (const Note* x = aFirst; x != aLast; ++x) {
            bool match = false;
            index.pitch(x->pitch + d).near(x->start, tolerance, [&](std::size_t i) {
                match = match || std::fabs(b[i].start - x->start) <= tolerance;
            });
            if (match) ++count;
        }
        // Whole-number form of count / n >= 0.8: with n = 4 all four must match (15 < 16), with n
        // = 5 four are enough (20 >= 20).
        if (5 * count >= 4 * n) {
            ++passing;
            // d leads from a to b, so the way back has the opposite sign: a at 72 and b at 60
            // match with d = -12 and give +12.
            result = -d;
        }
    }
    // Two passing shifts, as when b doubles a in octaves, leave the register undecided.
    if (passing != 1) return std::nullopt;
    return result;
}

std::optional<std::size_t> octaveBelow(const Note& c, const std::vector<Note>& list) {
    return octaveBelowAmong(c, list, AllIndices{list.size()});
}

} // namespace nuvra::engine1
