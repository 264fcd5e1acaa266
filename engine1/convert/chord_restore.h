// Chord restore: whether a note the pulse forests deleted is a chord tone,
// judged by its neighbours of the same pitch and by whether the chord pattern
// around it recurs elsewhere in the piece, possibly transposed.
#pragma once

#include <array>
#include <filesystem>
#include <vector>

#include "common/note.h"
#include "engine1/acoustic/forest.h"

namespace nuvra::engine1::detail {

inline constexpr unsigned kRestoreRowValues = 18;

// The 18-value restore row of deleted note d with its "pulseall" and "guard"
// scores against the kept notes (pitches -64..191).
std::array<double, kRestoreRowValues> restoreRow(const Note& d, double pulseAll, double guard,
                                                 const std::vector<Note>& kept);

// "chords.tree", loaded once for all deleted notes of one deletion.
class ChordRestore {
public:
    explicit ChordRestore(const std::filesystem::path& modelDir);
    // Output 0 of the forest on the restore row.
    double score(const Note& d, double pulseAll, double guard, const std::vector<Note>& kept) const;

private:
    Forest forest_;
};

} // namespace nuvra::engine1::detail
