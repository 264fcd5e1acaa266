// Chord detection: onset clusters of a note list that look like chords,
// kept only when the whole list is chordal enough, in a strict and a loose
// form; and whether the deferred head models must run.
#pragma once

#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

inline constexpr unsigned kNoteStart = 0;
inline constexpr unsigned kNoteEnd = 1;

// Median of the start (field 0) or end (field 1) over [first, last).
// Throws std::out_of_range on an empty range.
double medianOf(std::vector<Note>::const_iterator first, std::vector<Note>::const_iterator last,
                unsigned field);
inline double medianOf(const std::vector<Note>& notes, unsigned field) {
    return medianOf(notes.begin(), notes.end(), field);
}

// The kept clusters in time order (each in the note order), or empty.
std::vector<std::vector<Note>> chordClusters(const std::vector<Note>& notes, bool strict);

// True when the strict or else the loose form finds chord clusters.
bool needsHeads(const std::vector<Note>& notes);

} // namespace nuvra::engine1
