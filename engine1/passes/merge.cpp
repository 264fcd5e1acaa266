/*
 * Combines two edited copies of one note list after checking that they differ from it in permitted
 * ways. The edits are recovered as differences: base minus down gives the notes that were lowered,
 * solo minus base the notes that were added. A failed check throws, so the caller gets a complete
 * result or none.
 */
#include "engine1/passes/merge.h"

#include "engine1/passes/alone_detail.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace nuvra::engine1 {

double firstMoveBound(const std::vector<Note>& notes) {
    // With no notes the bound is 0.6 + 1e-9 exactly as with an early first note.
    double first = -INFINITY;
    if (!notes.empty()) first = std::min_element(notes.begin(), notes.end())->start + 0.1;
    return std::max(first, 0.6) + 1e-9;
}

std::vector<Note> noteDifference(std::vector<Note> a, std::vector<Note> b) {
    sortNotes(a);
    sortNotes(b);
    std::vector<Note> out;
    appendDifference(a, b, out);
    return out;
}

std::vector<Note> merge(const std::vector<Note>& base, const std::vector<Note>& down,
                        const std::vector<Note>& solo) {
    const std::vector<Note> proposals = noteDifference(base, down);
    const std::vector<Note> echoes = noteDifference(solo, base);
    const double tFirst = firstMoveBound(base);

    std::set<std::int32_t> proposed;
    std::set<std::int32_t> blocked;
    std::vector<Note> expectedDown;
    for (const Note& p : proposals) {
        if (!(p.start > tFirst) || p.pitch <= 32) throw std::invalid_argument("invalid interval proposal");
        proposed.insert(p.pitch);
        for (const Note& b : base) {
            // One overlap with another pitch keeps the whole proposed pitch where it was; this is
            // not an error.
            if (b.pitch != p.pitch && detail::overlapping(b, p)) {
                blocked.insert(p.pitch);
                break;
            }
        }
        expectedDown.push_back({p.start, p.end, p.pitch - 12});
    }
    sortNotes(expectedDown);

    // A pitch is proposed as a whole: every base note of it after the bound.
    std::vector<Note> wholePitches;
    for (const Note& b : base) {
        if (b.start > tFirst && proposed.count(b.pitch) != 0) wholePitches.push_back(b);
    }
    sortNotes(wholePitches);
    // No note of a proposed pitch may stay behind, down may add nothing but the lowered copies,
    // and solo may lose nothing.
    const bool whole = wholePitches == proposals && noteDifference(down, base) == expectedDown &&
                       noteDifference(base, solo).empty();
    if (!whole) throw std::invalid_argument("incomplete interval or invalid echo");

    std::vector<Note> result = base;
    bool changed = false;
    for (Note& n : result) {
        if (n.start > tFirst && proposed.count(n.pitch) != 0 && blocked.count(n.pitch) == 0) {
            n.pitch -= 12;
            changed = true;
        }
    }
    for (const Note& e : echoes) {
        if (!(e.start > tFirst)) throw std::invalid_argument("opening echo");
        // Echoes are tested against the moved notes and the echoes added before them.
        const bool present = std::any_of(result.begin(), result.end(),
                                         [&](const Note& r) { return detail::nearSamePitch(r, e); });
        if (present) continue;
        result.push_back(e);
        changed = true;
    }
    if (changed) sortNotes(result);
    return result;
}

} // namespace nuvra::engine1
