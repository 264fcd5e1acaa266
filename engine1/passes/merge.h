// The last step of the alone sequence: checks that the octave-down and echo
// results are what those passes may make from the input, then combines them.
#pragma once

#include <vector>

#include "common/note.h"

namespace nuvra::engine1 {

// Notes starting after this bound may move or be added; the octave-down pass
// and merge share it so a note right at the bound is judged alike by both.
double firstMoveBound(const std::vector<Note>& notes);

// The notes of a not matched in b (each note of b cancels at most one equal
// note of a), in note order.
std::vector<Note> noteDifference(std::vector<Note> a, std::vector<Note> b);

// base with down's octave moves (where no other pitch collides) and solo's
// echo notes; throws std::invalid_argument when down or solo is not whole.
std::vector<Note> merge(const std::vector<Note>& base, const std::vector<Note>& down,
                        const std::vector<Note>& solo);

} // namespace nuvra::engine1
